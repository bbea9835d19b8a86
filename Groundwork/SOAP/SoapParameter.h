#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Groundwork/Guid.h"
#include "Groundwork/SOAP/SoapNumber.h"

namespace groundwork {

// Raw bytes for a call's one attachment (sent as MTOM, never inside the envelope).
struct SoapData {
    std::string bytes;
    bool operator==(const SoapData&) const = default;
};

// One parameter value of a SOAP call: text, a dictionary that keeps its key
// order, a typed number, an array, a GUID or a byte buffer.
class SoapParameter {
public:
    using Dictionary = std::vector<std::pair<std::string, SoapParameter>>;
    using Array = std::vector<SoapParameter>;

    SoapParameter(std::string text) : value_(std::move(text)) {}
    SoapParameter(const char* text) : value_(std::string(text)) {}
    SoapParameter(SoapNumber number) : value_(number) {}
    SoapParameter(Dictionary dictionary) : value_(std::move(dictionary)) {}
    SoapParameter(Array array) : value_(std::move(array)) {}
    SoapParameter(Guid guid) : value_(std::move(guid)) {}
    SoapParameter(SoapData data) : value_(std::move(data)) {}

    const std::string* text() const { return std::get_if<std::string>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }
    const SoapNumber* number() const { return std::get_if<SoapNumber>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Guid* guid() const { return std::get_if<Guid>(&value_); }
    const SoapData* data() const { return std::get_if<SoapData>(&value_); }

    bool operator==(const SoapParameter&) const = default;

private:
    std::variant<std::string, Dictionary, SoapNumber, Array, Guid, SoapData> value_;
};

}  // namespace groundwork
