#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace groundwork {

// A value of a SOAP reply: an element's text, a dictionary of its children, a
// list of same-named children, or (only for a lifted empty result) null.
class SoapValue {
public:
    using Dictionary = std::map<std::string, SoapValue>;
    using List = std::vector<SoapValue>;

    SoapValue() = default;  // null
    SoapValue(std::string text) : value_(std::move(text)) {}
    SoapValue(const char* text) : value_(std::string(text)) {}
    SoapValue(Dictionary dictionary) : value_(std::move(dictionary)) {}
    SoapValue(List list) : value_(std::move(list)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
    const std::string* text() const { return std::get_if<std::string>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }
    const List* list() const { return std::get_if<List>(&value_); }

    // The entry under `key` of a dictionary value; nothing for other kinds.
    const SoapValue* find(const std::string& key) const;

    // A compact rendering for logs and test failures: "abc", {A = 1; B = 2}, (a, b), <null>.
    std::string description() const;

    bool operator==(const SoapValue&) const = default;

private:
    std::variant<std::monostate, std::string, Dictionary, List> value_;
};

// The reply handed to a call's owner, with the result under "response".
using SoapDictionary = SoapValue::Dictionary;

}  // namespace groundwork
