// Checked access to the parameter elements of one SOAP operation, in the
// forms SimpleSoapCaller writes them: texts, "true"/"false", decimal numbers,
// GUIDs as <guid xsi:type="s1:guid"> elements, records of named leaves.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devserver/soap/SoapMessage.h"

namespace devserver::soap {

class SoapParameters {
public:
    // Nothing, with a fault, unless the operation's child elements are exactly
    // `names`, in that order (the caller always sends all of them).
    static std::optional<SoapParameters> read(const brv::xml::XMLElement& operation,
                                              const std::vector<std::string>& names, SoapFault* fault);

    // Each getter refuses (nothing, with a fault) a value of the wrong form.
    std::optional<std::string> text(const std::string& name, SoapFault* fault) const;
    std::optional<std::string> nonEmptyText(const std::string& name, SoapFault* fault) const;
    std::optional<bool> boolean(const std::string& name, SoapFault* fault) const;
    std::optional<double> number(const std::string& name, SoapFault* fault) const;
    std::optional<std::string> guidText(const std::string& name, SoapFault* fault) const;
    std::optional<std::vector<std::string>> guidList(const std::string& name, SoapFault* fault) const;
    // A record of leaf elements whose names are among `allowed` (each at most
    // once, all of `required` present).
    std::optional<std::map<std::string, std::string>> record(const std::string& name,
                                                             const std::set<std::string>& allowed,
                                                             const std::set<std::string>& required,
                                                             SoapFault* fault) const;
    // A run of same-named records, e.g. the StreamInfo elements of "streams".
    std::optional<std::vector<std::map<std::string, std::string>>> records(const std::string& name,
                                                                           const std::string& itemName,
                                                                           const std::set<std::string>& keys,
                                                                           SoapFault* fault) const;

    const brv::xml::XMLElement& element(const std::string& name) const { return elements_.at(name); }

private:
    std::map<std::string, brv::xml::XMLElement> elements_;
};

// Forms shared with the manifest checks.
bool isGuid(const std::string& text);
bool isDecimalNumber(const std::string& text);
bool isUnsignedDecimal(const std::string& text);
// "yyyy-MM-ddTHH:mm:ss.SSSZ"
bool isUtcMillisecondsTime(const std::string& text);
// A record of leaves, each name at most once; nothing, with the reason, when
// `element` has a child with children or a name outside `allowed`.
std::optional<std::map<std::string, std::string>> leafRecord(const brv::xml::XMLElement& element,
                                                             const std::set<std::string>& allowed, std::string* reason);

}  // namespace devserver::soap
