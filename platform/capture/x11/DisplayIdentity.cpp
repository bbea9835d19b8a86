#include "capture/x11/DisplayIdentity.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace brv::capture::x11 {

namespace {

constexpr size_t kBaseBlockSize = 128;
constexpr std::array<uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// The four 18-byte descriptors of the base block.
constexpr std::array<size_t, 4> kDescriptorOffsets = {54, 72, 90, 108};
constexpr size_t kDescriptorTextOffset = 5;
constexpr size_t kDescriptorTextLength = 13;
constexpr uint8_t kMonitorNameTag = 0xFC;

}  // namespace

std::optional<std::string> monitorNameFromEdid(const std::vector<uint8_t>& edid) {
    if (edid.size() < kBaseBlockSize || !std::equal(kHeader.begin(), kHeader.end(), edid.begin())) return std::nullopt;
    for (const size_t offset : kDescriptorOffsets) {
        const uint8_t* d = edid.data() + offset;
        // A zero pixel clock marks a display descriptor rather than a timing.
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != kMonitorNameTag) continue;
        std::string name;
        for (size_t i = 0; i < kDescriptorTextLength; ++i) {
            const uint8_t c = d[kDescriptorTextOffset + i];
            if (c == 0x0A || c == 0x00) break;
            // The text is ASCII; anything else would not show as it was meant.
            name.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
        }
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

bool isBuiltInOutputName(const std::string& outputName) {
    for (const char* prefix : {"edp", "lvds", "dsi"}) {
        const size_t n = std::strlen(prefix);
        if (outputName.size() < n) continue;
        bool match = true;
        for (size_t i = 0; i < n && match; ++i)
            match = std::tolower(static_cast<unsigned char>(outputName[i])) == prefix[i];
        if (match) return true;
    }
    return false;
}

}  // namespace brv::capture::x11
