#pragma once

// Sends the callbacks of one connection to its client, and to no one else:
// each is a one-way call addressed to the client's unique bus name.

#include <QDBusConnection>
#include <QString>

#include "deckhand/KeynoteCaptureServiceProtocol.h"

namespace keynote {

class KeynoteCaptureServiceDelegateProxy final : public KeynoteCaptureServiceDelegate {
public:
    KeynoteCaptureServiceDelegateProxy(QDBusConnection connection, QString clientName);

    void startedPresenting(const std::string& presentationId, const std::optional<std::string>& originalDocumentPath,
                           const std::optional<std::string>& archive, const std::optional<brv::Error>& error) override;
    void stoppedPresenting(const std::string& presentationId, const std::optional<brv::Error>& error) override;
    void slideDeck(const std::string& presentationId, int64_t presentedSlide, Date at,
                   const std::string& imageFilePath) override;
    void extractedSlideFilesForPresentation(const std::string& documentPath,
                                            const std::optional<brv::Error>& withError) override;
    void savedArchiveDocuments() override;
    void failedToSaveArchiveDocumentError(const brv::Error& error) override;
    void detectedKeynoteLaunched() override;
    void detectedKeynoteTerminated() override;

private:
    void send(const char* method, const QList<QVariant>& arguments);

    QDBusConnection connection_;
    QString clientName_;
};

}  // namespace keynote
