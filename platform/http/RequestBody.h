#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace brv::http {

// The bytes a request sends. Today they come from memory; the transfer only
// ever asks for a size and for reads at an offset, so a body read from a range
// of a file can be added as another source without touching the transfer code.
class RequestBody {
public:
    RequestBody() = default;  // no body
    static RequestBody fromBytes(std::string bytes);

    std::uint64_t size() const;
    bool empty() const { return size() == 0; }
    // Copies up to `length` bytes starting at `offset` into `destination` and
    // returns how many were copied (0 at the end).
    std::size_t read(std::uint64_t offset, char* destination, std::size_t length) const;

private:
    // Shared and immutable, so copying a request never copies a large body.
    std::shared_ptr<const std::string> bytes_;
};

}  // namespace brv::http
