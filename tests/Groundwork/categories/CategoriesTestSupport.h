#pragma once

#include <string>
#include <vector>

#include "LogCapture.h"

using brv::test::LogCapture;

// Hex text of bytes, lower case, and back.
std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& hex);
