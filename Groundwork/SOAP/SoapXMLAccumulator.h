#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/SOAP/SoapValue.h"
#include "xml/SaxParser.h"

namespace groundwork {

// Builds the reply dictionary of one SOAP reply while the event parser walks
// it once. Everything below the method's response element becomes text (a
// leaf's characters, untouched), a dictionary of children, or a list of
// same-named children; the result is a dictionary with the single key "response".
class SoapXMLAccumulator : public brv::xml::SaxHandler {
public:
    SoapXMLAccumulator(std::string responseTag, std::string resultTag);

    // The top dictionary; nothing when the response element never started, or
    // when the document broke off inside it (a half reply is no reply).
    std::optional<SoapDictionary> Value() const;

    // The reply dictionary an owner receives: Value(), with the result element
    // lifted to "response" when it is there (an empty result becomes null).
    std::optional<SoapDictionary> liftedReply() const;

    // Parses `xml` with a fresh accumulator for `method`.
    static std::optional<SoapDictionary> replyDictionaryFromXML(const std::string& xml, const std::string& method);

    void startElement(const std::string& name, const Attributes& attributes) override;
    void characters(std::string_view text) override;
    void endElement(const std::string& name) override;
    void parseError(const brv::Error& error) override;

private:
    struct Frame {
        std::optional<std::map<std::string, std::vector<SoapValue>>> dict;
        std::string key;
        std::optional<std::string> value;
    };

    std::string response_;
    std::string result_;
    std::optional<SoapDictionary> value_;
    std::map<std::string, std::vector<SoapValue>> topLists_;
    std::optional<std::vector<Frame>> stack_;
    bool brokeInsideResponse_ = false;
};

}  // namespace groundwork
