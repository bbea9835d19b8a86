#pragma once

// Slide images as the stand-in's exports write them: real baseline JPEG
// files, one picture per slide that differs with the slide's number.

#include <cstdint>
#include <string>

namespace standin {

// The bytes of a JPEG file; empty when the encoder is not available.
std::string slideImageJpeg(int64_t slideNumber, int width = 320, int height = 240);

}  // namespace standin
