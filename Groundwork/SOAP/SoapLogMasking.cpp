#include "Groundwork/SOAP/SoapLogMasking.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace groundwork {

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

bool endsUrl(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '<' || c == '"' || c == '\'' || c == '>';
}

bool isSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Every URL keeps its scheme, host and path and loses its query and fragment.
// Which parameters make a URL a credential depends on who signed it (a storage
// service, the site's authenticated page links, a launch link whose whole query
// is the credential), so no query is trusted to be harmless.
std::string maskUrlQueries(std::string_view text) {
    std::string out;
    std::size_t position = 0;  // copied up to here
    std::size_t search = 0;
    while (true) {
        const std::size_t separator = text.find("://", search);
        if (separator == std::string_view::npos) break;
        std::size_t schemeStart = separator;
        while (schemeStart > position && isSchemeChar(text[schemeStart - 1])) --schemeStart;
        // A scheme begins with a letter; whatever is glued on before it is not part of the URL.
        while (schemeStart < separator && !std::isalpha(static_cast<unsigned char>(text[schemeStart]))) ++schemeStart;
        std::size_t urlEnd = separator + 3;
        while (urlEnd < text.size() && !endsUrl(text[urlEnd])) ++urlEnd;
        search = urlEnd;
        if (schemeStart == separator) continue;

        const std::string_view url = text.substr(schemeStart, urlEnd - schemeStart);
        const std::size_t query = url.find_first_of("?#");
        if (query == std::string_view::npos || query + 1 == url.size()) continue;
        out.append(text.substr(position, schemeStart + query + 1 - position));
        out.append(kSoapLogMask);
        position = urlEnd;
    }
    out.append(text.substr(position));
    return out;
}

// Masks the text of leaf elements with secret names; everything else is copied.
bool startsElementName(std::string_view xml, std::size_t open) {
    return open + 1 < xml.size() && isNameChar(xml[open + 1]) && xml[open + 1] != '-' && xml[open + 1] != '.';
}

// The ">" that ends the start tag whose name ends at `nameEnd`, skipping
// quoted attribute values; npos when the tag never ends.
std::size_t startTagEnd(std::string_view xml, std::size_t nameEnd) {
    std::size_t tagEnd = nameEnd;
    char quote = 0;
    while (tagEnd < xml.size() && (quote || xml[tagEnd] != '>')) {
        if (quote && xml[tagEnd] == quote)
            quote = 0;
        else if (!quote && (xml[tagEnd] == '"' || xml[tagEnd] == '\''))
            quote = xml[tagEnd];
        ++tagEnd;
    }
    return tagEnd < xml.size() ? tagEnd : std::string_view::npos;
}

// A leaf's content holds no element, only text and CDATA sections.
bool isLeafContent(std::string_view content) {
    for (std::size_t i = content.find('<'); i != std::string_view::npos; i = content.find('<', i + 1)) {
        if (content.compare(i, 9, "<![CDATA[") != 0) return false;
        const std::size_t cdataEnd = content.find("]]>", i);
        if (cdataEnd == std::string_view::npos) break;
        i = cdataEnd;
    }
    return true;
}

std::string maskSecretElements(std::string_view xml) {
    std::string out;
    std::size_t position = 0;
    while (position < xml.size()) {
        const std::size_t open = xml.find('<', position);
        if (open == std::string_view::npos || !startsElementName(xml, open)) {
            const std::size_t next = open == std::string_view::npos ? xml.size() : open + 1;
            out.append(xml.substr(position, next - position));
            position = next;
            continue;
        }
        std::size_t nameEnd = open + 1;
        while (nameEnd < xml.size() && isNameChar(xml[nameEnd])) ++nameEnd;
        const std::string_view name = xml.substr(open + 1, nameEnd - open - 1);

        const std::size_t tagEnd = startTagEnd(xml, nameEnd);
        if (tagEnd == std::string_view::npos) {
            out.append(xml.substr(position));
            break;
        }
        out.append(xml.substr(position, tagEnd + 1 - position));
        position = tagEnd + 1;
        if (xml[tagEnd - 1] == '/' || !isSecretElementName(name)) continue;

        const std::size_t close = xml.find("</" + std::string(name), position);
        if (close == std::string_view::npos) {
            // A secret whose element never closes: hide the rest.
            if (position < xml.size()) out.append(kSoapLogMask);
            return out;
        }
        const std::string_view content = xml.substr(position, close - position);
        if (!isLeafContent(content)) continue;
        if (!content.empty()) out.append(kSoapLogMask);
        position = close;
    }
    return out;
}

}  // namespace

bool isSecretElementName(std::string_view name) {
    const std::string n = lowered(name.substr(name.find(':') == std::string_view::npos ? 0 : name.find(':') + 1));
    // "pass" covers the password sign-in's own parameter name as well as "password".
    static const std::array<const char*, 9> words = {"pass", "token",      "cookie",    "secret", "ticket",
                                                     "auth", "credential", "signature", "apikey"};
    return std::any_of(words.begin(), words.end(), [&](const char* word) { return n.find(word) != std::string::npos; });
}

std::string maskSecretsForLog(std::string_view xml) { return maskUrlQueries(maskSecretElements(xml)); }

}  // namespace groundwork
