/*
 * Replaces "%@", "%1$@" and "%%" in a format in a single pass, so placeholders inside inserted
 * arguments are not expanded.
 */
#include "Groundwork/LocalizedFormat.h"

#include <cctype>

namespace groundwork {

std::string fillLocalizedFormat(const std::string& format, const std::vector<std::string>& arguments) {
    std::string out;
    std::size_t next = 0;
    // A placeholder without a matching argument becomes empty text.
    auto argument = [&](std::size_t index) { return index < arguments.size() ? arguments[index] : std::string(); };
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (format[i + 1] == '@') {
            out += argument(next++);
            ++i;
        } else {
            std::size_t j = i + 1;
            std::size_t position = 0;
            // Stopping once the position reaches 1000 keeps a long run of digits from overflowing.
            while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) && position < 1000)
                position = position * 10 + std::size_t(format[j++] - '0');
            if (j + 1 < format.size() && j > i + 1 && format[j] == '$' && format[j + 1] == '@' && position > 0) {
                out += argument(position - 1);
                // Moves to the "@"; the loop's increment then steps past it. Numbered placeholders
                // leave the "%@" counter alone.
                i = j + 1;
            } else {
                out += format[i];
            }
        }
    }
    return out;
}

}  // namespace groundwork
