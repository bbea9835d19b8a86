#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace brv::test {

// The MD5 of the bytes in lower-case hex, as stores give it in ETags.
std::string md5Hex(const std::string& bytes);

// Reproducible bytes that do not compress: a test file's content. The same
// size and seed always give the same bytes.
std::string patternedBytes(std::size_t size, unsigned seed);

// The bytes written out one by one, for golden byte layouts in tests.
std::string bytes(std::initializer_list<unsigned> values);

}  // namespace brv::test
