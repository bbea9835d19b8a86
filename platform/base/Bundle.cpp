/*
 * Holds one process-wide record of program info and a table of translated strings, and works out
 * the per-user base folders. The record and the table share one mutex and are read out as copies,
 * so a caller keeps no reference into state that a later setter replaces. Loading a table parses
 * the file into a local map first and then swaps it in through the setter. The data and
 * configuration folders fall back to paths under the home folder.
 */
#include "base/Bundle.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/ProcessEnvironment.h"

namespace brv {

namespace {

std::string executableNameFromProc() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, so the length has to come from its result.
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Parses one quoted string of the .strings form starting at s[i] == '"'.
bool readQuoted(const std::string& s, size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c == '\\' && i < s.size()) {
            char e = s[i++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            // Any other escaped character stands for itself, which is how an escaped quote or
            // backslash gets into the text.
            default: out += e;
            }
        } else {
            out += c;
        }
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
}

}  // namespace

Bundle& Bundle::main() {
    static Bundle bundle;
    return bundle;
}

BundleInfo Bundle::info() const {
    std::lock_guard g(mutex_);
    if (info_) return *info_;
    // Built anew on each call and not stored, so info_ stays empty until setInfo fills it.
    BundleInfo fallback;
    fallback.executableName = executableNameFromProc();
    return fallback;
}

void Bundle::setInfo(BundleInfo info) {
    std::lock_guard g(mutex_);
    info_ = std::move(info);
}

std::string Bundle::localizedString(const std::string& key) const {
    std::lock_guard g(mutex_);
    auto it = strings_.find(key);
    return it == strings_.end() ? key : it->second;
}

void Bundle::setStringTable(std::map<std::string, std::string> table) {
    std::lock_guard g(mutex_);
    strings_ = std::move(table);
}

bool Bundle::loadStringTable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::map<std::string, std::string> table;
    size_t i = 0;
    while (i < text.size()) {
        size_t q = text.find('"', i);
        if (q == std::string::npos) break;
        i = q;
        std::string key, value;
        if (!readQuoted(text, i, key)) break;
        size_t eq = text.find('=', i);
        if (eq == std::string::npos) break;
        i = text.find('"', eq);
        if (i == std::string::npos || !readQuoted(text, i, value)) break;
        table[key] = value;
        size_t semi = text.find(';', i);
        // For "a" = "b"; the key ends at 3, the equals sign is at 4, the value spans 6 to 8 and
        // the next search starts at 10.
        i = semi == std::string::npos ? text.size() : semi + 1;
    }
    // Replaces the whole table, also when a malformed entry ended the loop early. The setter locks
    // the mutex itself, so it must not be held here.
    setStringTable(std::move(table));
    return true;
}

const char* vendorPrefix() { return BRV_VENDOR_PREFIX; }

std::string homeDirectory() {
    if (auto home = ProcessEnvironment::value("HOME"); home && !home->empty()) return *home;
    // The reentrant form: the plain one hands out a buffer shared by every thread.
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::string applicationSupportBase() {
    // The XDG rules call a relative path invalid, so one is treated as unset.
    if (auto d = ProcessEnvironment::value("XDG_DATA_HOME"); d && d->starts_with('/')) return *d;
    return homeDirectory() + "/.local/share";
}

std::string configurationBase() {
    if (auto d = ProcessEnvironment::value("XDG_CONFIG_HOME"); d && d->starts_with('/')) return *d;
    return homeDirectory() + "/.config";
}

}  // namespace brv
