#include "Extensions/StringAdditions.h"

#include <regex>

namespace brivarod {

std::string urlWithoutQuery(const std::string& url) {
    const auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

namespace {

bool startsWithAt(const std::string& text, std::size_t at, const std::string& prefix) {
    return text.compare(at, prefix.size(), prefix) == 0;
}

// Replaces the value after each occurrence of `marker` (up to a character that
// ends a query value or an attribute) with the redaction mark.
std::string redactQueryValues(const std::string& text, const std::string& marker) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (startsWithAt(text, i, marker)) {
            out += marker;
            i += marker.size();
            const auto end = text.find_first_of("&\"'<> \t\r\n", i);
            const auto stop = end == std::string::npos ? text.size() : end;
            if (stop > i) out += "<redacted>";
            i = stop;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Replaces the content of every element whose name starts with `namePrefix`.
std::string redactElements(const std::string& text, const std::string& namePrefix) {
    std::string out;
    out.reserve(text.size());
    const std::string open = "<" + namePrefix;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!startsWithAt(text, i, open)) {
            out += text[i++];
            continue;
        }
        const auto tagEnd = text.find('>', i);
        if (tagEnd == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        const std::string name = text.substr(i + 1, text.find_first_of(" \t\r\n/>", i + 1) - (i + 1));
        out.append(text, i, tagEnd + 1 - i);
        i = tagEnd + 1;
        if (text[tagEnd - 1] == '/') continue;  // an empty element
        const std::string close = "</" + name + ">";
        const auto closeAt = text.find(close, i);
        out += "<redacted>";
        if (closeAt == std::string::npos) break;  // a cut-off body: drop the rest
        i = closeAt;
    }
    return out;
}

}  // namespace

std::string redactForLog(const std::string& text) {
    std::string out = redactQueryValues(text, "X-Amz-Signature=");
    // "Signature=" also matches the end of "X-Amz-Signature=", which is
    // already redacted; redacting again leaves the same text.
    out = redactQueryValues(out, "Signature=");
    out = redactElements(out, "SignatureProvided");
    out = redactElements(out, "StringToSign");
    return out;
}

std::optional<std::string> matches(const std::string& text, const std::string& pattern) {
    try {
        const std::regex expression(pattern);
        std::smatch match;
        if (!std::regex_search(text, match, expression)) return std::nullopt;
        return match.size() > 1 ? match[1].str() : match[0].str();
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
}

}  // namespace brivarod
