#pragma once

// The client side of the upload daemon's service: each operation as a
// blocking call (for command-line tools and worker threads) and as an
// asynchronous one whose handler runs on the calling thread's event loop.
// Calls may start the daemon through D-Bus activation.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include "brivarod/Protocol/LiftwellXPCProtocol.h"

namespace brivarod {

// The answer of a call that has no value.
struct XPCNothing {
    bool operator==(const XPCNothing&) const = default;
};

// A call's value, or the error it ended with (from the daemon, the bus, or
// the proxy itself when the reply has the wrong shape).
template <class T>
class XPCResult {
public:
    XPCResult(T value) : result_(std::move(value)) {}
    XPCResult(LiftwellXPCError error) : result_(std::move(error)) {}

    bool ok() const { return result_.index() == 0; }
    const T& value() const { return std::get<0>(result_); }
    const LiftwellXPCError& error() const { return std::get<1>(result_); }

private:
    std::variant<T, LiftwellXPCError> result_;
};

class LiftwellXPCProtocolProxy {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{25000};

    explicit LiftwellXPCProtocolProxy(QDBusConnection connection = QDBusConnection::sessionBus(),
                                      std::string service = liftwellServiceName());

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    XPCResult<std::string> version();
    XPCResult<XPCNothing> uploadRecordingWithGuid(const std::string& guid, const std::string& sessionId,
                                                  const std::string& deliveryId, XPCDate startDate, XPCDate endDate,
                                                  const std::string& path, const std::string& hostname,
                                                  const std::string& authToken,
                                                  const std::vector<std::string>& streamFilePaths,
                                                  const std::vector<std::string>& eventStreamFilePaths);
    XPCResult<QVariantMap> checkStatus();
    // Nothing inside a good result when the daemon has no such recording.
    XPCResult<std::optional<QVariantMap>> statusOfRecordingWithGuid(const std::string& guid);
    XPCResult<XPCNothing> pauseUploadOfRecordingWithGuid(const std::string& guid);
    XPCResult<XPCNothing> deleteRecordingWithGuid(const std::string& guid);

    template <class T>
    using Handler = std::function<void(XPCResult<T>)>;

    void versionAsync(Handler<std::string> handler);
    void uploadRecordingWithGuidAsync(const std::string& guid, const std::string& sessionId,
                                      const std::string& deliveryId, XPCDate startDate, XPCDate endDate,
                                      const std::string& path, const std::string& hostname,
                                      const std::string& authToken, const std::vector<std::string>& streamFilePaths,
                                      const std::vector<std::string>& eventStreamFilePaths,
                                      Handler<XPCNothing> handler);
    void checkStatusAsync(Handler<QVariantMap> handler);
    void statusOfRecordingWithGuidAsync(const std::string& guid, Handler<std::optional<QVariantMap>> handler);
    void pauseUploadOfRecordingWithGuidAsync(const std::string& guid, Handler<XPCNothing> handler);
    void deleteRecordingWithGuidAsync(const std::string& guid, Handler<XPCNothing> handler);

private:
    QDBusMessage methodCall(const char* method, const QList<QVariant>& arguments = {}) const;
    QDBusMessage callBlocking(const QDBusMessage& call) const;
    void callAsync(const QDBusMessage& call, std::function<void(const QDBusMessage&)> done) const;

    QDBusConnection connection_;
    std::string service_;
    std::chrono::milliseconds timeout_ = kDefaultTimeout;
};

}  // namespace brivarod
