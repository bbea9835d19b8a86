/*
 * Turns each delegate callback into a D-Bus method call to one client. The callbacks only convert
 * their arguments to wire types; send() builds the message, addresses it to clientName_ and queues
 * it without waiting. Argument order and types must match the signatures that
 * KeynoteCaptureServiceConnection::handleMessage compares, since it drops a call that differs.
 */
#include "deckhand/KeynoteCaptureServiceDelegateProxy.h"

#include <QDBusMessage>

#include "deckhand/DeckhandBus.h"

namespace keynote {

// QDBusConnection is a shared handle, so the copy kept here refers to the same bus connection as
// the caller's.
KeynoteCaptureServiceDelegateProxy::KeynoteCaptureServiceDelegateProxy(QDBusConnection connection, QString clientName)
    : connection_(std::move(connection)), clientName_(std::move(clientName)) {}

void KeynoteCaptureServiceDelegateProxy::send(const char* method, const QList<QVariant>& arguments) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(clientName_, QString::fromLatin1(bus::delegateObjectPath()),
                                       QString::fromStdString(bus::delegateInterface()), QString::fromLatin1(method));
    message.setArguments(arguments);
    // A client that has gone must not be started again by its name.
    message.setAutoStartService(false);
    // Neither a reply nor the result of queuing is looked at, so a callback to a client that has
    // left is lost silently.
    connection_.send(message);
}

void KeynoteCaptureServiceDelegateProxy::startedPresenting(const std::string& presentationId,
                                                           const std::optional<std::string>& originalDocumentPath,
                                                           const std::optional<std::string>& archive,
                                                           const std::optional<brv::Error>& error) {
    // Yields "sssa{sv}". The two optional strings and the optional error are always sent in
    // encoded form, because leaving one out would change the signature.
    send("startedPresenting", {QString::fromStdString(presentationId), bus::textToWire(originalDocumentPath),
                               bus::textToWire(archive), bus::errorToWire(error)});
}

void KeynoteCaptureServiceDelegateProxy::stoppedPresenting(const std::string& presentationId,
                                                           const std::optional<brv::Error>& error) {
    send("stoppedPresenting", {QString::fromStdString(presentationId), bus::errorToWire(error)});
}

void KeynoteCaptureServiceDelegateProxy::slideDeck(const std::string& presentationId, int64_t presentedSlide, Date at,
                                                   const std::string& imageFilePath) {
    // The cast drops any part below a millisecond: 1.2345 seconds is sent as 1234.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // qlonglong is the type Qt marshals as the D-Bus type x, giving "sxxs"; a plain int would go
    // out as i and no longer match.
    send("slideDeck", {QString::fromStdString(presentationId), static_cast<qlonglong>(presentedSlide),
                       static_cast<qlonglong>(ms), QString::fromStdString(imageFilePath)});
}

void KeynoteCaptureServiceDelegateProxy::extractedSlideFilesForPresentation(
    const std::string& documentPath, const std::optional<brv::Error>& withError) {
    send("extractedSlideFilesForPresentation", {QString::fromStdString(documentPath), bus::errorToWire(withError)});
}

void KeynoteCaptureServiceDelegateProxy::savedArchiveDocuments() { send("savedArchiveDocuments", {}); }

void KeynoteCaptureServiceDelegateProxy::failedToSaveArchiveDocumentError(const brv::Error& error) {
    // The error is the only argument here, giving "a{sv}".
    send("failedToSaveArchiveDocumentError", {bus::errorToWire(error)});
}

void KeynoteCaptureServiceDelegateProxy::detectedKeynoteLaunched() { send("detectedKeynoteLaunched", {}); }

void KeynoteCaptureServiceDelegateProxy::detectedKeynoteTerminated() { send("detectedKeynoteTerminated", {}); }

}  // namespace keynote
