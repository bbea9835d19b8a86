#pragma once

// The three-way result of a request to the server or the storage.

#include <optional>
#include <variant>

#include "brivarod/UploadErrors.h"
#include "http/HttpRequest.h"

namespace brivarod {

template <class T>
struct Success {
    T value;
    brv::http::Response response;
};

struct Failure {
    UploadError error;
    std::optional<brv::http::Response> response;
};

struct Cancelled {};

struct Nothing {
    bool operator==(const Nothing&) const = default;
};

template <class T>
using NetworkResult = std::variant<Success<T>, Failure, Cancelled>;

}  // namespace brivarod
