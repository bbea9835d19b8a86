#pragma once

#include <string>

#include "base/Error.h"

namespace brv {

// The error domain of failed system calls; the code is the errno value.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";

// The system's text for `errnum`. Unlike strerror() it may be called from any
// thread.
std::string systemText(int errnum);

// A failed system call: `what` says what we tried, the failure reason is the
// system's text for `errnum`.
Error posixError(int errnum, const std::string& what);

// A failed system call on a file: the system's text for `errnum` with the
// path under "NSFilePath".
Error fileError(int errnum, const std::string& path);

}  // namespace brv
