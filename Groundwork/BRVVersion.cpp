/*
 * Parses dotted version text into four unsigned numbers, orders versions by them and prints them
 * back. Every comparison ends in the pointer form of compareTo, which asserts that there is
 * another version to compare with.
 */
#include "Groundwork/BRVVersion.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVStringAdditions.h"

namespace groundwork {

std::optional<BRVVersion> BRVVersion::versionWithString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = *text;
    while (true) {
        size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() > 4) return std::nullopt;

    uint64_t values[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < parts.size(); ++i) {
        auto number = numberFromServerString(parts[i]);
        if (!number) return std::nullopt;
        // A part must be a whole number that fits: "-1" or "1e30" would
        // otherwise wrap around to some unrelated version.
        auto value = number->uint64Value();
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return BRVVersion(values[0], values[1], values[2], values[3]);
}

int BRVVersion::compareTo(const BRVVersion* other) const {
    BRV_ASSERT(other != nullptr, "Cannot compare to a nil object");
    const uint64_t mine[] = {major_, minor_, qfe_, build_};
    const uint64_t theirs[] = {other->major_, other->minor_, other->qfe_, other->build_};
    // The first differing part decides, so 6.10 is greater than 6.9. Comparing instead of
    // subtracting avoids unsigned wrap-around.
    for (int i = 0; i < 4; ++i) {
        if (mine[i] > theirs[i]) return 1;
        if (mine[i] < theirs[i]) return -1;
    }
    return 0;
}

// An empty optional turns into a null pointer and so meets the assertion; isAtleastVersion relies
// on this for text that does not parse.
int BRVVersion::compareTo(const std::optional<BRVVersion>& other) const { return compareTo(other ? &*other : nullptr); }

bool BRVVersion::isAtleastVersion(const std::string& text) const { return compareTo(versionWithString(text)) >= 0; }

std::string BRVVersion::stringValue() const {
    // Four numbers of at most 20 digits, three dots and the terminator need 84 bytes.
    char text[96];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 ".%" PRIu64 ".%" PRIu64, major_, minor_, qfe_, build_);
    return text;
}

std::string BRVVersion::description() const {
    char text[160];
    std::snprintf(text, sizeof text, "<BRVVersion: 0x%" PRIxPTR " %s>", reinterpret_cast<uintptr_t>(this),
                  stringValue().c_str());
    return text;
}

}  // namespace groundwork
