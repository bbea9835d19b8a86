#include "brivarod/UploadContext.h"

#include <cstdio>

#include "brivarod/PersistenceCoordinator.h"

namespace brivarod {

namespace {

bool isMultipleOfSix(std::uint64_t count) { return count % 6 == 0; }

// Server overload: back off hard on every sixth failure.
ErrorStrategy throttlingStrategyForFailureCount(std::uint64_t failureCount) {
    return ErrorStrategy::retry(isMultipleOfSix(failureCount) ? 3600 : 5);
}

ErrorStrategy defaultStategyForFailureCount(std::uint64_t failureCount) {
    return ErrorStrategy::retry(isMultipleOfSix(failureCount) ? 30 : 5);
}

// A 4xx answer says the request itself is refused, and the same request
// will be refused again: a bad parameter, a path or method the server does
// not serve, a body too large, a sign-in it does not take. Only a request
// that took too long (408) or came too often (429) may pass later.
bool isPermanentRefusal(long statusCode) {
    return statusCode >= 400 && statusCode <= 499 && statusCode != 408 && statusCode != 429;
}

ErrorStrategy resetAndRetryForFailureCount(std::uint64_t failureCount) {
    return ErrorStrategy::resetAndRetry(isMultipleOfSix(failureCount) ? 30 : 5);
}

}  // namespace

ErrorStrategy UploadContext::strategyForError(const UploadError& error, std::uint64_t failureCount,
                                              ErrorContext context) const {
    // The maximum counts every failure, network trouble and local file errors
    // included: a log upload that keeps failing for any reason gives up,
    // instead of retrying for ever behind the recordings' uploads.
    if (maximumFailures && failureCount > *maximumFailures) return ErrorStrategy::fault();

    if (const auto* e = std::get_if<UploadServiceError>(&error)) {
        switch (e->code) {
        case UploadServiceError::Code::unexpectedServiceError:
        case UploadServiceError::Code::internalServerError: return throttlingStrategyForFailureCount(failureCount);
        case UploadServiceError::Code::uploadNotFound: return ErrorStrategy::resetAndRetry(0);
        case UploadServiceError::Code::sessionNotFound:
        case UploadServiceError::Code::invalidParameter:
        case UploadServiceError::Code::unauthorizedToUpload:
        case UploadServiceError::Code::unknown: return ErrorStrategy::fault();
        }
        return ErrorStrategy::fault();
    }

    if (const auto* e = std::get_if<ContentStoreError>(&error)) {
        switch (e->code) {
        case ContentStoreError::Code::accessDenied:
            // One expired URL is renewed; a store that keeps refusing is not
            // asked again for ever (recordings have no failure maximum).
            if (failureCount > kAccessDeniedFailureLimit) return ErrorStrategy::fault();
            return resetAndRetryForFailureCount(failureCount);
        case ContentStoreError::Code::noSuchUpload:
            if (context == ErrorContext::file) return resetAndRetryForFailureCount(failureCount);
            return ErrorStrategy::fault();
        case ContentStoreError::Code::slowDown: return throttlingStrategyForFailureCount(failureCount);
        case ContentStoreError::Code::unknown: return defaultStategyForFailureCount(failureCount);
        }
        return defaultStategyForFailureCount(failureCount);
    }

    if (const auto* e = std::get_if<NetworkClientError>(&error)) {
        if (e->kind == NetworkClientError::Kind::internalError) return ErrorStrategy::fault();
        // Retrying a refusal would only repeat it for ever; the recording
        // fails with the server's message instead (an expired sign-in, 401,
        // so that the application hands it over again with a new token).
        if (e->kind == NetworkClientError::Kind::unsuccessfulResponseStatusCode && isPermanentRefusal(e->statusCode))
            return ErrorStrategy::fault();
        return defaultStategyForFailureCount(failureCount);
    }

    if (const auto* e = std::get_if<FileUploaderError>(&error)) {
        if (e->kind == FileUploaderError::Kind::internalError) return ErrorStrategy::fault();
        return defaultStategyForFailureCount(failureCount);
    }

    if (const auto* e = std::get_if<PartUploaderError>(&error)) {
        if (e->kind == PartUploaderError::Kind::internalError) return ErrorStrategy::fault();
        return defaultStategyForFailureCount(failureCount);
    }

    if (std::holds_alternative<LogUploaderError>(error)) return ErrorStrategy::fault();

    return defaultStategyForFailureCount(failureCount);
}

void UploadContext::stateChanged() const {
    if (stateRevision) ++stateRevision->value;
    if (persistenceCoordinator) persistenceCoordinator->saveInNextTurn();
}

void UploadContext::partStateChanged() const {
    if (stateRevision) ++stateRevision->value;
    if (persistenceCoordinator) persistenceCoordinator->save();
}

std::string describe(const ErrorStrategy& strategy) {
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%g", strategy.afterSeconds);
    switch (strategy.kind) {
    case ErrorStrategy::Kind::resetAndRetry: return std::string("resetAndRetry(after: ") + seconds + " s)";
    case ErrorStrategy::Kind::retry: return std::string("retry(after: ") + seconds + " s)";
    case ErrorStrategy::Kind::fault: return "fault";
    }
    return "fault";
}

}  // namespace brivarod
