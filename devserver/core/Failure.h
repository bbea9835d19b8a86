#pragma once

#include <string>

namespace devserver {

// The core's operations report failure as false plus a reason for the caller.
inline bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

}  // namespace devserver
