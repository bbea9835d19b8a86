#pragma once

#include <string>

namespace brv {

// Opens `path` for reading the way a file that someone else names must be
// opened, once, before anything about it is believed: a symbolic link in the
// last component is refused (ELOOP), a FIFO or device cannot hold the caller
// in open(), the descriptor is not inherited and never becomes a controlling
// terminal. -1 with errno set when it cannot be opened. The caller looks at
// what it got (fstat) and reads only through the descriptor.
int openForReading(const std::string& path);

}  // namespace brv
