#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/Error.h"

namespace brv::watch {

struct DrainOptions {
    // Bytes kept per stream; anything beyond is read and thrown away, so the
    // child never blocks on a full pipe and we never hold unbounded output.
    size_t maxBytesPerStream = 64 * 1024 * 1024;
    // How long one poll(2) waits before the loop checks again. There is no
    // overall limit: draining ends when both pipes are at end of file.
    std::chrono::milliseconds pollStep = std::chrono::seconds(60);
};

struct DrainedOutput {
    std::string out;
    std::string err;
    bool outTruncated = false;
    bool errTruncated = false;
    // The first read or poll failure; the stream it hit counts as ended.
    std::optional<Error> error;
};

// Reads the two descriptors (the read ends of a child's standard output and
// standard error pipes) until both are at end of file, on the calling thread,
// serving whichever has data first so that a child writing much to one pipe
// while we wait on the other never stalls. A negative descriptor counts as an
// empty stream; the same descriptor given twice is read once, into `out`.
// The descriptors stay open and keep their flags.
DrainedOutput drainPipes(int outFd, int errFd, const DrainOptions& options = {});

}  // namespace brv::watch
