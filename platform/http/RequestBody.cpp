#include "http/RequestBody.h"

#include <algorithm>
#include <cstring>

namespace brv::http {

RequestBody RequestBody::fromBytes(std::string bytes) {
    RequestBody body;
    body.bytes_ = std::make_shared<const std::string>(std::move(bytes));
    return body;
}

std::uint64_t RequestBody::size() const { return bytes_ ? bytes_->size() : 0; }

std::size_t RequestBody::read(std::uint64_t offset, char* destination, std::size_t length) const {
    if (!bytes_ || offset >= bytes_->size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(length, bytes_->size() - offset);
    std::memcpy(destination, bytes_->data() + offset, n);
    return n;
}

}  // namespace brv::http
