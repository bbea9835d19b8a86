#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/Error.h"
#include "base/SourceLocation.h"

// Errors of the recording engine. Every engine failure is a brv::Error in the
// engine's own domain (the vendor identifier prefix, nothing appended) with a
// negative code from one fixed table; the description is that code's message
// filled with the caller's arguments.

using BRVRErrorCode = int64_t;

// The one custom user-info entry of the engine: the lost device's display name
// on error -20008.
inline constexpr const char* BRVRDisconnectedDeviceNameKey = "BRVRDisconnectedDeviceNameKey";

// The user-info key that holds the formatted message. The factory stores the
// message under it (replacing a caller's entry) and also sets it as the error's
// localized description.
inline constexpr const char* BRVRLocalizedDescriptionKey = "NSLocalizedDescription";

enum : BRVRErrorCode {
    // Failed checks of the check convention.
    BRVRErrorUnexpectedCondition = -1,  // a condition that must hold does not
    BRVRErrorFalse = -2,                // a call failed without an error of its own
    BRVRErrorInvalidArgument = -3,
    BRVRErrorValueIsNil = -4,   // an object a step must produce is missing
    BRVRErrorValueIsNull = -5,  // a pointer a step must produce is null
    BRVRErrorStatus = -6,       // a call returned a non-zero status
    BRVRErrorRecordingStartTimeout = -10001,
    BRVRErrorInvalidRecorderState = -20001,
    BRVRErrorPreviewNotAvailable = -20002,
    BRVRErrorAudioLevelNotAvailable = -20003,
    BRVRErrorDeviceNotFound = -20004,
    BRVRErrorCaptureGraphNotReady = -20005,
    BRVRErrorDeviceNotAvailable = -20006,
    BRVRErrorDeviceAlreadySelected = -20007,
    BRVRErrorDeviceDisconnected = -20008,
    BRVRErrorNoVideoFormat = -20501,
    BRVRErrorVideoDeviceLockFailed = -20502,
    BRVRErrorScreenNotActive = -20503,
    BRVRErrorPrimaryAudioDeviceMissing = -20504,
    BRVRErrorLocalViewFinishFailed = -21001,
    BRVRErrorNoAACEncoder = -21601,
    BRVRErrorAACEncoderNotRunning = -21602,
    BRVRErrorAACEncoderAlreadyStarted = -21603,
    BRVRErrorRawSampleFileCreate = -21701,
    BRVRErrorHistFileCreate = -21741,
    BRVRErrorSegmenterVideoParamsTwice = -21801,
    BRVRErrorSegmenterAudioParamsTwice = -21802,
    BRVRErrorSegmenterSampleRate = -21803,
    BRVRErrorSegmenterAudioAfterVideoEnd = -21804,
    BRVRErrorSegmenterTimeout = -21851,
    BRVRErrorSegmenterBufferFull = -21852,
    BRVRErrorBroadcastStartFailed = -21901,
    BRVRErrorBroadcastStopFailed = -21902,
    BRVRErrorBroadcastSegmentFailed = -21903,
    BRVRErrorSamplesNotDelivered = -22001,
    BRVRErrorAudioAllZero = -22002,
    BRVRErrorVideoMonochrome = -22003,
    BRVRErrorAudioTimingGap = -22004,
    BRVRErrorVideoFramesDropped = -22005,
    BRVRErrorSampleDeliveryFailures = -22006,
    BRVRErrorTooManySamplesDropped = -22007,
};

// One argument of an error message. Messages are printf-like formats in which
// "%@" is an object's description (here: text); each placeholder takes the
// next argument. The kind is kept so that a mismatched placeholder prints a
// marker instead of reading the wrong type.
class BRVErrorArgument {
public:
    enum class Kind { Integer, Real, Text };

    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    BRVErrorArgument(T value) : kind_(Kind::Integer), integer_(static_cast<long long>(value)) {}
    template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    BRVErrorArgument(T value) : kind_(Kind::Real), real_(static_cast<double>(value)) {}
    BRVErrorArgument(const char* text) : kind_(Kind::Text), text_(text ? text : "(null)") {}
    BRVErrorArgument(std::string text) : kind_(Kind::Text), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    long long integer() const { return integer_; }
    double real() const { return real_; }
    const std::string& text() const { return text_; }

private:
    Kind kind_;
    long long integer_ = 0;
    double real_ = 0;
    std::string text_;
};

class BRVErrors {
public:
    using UserInfo = brv::Error::Details;

    BRVErrors() = delete;

    template <typename... Args>
    static brv::Error errorWithCode(BRVRErrorCode code, const Args&... args) {
        return errorWithCustomUserInfo(UserInfo{}, code, std::vector<BRVErrorArgument>{BRVErrorArgument(args)...});
    }

    template <typename... Args>
    static brv::Error errorWithCustomUserInfo(const UserInfo& userInfo, BRVRErrorCode code, const Args&... args) {
        return errorWithCustomUserInfo(userInfo, code, std::vector<BRVErrorArgument>{BRVErrorArgument(args)...});
    }

    // The form the other two call, with the arguments already collected.
    static brv::Error errorWithCustomUserInfo(const UserInfo& userInfo, BRVRErrorCode code,
                                              const std::vector<BRVErrorArgument>& arguments);

    // The unformatted message of a code as the table gives it (English), or
    // nothing for a code outside the table.
    static const char* messageFormatForCode(BRVRErrorCode code);
    // Whether the code's message goes through the string table.
    static bool isLocalizedCode(BRVRErrorCode code);

    // The engine's error domain.
    static std::string domain();

    // Fills a message format with arguments ("%@" takes text).
    static std::string formatMessage(const std::string& format, const std::vector<BRVErrorArgument>& arguments);
};

// Writes the error to the log with its call site and the current call stack.
void BRVLogErrorObject(const brv::Error& error, const char* file, int line, const char* function);

#define BRVR_LOG_ERROR_OBJECT(error) BRVLogErrorObject((error), __FILE__, __LINE__, __func__)

// The usual end of a failed check: logs the error where the check failed and
// hands it to the caller's out-parameter (may be null). Returns false, so that
// a check reads `if (!ok) return BRVLogAndAssignError(e, error);`.
bool BRVLogAndAssignError(const brv::Error& error, brv::Error* out,
                          brv::SourceLocation where = brv::SourceLocation::current());
