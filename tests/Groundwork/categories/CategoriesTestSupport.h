#pragma once

#include <string>
#include <vector>

#include "tests/Groundwork/support/LogCapture.h"

using brv::test::LogCapture;

// The bytes that hex text stands for (brv::hexLower writes it).
std::string fromHex(const std::string& hex);
