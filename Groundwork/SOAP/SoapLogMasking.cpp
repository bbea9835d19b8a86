#include "SoapLogMasking.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Query parameters that make a URL a credential.
bool isSigningParameter(std::string_view name) {
    const std::string n = lowered(name);
    static const std::array<const char*, 7> names = {"signature", "expires", "awsaccesskeyid", "sig",
                                                     "token",     "x-goog-signature", "key-pair-id"};
    if (std::find(names.begin(), names.end(), n) != names.end()) return true;
    return n.rfind("x-amz-", 0) == 0;
}

bool queryIsSigned(std::string_view query) {
    std::size_t position = 0;
    while (position <= query.size()) {
        std::size_t end = query.find('&', position);
        if (end == std::string_view::npos) end = query.size();
        std::string_view item = query.substr(position, end - position);
        // In XML text the separator is written "&amp;".
        if (item.rfind("amp;", 0) == 0) item.remove_prefix(4);
        if (isSigningParameter(item.substr(0, item.find('=')))) return true;
        position = end + 1;
    }
    return false;
}

bool endsUrl(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '<' || c == '"' || c == '\'' || c == '>';
}

std::string maskSignedUrlQueries(std::string_view text) {
    std::string out;
    const std::string lower = lowered(text);
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t http = lower.find("http", position);
        if (http == std::string::npos) break;
        std::size_t schemeEnd = std::string::npos;
        if (lower.compare(http, 7, "http://") == 0) schemeEnd = http + 7;
        else if (lower.compare(http, 8, "https://") == 0) schemeEnd = http + 8;
        if (schemeEnd == std::string::npos) {
            out.append(text.substr(position, http + 4 - position));
            position = http + 4;
            continue;
        }
        std::size_t urlEnd = schemeEnd;
        while (urlEnd < text.size() && !endsUrl(text[urlEnd])) ++urlEnd;
        const std::string_view url = text.substr(http, urlEnd - http);
        const std::size_t question = url.find('?');
        out.append(text.substr(position, http - position));
        if (question != std::string_view::npos && queryIsSigned(url.substr(question + 1))) {
            out.append(url.substr(0, question + 1));
            out.append(kSoapLogMask);
        } else {
            out.append(url);
        }
        position = urlEnd;
    }
    if (position < text.size()) out.append(text.substr(position));
    return out;
}

// Masks the text of leaf elements with secret names; everything else is copied.
std::string maskSecretElements(std::string_view xml) {
    std::string out;
    std::size_t position = 0;
    while (position < xml.size()) {
        const std::size_t open = xml.find('<', position);
        if (open == std::string_view::npos || open + 1 >= xml.size() || !isNameChar(xml[open + 1]) ||
            xml[open + 1] == '-' || xml[open + 1] == '.') {
            const std::size_t next = open == std::string_view::npos ? xml.size() : open + 1;
            out.append(xml.substr(position, next - position));
            position = next;
            continue;
        }
        std::size_t nameEnd = open + 1;
        while (nameEnd < xml.size() && isNameChar(xml[nameEnd])) ++nameEnd;
        const std::string_view name = xml.substr(open + 1, nameEnd - open - 1);

        // The end of the start tag, skipping quoted attribute values.
        std::size_t tagEnd = nameEnd;
        char quote = 0;
        while (tagEnd < xml.size() && (quote || xml[tagEnd] != '>')) {
            if (quote && xml[tagEnd] == quote) quote = 0;
            else if (!quote && (xml[tagEnd] == '"' || xml[tagEnd] == '\'')) quote = xml[tagEnd];
            ++tagEnd;
        }
        if (tagEnd >= xml.size()) {
            out.append(xml.substr(position));
            break;
        }
        out.append(xml.substr(position, tagEnd + 1 - position));
        position = tagEnd + 1;
        if (xml[tagEnd - 1] == '/' || !isSecretElementName(name)) continue;

        // A leaf: its content holds no element, only text and CDATA sections.
        const std::string closing = "</" + std::string(name);
        const std::size_t close = xml.find(closing, position);
        if (close == std::string_view::npos) {
            // A secret whose element never closes: hide the rest.
            if (position < xml.size()) out.append(kSoapLogMask);
            return out;
        }
        const std::string_view content = xml.substr(position, close - position);
        bool leaf = true;
        for (std::size_t i = content.find('<'); i != std::string_view::npos; i = content.find('<', i + 1)) {
            if (content.compare(i, 9, "<![CDATA[") != 0) {
                leaf = false;
                break;
            }
            const std::size_t cdataEnd = content.find("]]>", i);
            if (cdataEnd == std::string_view::npos) break;
            i = cdataEnd;
        }
        if (!leaf) continue;
        if (!content.empty()) out.append(kSoapLogMask);
        position = close;
    }
    return out;
}

}  // namespace

bool isSecretElementName(std::string_view name) {
    const std::string n = lowered(name.substr(name.find(':') == std::string_view::npos ? 0 : name.find(':') + 1));
    static const std::array<const char*, 10> words = {"password", "passwd", "token",      "cookie",    "secret",
                                                      "ticket",   "auth",   "credential", "signature", "apikey"};
    return std::any_of(words.begin(), words.end(), [&](const char* word) { return n.find(word) != std::string::npos; });
}

std::string maskSecretsForLog(std::string_view xml) { return maskSignedUrlQueries(maskSecretElements(xml)); }
