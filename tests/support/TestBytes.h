#pragma once

#include <cstddef>
#include <string>

namespace brv::test {

// The MD5 of the bytes in lower-case hex, as stores give it in ETags.
std::string md5Hex(const std::string& bytes);

// Reproducible bytes that do not compress: a test file's content. The same
// size and seed always give the same bytes.
std::string patternedBytes(std::size_t size, unsigned seed);

}  // namespace brv::test
