#pragma once

#include <string>

#include "base/Error.h"

namespace brv::watch {

// The error domain of failed system calls; the code is the errno value.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";

// An error for a failed system call: `what` says what we tried, the failure
// reason is the system's text for `errnum`.
Error posixError(int errnum, const std::string& what);

}  // namespace brv::watch
