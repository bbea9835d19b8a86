#pragma once

// Small operations on H.264 byte streams: the start-code form the encoder
// library writes, and the length-prefixed form that files and the engine use.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brv::codec {

struct NalUnitView {
    const uint8_t* data;
    size_t size;
};

// The NAL units of a start-code (Annex B) stream, without start codes and
// without trailing zero bytes. Bytes in front of the first start code are
// ignored.
std::vector<NalUnitView> splitAnnexB(const uint8_t* data, size_t size);

// Appends each NAL unit with a 4-byte big-endian length in front.
void appendLengthPrefixed(const std::vector<NalUnitView>& units, std::vector<uint8_t>* out);

// The NAL unit type (low five bits of the first byte); -1 for an empty unit.
inline int nalUnitType(const NalUnitView& unit) { return unit.size ? (unit.data[0] & 0x1F) : -1; }

}  // namespace brv::codec
