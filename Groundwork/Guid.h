#pragma once

#include <string>

namespace groundwork {

// A GUID held as text, exactly as given (no validation, no change of case),
// that writes itself into a SOAP envelope with an explicit type.
class Guid {
public:
    // The all-zero GUID.
    Guid();
    explicit Guid(std::string text);
    static Guid guidWithString(std::string text) { return Guid(std::move(text)); }

    const std::string& string() const { return theGuid_; }

    // "<guid xsi:type="s1:guid">…</guid>", the text inserted unescaped. The s1
    // prefix is not declared in our envelopes; the server expects this form.
    std::string soapParameterValue() const;

    bool operator==(const Guid&) const = default;

private:
    std::string theGuid_;
};

}  // namespace groundwork
