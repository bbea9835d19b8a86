#pragma once

// Turns the XML of one SOAP reply into nested dictionaries while an event
// parser walks it: everything inside the method's response element, the
// response itself under the key "response".

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/SOAP/SoapValue.h"
#include "xml/SaxParser.h"

namespace liftwell {

using groundwork::SoapDictionary;
using groundwork::SoapValue;

struct BRVXMLParsingStackFrame {
    std::string key;
    std::optional<std::map<std::string, std::vector<SoapValue>>> dict;
    std::optional<std::string> value;
};

class BRVSOAPXMLAccumulator final : public brv::xml::SaxHandler {
public:
    BRVSOAPXMLAccumulator(std::string responseTag, std::string resultTag);

    // Nothing before the response element has started.
    std::optional<SoapDictionary> finalValue() const;
    bool responseStarted() const { return value_.has_value(); }

    void startElement(const std::string& name, const Attributes& attributes) override;
    void characters(std::string_view text) override;
    void endElement(const std::string& name) override;
    void parseError(const brv::Error& error) override;

private:
    std::string response_;
    std::string result_;
    std::optional<std::map<std::string, std::vector<SoapValue>>> value_;
    std::optional<SoapDictionary> simplified_;
    std::optional<std::vector<BRVXMLParsingStackFrame>> stack_;
};

}  // namespace liftwell
