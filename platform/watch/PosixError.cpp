#include "watch/PosixError.h"

#include <cstring>

namespace brv::watch {

Error posixError(int errnum, const std::string& what) {
    char buf[256];
    // The GNU strerror_r may return a static text instead of filling buf.
    const char* reason = ::strerror_r(errnum, buf, sizeof buf);
    return Error(kPosixErrorDomain, errnum, what, std::string(reason));
}

}  // namespace brv::watch
