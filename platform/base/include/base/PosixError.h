#pragma once

#include <string>

#include "base/Error.h"

namespace brv {

// The error domain of failed system calls; the code is the errno value.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";

// A failed system call: `what` says what we tried, the failure reason is the
// system's text for `errnum`.
Error posixError(int errnum, const std::string& what);

// A failed system call on a file: the system's text for `errnum` with the
// path under "NSFilePath".
Error fileError(int errnum, const std::string& path);

}  // namespace brv
