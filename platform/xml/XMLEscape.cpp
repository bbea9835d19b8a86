/*
 * Replaces XML's special characters in a single pass, so the ampersands it writes are not escaped
 * again: a<b becomes a&lt;b.
 */
#include "xml/XMLEscape.h"

namespace brv::xml {

std::string escapeXMLText(std::string_view text, EscapedQuotes quotes) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'':
            // An apostrophe needs escaping only inside a value delimited by apostrophes.
            if (quotes == EscapedQuotes::Both) {
                escaped += "&apos;";
            } else {
                escaped += c;
            }
            break;
        default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace brv::xml
