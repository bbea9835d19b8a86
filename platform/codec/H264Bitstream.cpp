#include "codec/H264Bitstream.h"

namespace brv::codec {

namespace {
// Position of the next 00 00 01 at or after `from`, or `size`.
size_t findStartCode(const uint8_t* data, size_t size, size_t from) {
    for (size_t i = from; i + 2 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return size;
}
}  // namespace

std::vector<NalUnitView> splitAnnexB(const uint8_t* data, size_t size) {
    std::vector<NalUnitView> units;
    if (!data) return units;
    size_t sc = findStartCode(data, size, 0);
    while (sc < size) {
        const size_t begin = sc + 3;
        const size_t next = findStartCode(data, size, begin);
        size_t end = next;
        // The zero in front of a four-byte start code, and any trailing zero
        // bytes, belong to no NAL unit.
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) units.push_back({data + begin, end - begin});
        sc = next;
    }
    return units;
}

void appendLengthPrefixed(const std::vector<NalUnitView>& units, std::vector<uint8_t>* out) {
    size_t total = out->size();
    for (const auto& u : units) total += 4 + u.size;
    out->reserve(total);
    for (const auto& u : units) {
        const uint32_t n = static_cast<uint32_t>(u.size);
        const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        out->insert(out->end(), len, len + 4);
        out->insert(out->end(), u.data, u.data + u.size);
    }
}

}  // namespace brv::codec
