#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"

namespace brv::http {

// The bytes a request sends: held in memory, or a range of an open file. The
// transfer only ever asks for a size and for reads at an offset, so it treats
// both the same way.
class RequestBody {
public:
    RequestBody() = default;  // no body
    static RequestBody fromBytes(std::string bytes);

    // `length` bytes of the file at `path` starting at `offset`. The file is
    // opened here, on the calling thread, and must be a regular file reached
    // without following a symbolic link in its last component, holding the
    // whole range. The transfer later reads it piece by piece straight into
    // its send buffer, so a large range never sits in memory. Should the file
    // shrink before its bytes are sent, the transfer fails with
    // kErrorBodyReadFailed instead of sending fewer bytes.
    // Copies share the open file; it is closed when the last copy goes.
    static std::optional<RequestBody> fromFile(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                               Error* error);

    std::uint64_t size() const;
    bool empty() const { return size() == 0; }
    // Copies up to `length` bytes starting at `offset` into `destination` and
    // returns how many were copied (0 at the end). A return of 0 before size()
    // means the bytes could not be read; `error` then says why.
    std::size_t read(std::uint64_t offset, char* destination, std::size_t length, Error* error = nullptr) const;

private:
    struct FileRange;

    // Shared and immutable, so copying a request never copies a large body.
    std::shared_ptr<const std::string> bytes_;
    std::shared_ptr<const FileRange> file_;
};

}  // namespace brv::http
