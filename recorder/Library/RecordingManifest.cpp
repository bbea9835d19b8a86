/*
 * Turns a recording into XML bytes and puts them in the recording's folder. writeManifest asks the
 * recording for its element tree, serializedManifest walks that tree through an XMLWriter, and the
 * bytes then go to disk through a QSaveFile. A failure to build and a failure to write meet in one
 * reason text, which goes to the log, to the recording's fault fields and to the caller's error.
 */
#include "recorder/Library/RecordingManifest.h"

#include <QSaveFile>
#include <QString>

#include <filesystem>

#include "Groundwork/BRVLog.h"
#include "recorder/Library/Recording.h"
#include "xml/XMLWriter.h"

namespace recorder {

namespace {

// Recurses depth first and stops at the first refusal of the writer. Text is written only for an
// element without children.
bool writeElement(brv::xml::XMLWriter& writer, const brv::xml::XMLElement& element) {
    if (!writer.startElement(element.name())) return false;
    for (auto& [name, value] : element.attributes()) {
        if (!writer.writeAttribute(name, value)) return false;
    }
    std::vector<brv::xml::XMLElement> children = element.children();
    if (children.empty()) {
        std::string text = element.stringValue();
        if (!text.empty() && !writer.writeString(text)) return false;
    }
    for (auto& child : children) {
        if (!writeElement(writer, child)) return false;
    }
    return writer.endElement();
}

}  // namespace

// Folder "/r" and Guid "A1" give "/r/A1.xml"; without a Guid the name is just ".xml".
std::string manifestPathForRecording(Recording& recording) {
    return (std::filesystem::path(recording.RecordingPath()) / (recording.Guid().value_or("") + ".xml")).string();
}

std::optional<std::string> serializedManifest(const brv::xml::XMLElement& root) {
    brv::xml::XMLWriter writer;
    if (!writer.startDocument() || !writeElement(writer, root)) return std::nullopt;
    return writer.finish();
}

bool writeManifest(Recording& recording, bool shouldEnableNewUploadApi, brv::Error* error) {
    std::string path = manifestPathForRecording(recording);
    std::optional<std::string> data =
        serializedManifest(recording.getXMLElementAndValidate(false, shouldEnableNewUploadApi));
    QString reason;
    if (!data) {
        reason = QStringLiteral("the manifest could not be built");
    } else {
        QSaveFile file(QString::fromStdString(path));
        // A short write counts as a failure. Unless commit succeeds, QSaveFile leaves the file at
        // the target path as it was.
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(data->data(), static_cast<qint64>(data->size())) != static_cast<qint64>(data->size()) ||
            !file.commit()) {
            reason = file.errorString();
        }
    }
    if (reason.isEmpty()) return true;
    std::string text = "Failed to write the recording manifest " + path + ": " + reason.toStdString();
    groundwork::BRVLogError("%s", text.c_str());
    recording.setState(BRVRecordingStateFailed);
    recording.setFaultType(BRVRecordingFaultTypeRecording);
    recording.setFaultString(text);
    brv::assignError(error, brv::Error("RecordingManifest", 1, text, std::nullopt));
    return false;
}

}  // namespace recorder
