#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brv {

struct Utf8Character {
    uint32_t codePoint;
    std::size_t length;  // in bytes, 1 to 4
};

// The well-formed UTF-8 character at the start of `bytes`: no overlong form,
// no surrogate, nothing past U+10FFFF. Nothing for an empty or broken start.
std::optional<Utf8Character> decodeUtf8Character(std::string_view bytes);

// True when every byte belongs to a well-formed UTF-8 character.
bool isValidUtf8(std::string_view bytes);

}  // namespace brv
