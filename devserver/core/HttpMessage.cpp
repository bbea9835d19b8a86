/*
 * Gives Request and Response their header, parameter and body accessors, and matches paths against
 * route patterns. Lookups in both types go through valueAt and countOf, so repeated keys behave
 * alike everywhere. Setting a header adds an entry and never overwrites one, which set_content has
 * to work around.
 */
#include "devserver/HttpMessage.h"

#include <algorithm>
#include <iterator>
#include <regex>

namespace devserver {

namespace {

// Folds only ASCII A to Z, whatever the locale; other bytes pass unchanged.
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Here id is a zero-based position among the entries with this key. With two entries, id 1 gives
// the second and id 2 runs to the end and gives an empty string, which looks the same as an empty
// value.
template <typename Map>
std::string valueAt(const Map& map, const std::string& key, std::size_t id) {
    auto [first, last] = map.equal_range(key);
    for (; first != last && id > 0; ++first, --id) {}
    return first == last ? std::string() : first->second;
}

template <typename Map>
std::size_t countOf(const Map& map, const std::string& key) {
    auto [first, last] = map.equal_range(key);
    return static_cast<std::size_t>(std::distance(first, last));
}

}  // namespace

// An ordered map treats keys as equal when neither sorts before the other, so "Content-Type" and
// "content-type" meet under this comparison.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](unsigned char x, unsigned char y) { return lower(x) < lower(y); });
}

bool Request::has_header(const std::string& key) const { return headers.find(key) != headers.end(); }
std::string Request::get_header_value(const std::string& key, std::size_t id) const {
    return valueAt(headers, key, id);
}
std::size_t Request::get_header_value_count(const std::string& key) const { return countOf(headers, key); }
// A line break would end the header line early and let the rest pass as another header, so such a
// pair is silently left out.
void Request::set_header(const std::string& key, const std::string& value) {
    if (!hasLineBreak(key) && !hasLineBreak(value)) headers.emplace(key, value);
}

bool Request::has_param(const std::string& key) const { return params.find(key) != params.end(); }
std::string Request::get_param_value(const std::string& key, std::size_t id) const { return valueAt(params, key, id); }
std::size_t Request::get_param_value_count(const std::string& key) const { return countOf(params, key); }

bool Response::has_header(const std::string& key) const { return headers.find(key) != headers.end(); }
std::string Response::get_header_value(const std::string& key, std::size_t id) const {
    return valueAt(headers, key, id);
}
std::size_t Response::get_header_value_count(const std::string& key) const { return countOf(headers, key); }
void Response::set_header(const std::string& key, const std::string& value) {
    if (!hasLineBreak(key) && !hasLineBreak(value)) headers.emplace(key, value);
}

void Response::set_content(const std::string& content, const std::string& contentType) {
    body = content;
    // Without this, a second call would leave the earlier type in place, as set_header does not
    // replace.
    headers.erase("Content-Type");
    set_header("Content-Type", contentType);
}

bool matchRoute(const std::string& pattern, const std::string& path, std::vector<std::string>* matches) {
    std::smatch match;
    // The pattern must cover the whole path: "/a" does not match "/a/b". On a mismatch the
    // caller's vector stays untouched.
    if (!std::regex_match(path, match, std::regex(pattern))) return false;
    if (matches) {
        matches->clear();
        // Element 0 is the whole path and captures start at 1. A group that took no part adds an
        // empty string, so later groups keep their positions.
        for (const auto& group : match) matches->push_back(group.str());
    }
    return true;
}

}  // namespace devserver
