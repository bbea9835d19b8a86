#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "base/Error.h"

namespace groundwork {

// Raised by the blocking SOAP layer's users when a call failed, and by the
// worker thread when its event loop cannot run.
class BrivaroSoapException : public std::runtime_error {
public:
    explicit BrivaroSoapException(const std::string& reason, std::optional<brv::Error> error = std::nullopt)
        : std::runtime_error(reason), error_(std::move(error)) {}

    static constexpr const char* kName = "BrivaroSoapException";
    std::string reason() const { return what(); }
    // The failed call's error, when the exception stands for one.
    const std::optional<brv::Error>& error() const { return error_; }

private:
    std::optional<brv::Error> error_;
};

}  // namespace groundwork
