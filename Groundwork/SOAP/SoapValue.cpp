/*
 * Looks up children in place and renders nested values by recursion.
 */
#include "Groundwork/SOAP/SoapValue.h"

namespace groundwork {

const SoapValue* SoapValue::find(const std::string& key) const {
    const Dictionary* entries = dictionary();
    if (!entries) return nullptr;
    auto it = entries->find(key);
    return it == entries->end() ? nullptr : &it->second;
}

std::string SoapValue::description() const {
    if (isNull()) return "<null>";
    if (const std::string* t = text()) return "\"" + *t + "\"";
    std::string out;
    if (const Dictionary* d = dictionary()) {
        out = "{";
        for (const auto& [key, value] : *d) out += key + " = " + value.description() + "; ";
        return out + "}";
    }
    out = "(";
    // Null, text and dictionary have returned above, so list() is set here; the separator follows
    // each item, so a and b render as ("a", "b", ).
    for (const SoapValue& value : *list()) out += value.description() + ", ";
    return out + ")";
}

}  // namespace groundwork
