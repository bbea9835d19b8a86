/*
 * Supplies version texts for the operating system and the application. The system text comes from
 * parsing an os-release file into a map and falls back to uname; the application texts are read
 * from the main bundle.
 */
#include "Groundwork/BRVVersionInfo.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>

#include "base/Bundle.h"

namespace groundwork {

namespace {

// os-release values may be quoted with single or double quotes and use
// backslash escapes inside double quotes.
std::string unquote(std::string value) {
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        std::string out;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            // Skips the backslash and keeps the character after it, but only if that character
            // lies before the closing quote.
            if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return value;
}

// The text goes into a header field: no control characters.
std::string printable(std::string text) {
    // Bytes from 0x80 up are kept, so UTF-8 names survive; reading them as unsigned stops them
    // from comparing as negative.
    std::string out;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
    return out;
}

}  // namespace

std::string BRVVersionInfo::osVersionStringFromFile(const std::string& osReleasePath) {
    std::map<std::string, std::string> fields;
    std::ifstream file(osReleasePath);
    std::string line;
    int lines = 0;
    // The cap bounds the work on an unexpectedly long file. A file that cannot be opened yields no
    // fields and leads to the uname fallback.
    while (lines++ < 200 && std::getline(file, line)) {
        const auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        fields[line.substr(0, equals)] = unquote(line.substr(equals + 1));
    }
    for (const char* key : {"PRETTY_NAME", "VERSION_ID"}) {
        auto it = fields.find(key);
        if (it != fields.end()) {
            std::string text = printable(it->second);
            // A value with nothing printable left counts as absent, so the next key is tried.
            if (!text.empty()) return text;
        }
    }
    struct utsname names {};
    if (uname(&names) == 0) return printable(std::string(names.sysname) + " " + names.release);
    return "Linux";
}

std::string BRVVersionInfo::osVersionString() { return osVersionStringFromFile("/etc/os-release"); }

std::string BRVVersionInfo::appVersionString() { return brv::Bundle::main().info().shortVersion; }

std::string BRVVersionInfo::buildVersionString() { return brv::Bundle::main().info().buildVersion; }

}  // namespace groundwork
