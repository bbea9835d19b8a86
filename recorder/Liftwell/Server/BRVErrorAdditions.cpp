/*
 * Sorts errors by domain and code, and carries an inner error inside an outer one as plain string
 * details. setInnerError writes the keys that innerError reads back, and judged uses that pair to
 * apply a test one level down.
 */
#include "recorder/Liftwell/Server/BRVErrorAdditions.h"

#include <cstdlib>

#include "recorder/Liftwell/Server/BRVSOAPParameter.h"

namespace liftwell {

namespace {

constexpr const char* kInnerDomainKey = "innererrordomain";
constexpr const char* kInnerCodeKey = "innererrorcode";

template <class Test>
bool judged(const brv::Error& error, Test test) {
    if (test(error.domain(), error.code())) return true;
    // An inner error under any other domain is not looked at, even if its keys are set.
    if (error.domain() != kBrivaroErrorDomain) return false;
    const std::optional<BRVInnerError> inner = innerError(error);
    return inner && test(inner->domain, inner->code);
}

}  // namespace

bool isCancelError(const std::string& domain, long code) {
    return domain == kURLErrorDomain && code == kURLErrorCancelled;
}

bool isNetworkError(const std::string& domain, long code) {
    // The codes count only in the URL domain; a 302 from elsewhere gives false.
    if (domain != kURLErrorDomain) return false;
    switch (code) {
    case 1:
    case 302:
    case 306:
    case kURLErrorCannotFindHost:
    case kURLErrorCannotConnectToHost:
    case kURLErrorNetworkConnectionLost:
    case -1006:
    case -1009:
    case kURLErrorTimedOut: return true;
    default: return false;
    }
}

bool isCancelledOperationError(const brv::Error& error) { return judged(error, isCancelError); }

bool isNetworkConnectivityError(const brv::Error& error) { return judged(error, isNetworkError); }

void setInnerError(brv::Error& outer, const std::optional<brv::Error>& inner) {
    if (!inner) return;
    outer.details()[kInnerErrorKey] = inner->message();
    outer.details()[kInnerDomainKey] = inner->domain();
    outer.details()[kInnerCodeKey] = std::to_string(inner->code());
}

std::optional<BRVInnerError> innerError(const brv::Error& error) {
    const std::string* domain = error.detail(kInnerDomainKey);
    const std::string* code = error.detail(kInnerCodeKey);
    // Both keys are needed; the text under kInnerErrorKey plays no part in reading back.
    if (!domain || !code) return std::nullopt;
    // strtol yields 0 for text without a leading number, so a garbled code reads as 0.
    return BRVInnerError{*domain, std::strtol(code->c_str(), nullptr, 10)};
}

}  // namespace liftwell
