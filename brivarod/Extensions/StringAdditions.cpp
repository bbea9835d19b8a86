/*
 * Cuts URLs and searches text with regular expressions, returning new strings and keeping no
 * state.
 */
#include "brivarod/Extensions/StringAdditions.h"

#include <regex>

namespace brivarod {

std::string urlWithoutQuery(const std::string& url) {
    const auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

std::optional<std::string> matches(const std::string& text, const std::string& pattern) {
    try {
        const std::regex expression(pattern);
        std::smatch match;
        if (!std::regex_search(text, match, expression)) return std::nullopt;
        // A group that took no part in the match gives an empty string, not nothing.
        return match.size() > 1 ? match[1].str() : match[0].str();
    } catch (const std::regex_error&) {
        // A malformed pattern gives the same result as no match, so a caller cannot tell the two
        // apart.
        return std::nullopt;
    }
}

}  // namespace brivarod
