#pragma once

// The service the upload daemon offers on the session bus, shared by the
// daemon (which implements it), the application's upload client and
// brivarod_status (which call it through LiftwellXPCProtocolProxy).
//
// On the bus (frozen; the application and the daemon ship separately):
//   service   <vendor prefix>.brivarod, object path /<vendor prefix as path>/brivarod
//   interface <service>.LiftwellXPCProtocol
//   version() -> s
//   uploadRecordingWithGuid(s guid, s sessionId, s deliveryId, x startDateMs, x endDateMs,
//                           s path, s hostname, s authToken, as streamFilePaths,
//                           as eventStreamFilePaths) -> ()
//   checkStatus() -> a{sv}                       {"recordings": av of a{sv}}
//   statusOfRecordingWithGuid(s guid) -> (b found, a{sv} entry)
//   pauseUploadOfRecordingWithGuid(s guid) -> ()
//   deleteRecordingWithGuid(s guid) -> ()
// Dates travel as UTC milliseconds since the epoch; kNoDate means "no date".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QVariantMap>

namespace brivarod {

std::string liftwellServiceName();    // "com.brivaro.brivarod"
std::string liftwellObjectPath();     // "/com/brivaro/brivarod"
std::string liftwellInterfaceName();  // "com.brivaro.brivarod.LiftwellXPCProtocol"

// The D-Bus names of the errors the service answers with.
namespace LiftwellXPCErrorName {
inline constexpr char accessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char invalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char failed[] = "org.freedesktop.DBus.Error.Failed";
inline constexpr char unknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
// Made by the proxy when a reply does not have the signature the call promises.
inline constexpr char invalidSignature[] = "org.freedesktop.DBus.Error.InvalidSignature";
}  // namespace LiftwellXPCErrorName

// An error as it crosses the bus: the D-Bus error name and its text.
struct LiftwellXPCError {
    std::string name;
    std::string message;

    static LiftwellXPCError accessDenied(std::string message);
    static LiftwellXPCError invalidArgs(std::string message);
    static LiftwellXPCError failed(std::string message);

    // "name: message"
    std::string description() const;
    bool operator==(const LiftwellXPCError&) const = default;
};

using XPCDate = std::optional<std::chrono::system_clock::time_point>;

inline constexpr std::int64_t kNoDate = INT64_MIN;
// Milliseconds since the epoch, rounded down; kNoDate for no date. Dates
// beyond the int64 millisecond range cannot come from a system_clock.
std::int64_t dateToWire(const XPCDate& date);
// The date of a wire value, or false when it lies outside what a
// system_clock time point can hold (the caller refuses such a request).
bool dateFromWire(std::int64_t milliseconds, XPCDate* date);

// The operations of the service. Every reply is a callback so that the
// daemon can answer later from its main thread; each must be called exactly
// once (a reply that is dropped unanswered reaches the caller as a "Failed"
// error). The adaptor has checked the caller and the arguments before any of
// these runs.
class LiftwellXPCProtocol {
public:
    // An empty optional is success.
    using Completion = std::function<void(std::optional<LiftwellXPCError>)>;

    virtual ~LiftwellXPCProtocol() = default;

    virtual void version(std::function<void(std::string)> reply) = 0;
    virtual void uploadRecordingWithGuid(const std::string& guid, const std::string& sessionId,
                                         const std::string& deliveryId, XPCDate startDate, XPCDate endDate,
                                         const std::string& path, const std::string& hostname,
                                         const std::string& authToken, const std::vector<std::string>& streamFilePaths,
                                         const std::vector<std::string>& eventStreamFilePaths, Completion reply) = 0;
    // {"recordings": [recording entry, ...]}
    virtual void checkStatus(std::function<void(QVariantMap)> reply) = 0;
    // The entry of the recording, or nothing when no uploader has the guid.
    virtual void statusOfRecordingWithGuid(const std::string& guid,
                                           std::function<void(std::optional<QVariantMap>)> reply) = 0;
    virtual void pauseUploadOfRecordingWithGuid(const std::string& guid, Completion reply) = 0;
    virtual void deleteRecordingWithGuid(const std::string& guid, Completion reply) = 0;
};

}  // namespace brivarod
