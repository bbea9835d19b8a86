#include "base/PosixError.h"

#include <cstring>

namespace brv {

std::string systemText(int errnum) {
    char buf[256];
    // The GNU strerror_r may return a static text instead of filling buf.
    return ::strerror_r(errnum, buf, sizeof buf);
}

Error posixError(int errnum, const std::string& what) {
    return Error(kPosixErrorDomain, errnum, what, systemText(errnum));
}

Error fileError(int errnum, const std::string& path) {
    return Error(kPosixErrorDomain, errnum, systemText(errnum), std::nullopt, {{"NSFilePath", path}});
}

}  // namespace brv
