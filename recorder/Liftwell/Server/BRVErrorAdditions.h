#pragma once

// How the daemon tells a failure it should wait out (a cancelled request, a
// network that is down) from one that ends a job, and how an error carries
// the error under it.

#include <optional>
#include <string>

#include "base/Error.h"

namespace liftwell {

bool isCancelError(const std::string& domain, long code);
bool isNetworkError(const std::string& domain, long code);

// The error itself, or for a "Brivaro" error the one under it, one level deep.
bool isCancelledOperationError(const brv::Error& error);
bool isNetworkConnectivityError(const brv::Error& error);

// Records `inner` under "innererrorkey" (its text) with its domain and code.
void setInnerError(brv::Error& outer, const std::optional<brv::Error>& inner);
struct BRVInnerError {
    std::string domain;
    long code = 0;
};
std::optional<BRVInnerError> innerError(const brv::Error& error);

}  // namespace liftwell
