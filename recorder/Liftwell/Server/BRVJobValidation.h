#pragma once

// The checks a job object from the local API must pass before anything of it
// is stored. The API's callers are local, but a job names files to read and a
// server to send them to, so both are held to what the daemon is for.

#include <QJsonObject>

#include <optional>

#include "base/Error.h"

namespace liftwell {

inline constexpr const char* kValidationErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kValidationMissingMandatoryProperty = 1570;
inline constexpr long kValidationMultipleErrors = 1560;
inline constexpr long kValidationInvalidValue = 1550;

struct BRVJobValidationPolicy {
    // Plain http to a loopback address (tests); https otherwise.
    bool allowLoopbackHttp = false;
};

// True for an error that the store reports for a job it refuses to hold.
bool isValidationError(const brv::Error& error);

// Checks a creating (`creating`) or updating job object, and replaces each
// file's "local_path" by its canonical form. Nothing when it passes.
// - "id" (create), "session_id" (create) and "server_url" (create) must be
//   present; an id is 1-128 letters, digits, ".", "_" or "-".
// - "server_url" must be an https URL with a host (http to loopback when the
//   policy allows it).
// - Values must have the JSON types of the job format; "file_list" objects
//   need text "local_path" and "remote_path", and no local path twice.
// - Every local path must name a regular file this user owns.
std::optional<brv::Error> validateJobDictionary(QJsonObject* dictionary, bool creating,
                                                const BRVJobValidationPolicy& policy);

// The same test for an id taken from a request path.
bool isAcceptableJobID(const std::string& id);

}  // namespace liftwell
