#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace groundwork {

// A dotted version number of up to four parts, major.minor.qfe.build, read
// from text and compared part by part.
class BRVVersion {
public:
    BRVVersion(uint64_t major, uint64_t minor, uint64_t qfe, uint64_t build)
        : major_(major), minor_(minor), qfe_(qfe), build_(build) {}

    // Nothing for no text and for text that is not one to four dot-separated
    // non-negative whole numbers ("1.2.x", "1..2", "", "1.2.3.4.5", "-1").
    static std::optional<BRVVersion> versionWithString(const std::optional<std::string>& text);
    static BRVVersion versionWithMajor(uint64_t major, uint64_t minor, uint64_t qfe, uint64_t build) {
        return BRVVersion(major, minor, qfe, build);
    }

    // 1 when this version is greater, -1 when smaller, 0 when equal. The
    // other version is required: passing none is a programming error.
    int compareTo(const BRVVersion* other) const;
    int compareTo(const std::optional<BRVVersion>& other) const;
    int compareTo(const BRVVersion& other) const { return compareTo(&other); }

    // False for none.
    bool isEqual(const BRVVersion* other) const { return other && compareTo(other) == 0; }
    bool operator==(const BRVVersion& other) const { return compareTo(other) == 0; }

    // True when this version is at least the one in `text`, which must be a
    // valid version (an invalid one is a programming error).
    bool isAtleastVersion(const std::string& text) const;

    // "6.5.0.0" for a version read from "6.5".
    std::string stringValue() const;
    // "<BRVVersion: 0x7ffd5c2a1b40 6.5.0.0>", for logs and debugging.
    std::string description() const;

    // In parentheses because <sys/sysmacros.h> defines major() and minor()
    // as macros; this keeps the header usable next to it.
    uint64_t(major)() const { return major_; }
    uint64_t(minor)() const { return minor_; }
    uint64_t qfe() const { return qfe_; }
    uint64_t build() const { return build_; }
    void setMajor(uint64_t v) { major_ = v; }
    void setMinor(uint64_t v) { minor_ = v; }
    void setQfe(uint64_t v) { qfe_ = v; }
    void setBuild(uint64_t v) { build_ = v; }

private:
    uint64_t major_ = 0;
    uint64_t minor_ = 0;
    uint64_t qfe_ = 0;
    uint64_t build_ = 0;
};

}  // namespace groundwork
