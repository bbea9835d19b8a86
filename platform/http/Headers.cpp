/*
 * Keeps header fields as a list in insertion order, where one name may occur several times;
 * lookup, replacement and removal compare names without regard to ASCII case.
 */
#include "http/Headers.h"

#include <algorithm>

namespace brv::http {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
}  // namespace

bool Headers::namesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(const std::string& name, std::string value) {
    // Drops every field of that name, in whatever case, so one remains, now last in the list.
    remove(name);
    add(name, std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return namesEqual(f.first, name); });
}

std::optional<std::string> Headers::value(std::string_view name) const {
    for (const auto& f : fields_)
        if (namesEqual(f.first, name)) return f.second;
    return std::nullopt;
}

}  // namespace brv::http
