#pragma once

// The job states and error kinds of the legacy upload daemon and their JSON
// words. One table for both ends of the job JSON: the daemon's stored jobs and
// the application's job records read and write the same words.

#include <cstdint>
#include <string>

class QJsonValue;

namespace liftwell {

using BRVUploadJobState = std::int32_t;
inline constexpr BRVUploadJobState kJobStateUnknown = -1;
inline constexpr BRVUploadJobState kJobStatePaused = 0;
inline constexpr BRVUploadJobState kJobStateRetry = 1;
inline constexpr BRVUploadJobState kJobStateRestart = 2;
inline constexpr BRVUploadJobState kJobStateRunning = 3;
inline constexpr BRVUploadJobState kJobStateCompleted = 4;
inline constexpr BRVUploadJobState kJobStateErrored = 5;

using BRVUploadJobErrorState = std::int32_t;
inline constexpr BRVUploadJobErrorState kErrorStateNone = -1;
inline constexpr BRVUploadJobErrorState kErrorStateInit = 0;
inline constexpr BRVUploadJobErrorState kErrorStateUpload = 1;
inline constexpr BRVUploadJobErrorState kErrorStateClose = 2;
inline constexpr BRVUploadJobErrorState kErrorStateVerify = 3;

class BRVLiftwellConstants {
public:
    // "unknown" outside 0 to 5.
    static std::string stringForJobState(BRVUploadJobState state);
    // Compared in lower case; -1 when no word matches.
    static BRVUploadJobState jobStateForString(const std::string& word);
    // -1 as well for a value that is not text.
    static BRVUploadJobState jobStateForString(const QJsonValue& word);

    // "unknown" outside -1 to 3.
    static std::string stringForErrorState(BRVUploadJobErrorState state);
    // 0 to 3 for "init", "upload", "close", "verify" in any case; -1 otherwise.
    static BRVUploadJobErrorState errorStateForString(const std::string& word);
    static BRVUploadJobErrorState errorStateForString(const QJsonValue& word);
};

}  // namespace liftwell
