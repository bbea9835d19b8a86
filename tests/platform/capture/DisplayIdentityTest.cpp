/*
 * Checks two ways of learning about a display: reading the monitor's name from its EDID block, and
 * telling built-in panels by the name of their output. EDID blocks are put together from a header
 * and 18-byte descriptors, then altered one feature at a time, so each refused row has one reason.
 * A missing name is expected as nothing, not as an empty string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/x11/DisplayIdentity.h"

namespace {

using brv::capture::x11::isBuiltInOutputName;
using brv::capture::x11::monitorNameFromEdid;

using Descriptor = std::vector<uint8_t>;

// An EDID base block: the fixed header, then zeros, with the given 18-byte
// descriptors in the four descriptor slots (offsets 54, 72, 90, 108).
std::vector<uint8_t> edidBlock(const std::vector<Descriptor>& descriptors) {
    // Byte 127, which holds the checksum in a real block, is left at zero here.
    std::vector<uint8_t> block = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    block.resize(128, 0x00);
    size_t offset = 54;
    for (const auto& d : descriptors) {
        // Takes at most four descriptors of 18 bytes: the fourth ends at 54 + 4 x 18 = 126, and a
        // fifth would run past the 128 bytes.
        std::copy(d.begin(), d.end(), block.begin() + static_cast<ptrdiff_t>(offset));
        offset += 18;
    }
    return block;
}

// A detailed timing (1920x1080 at 148.5 MHz): its first bytes are a non-zero
// pixel clock, the way real blocks open their first slot.
const Descriptor kTiming = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                            0x2C, 0x45, 0x00, 0x56, 0x50, 0x21, 0x00, 0x00, 0x1E};
// Serial number "CN0123456789".
const Descriptor kSerial = {0x00, 0x00, 0x00, 0xFF, 0x00, 'C', 'N', '0', '1',
                            '2',  '3',  '4',  '5',  '6',  '7', '8', '9', 0x0A};
// Range limits.
const Descriptor kRange = {0x00, 0x00, 0x00, 0xFD, 0x00, 0x38, 0x4C, 0x1E, 0x53,
                           0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
// Two zero bytes stand where a timing has its pixel clock, and the tag 0xFC in the fourth byte
// marks a name. The text starts at the sixth byte, ends at the line feed 0x0A and is padded with
// spaces.
const Descriptor kDellName = {0x00, 0x00, 0x00, 0xFC, 0x00, 'D', 'E', 'L',  'L',
                              ' ',  'U',  '2',  '7',  '2',  '0', 'Q', 0x0A, 0x20};
// Five characters, a line feed and seven spaces of padding, none of which may end up in the name.
const Descriptor kShortName = {0x00, 0x00, 0x00, 0xFC, 0x00, 'L',  'G',  ' ',  'T',
                               'V',  0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
// Thirteen characters fill the field with no line feed.
const Descriptor kFullName = {0x00, 0x00, 0x00, 0xFC, 0x00, 'S', 'A', 'M', 'S',
                              'U',  'N',  'G',  ' ',  'S',  '2', '4', 'F', '3'};
// The line feed comes first, so the field is present but holds no characters.
const Descriptor kBlankName = {0x00, 0x00, 0x00, 0xFC, 0x00, 0x0A, 0x20, 0x20, 0x20,
                               0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
// A timing whose fourth byte happens to be the name tag: not a descriptor.
const Descriptor kTimingLikeName = {0x01, 0x1D, 0x00, 0xFC, 0x51, 'X', 'X', 'X', 'X',
                                    'X',  'X',  'X',  'X',  'X',  'X', 'X', 'X', 'X'};

struct EdidCase {
    const char* what;
    std::vector<uint8_t> edid;
    std::optional<std::string> name;
};

TEST(DisplayIdentityTest, MonitorNameFromEdid) {
    auto badHeader = edidBlock({kTiming, kDellName});
    // The name descriptor is left whole, so only the header can be the reason for refusal.
    badHeader[0] = 0x01;
    auto truncated = edidBlock({kTiming, kDellName});
    // One byte short of a block. The name in the second slot, bytes 72 to 89, is still complete,
    // so the length alone must refuse it.
    truncated.resize(127);
    auto withExtension = edidBlock({kTiming, kSerial, kRange, kShortName});
    // Twice the base length, with zeros in the second half: extra data must not hide the name in
    // the first.
    withExtension.resize(256, 0x00);

    const std::vector<EdidCase> cases = {
        {"name after a timing", edidBlock({kTiming, kDellName, kSerial, kRange}), "DELL U2720Q"},
        {"name in the last slot", edidBlock({kTiming, kSerial, kRange, kShortName}), "LG TV"},
        {"thirteen characters without a line feed", edidBlock({kTiming, kFullName}), "SAMSUNG S24F3"},
        {"extension blocks follow", withExtension, "LG TV"},
        {"no name descriptor", edidBlock({kTiming, kSerial, kRange}), std::nullopt},
        {"blank name", edidBlock({kTiming, kBlankName}), std::nullopt},
        {"timing that looks like a name", edidBlock({kTimingLikeName, kRange}), std::nullopt},
        {"not an EDID header", badHeader, std::nullopt},
        {"shorter than a block", truncated, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(monitorNameFromEdid(c.edid), c.name) << c.what;
}

TEST(DisplayIdentityTest, BuiltInPanelsByOutputName) {
    // The start of the name decides: eDP, LVDS and DSI mean built in, with or without a dash, and
    // lvds1 shows that lower case counts too. DP-1 must be refused although eDP-1 contains it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"eDP-1", true},  {"eDP1", true},    {"LVDS-1", true},    {"lvds1", true},
        {"DSI-1", true},  {"DP-1", false},   {"HDMI-A-0", false}, {"DisplayPort-0", false},
        {"VGA-1", false}, {"screen", false}, {"DVI-I-1", false},  {"", false},
    };
    for (const auto& [name, builtIn] : cases) EXPECT_EQ(isBuiltInOutputName(name), builtIn) << name;
}

}  // namespace
