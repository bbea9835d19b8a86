/*
 * Describes one step of an upload as a plain value: kind selects the step and decides which other
 * members have a meaning. FileUploaderReactions builds the next state with a factory, often from
 * the identifiers of the current one, and hands it to the uploader to move to. For the state
 * files, encode() and decode() turn it into JSON and back, using the same name table that the log
 * text uses.
 */
#pragma once

// Where a FileUploader stands, with what its next call needs; kept in the
// state files, all but a signed address. The machine's names (its states and
// events) are here, in one place.

#include <memory>
#include <optional>
#include <string>

#include <QJsonObject>

#include "brivarod/FileUploaderEvent.h"
#include "dispatch/StateMachine.h"

namespace brivarod {

struct FileUploaderState {
    // Saved by name, not by number. A new kind needs an entry and a higher count in the name table
    // below, a case in shapeOf() if it has a payload, and a look at FileUploaderReactions, where
    // unlisted kinds are treated as waiting for the server.
    enum class Kind {
        uploadingDirect,
        // Once the reset is answered, the uploader takes a slot or waits, as for a new upload.
        resettingUpload,
        initiatingMultipartUpload,
        uploadingParts,
        requestingUrlToCompleteMultipartUpload,
        completingMultipartUpload,
        // The last call of both paths, direct and multipart; its answer leads to uploaded.
        completingUpload,
        paused,
        failed,
        initial,
        initiatingUpload,
        // Cancel, pause, upload and error events are ignored here; reset still moves the file back
        // to initial.
        uploaded,
        cancelled,
        // No slot was free; the next upload event tries for one again.
        waiting
    };
    Kind kind = Kind::initial;
    // Empty for kinds without a payload; for paused and failed, look in inner.
    std::string fileIdentifier;            // the payload cases
    std::optional<std::string> signedUrl;  // uploadingDirect, initiatingMultipartUpload, completingMultipartUpload
    std::optional<std::string> contentStoreUploadId;  // uploadingParts .. completingUpload (optional there)
    // Copies of a state share this object, which is why it is const. It is null for the other
    // kinds.
    std::shared_ptr<const FileUploaderState> inner;   // paused: resume state; failed: recovery state

    static FileUploaderState uploadingDirect(std::string f, std::string u);
    static FileUploaderState resettingUpload(std::string f);
    static FileUploaderState initiatingMultipartUpload(std::string f, std::string u);
    static FileUploaderState uploadingParts(std::string f, std::string c);
    static FileUploaderState requestingUrlToCompleteMultipartUpload(std::string f, std::string c);
    static FileUploaderState completingMultipartUpload(std::string f, std::string c, std::string u);
    static FileUploaderState completingUpload(std::string f, std::optional<std::string> c);
    static FileUploaderState paused(FileUploaderState resumeState);
    static FileUploaderState failed(FileUploaderState recoveryState);
    static FileUploaderState initial();
    static FileUploaderState initiatingUpload();
    static FileUploaderState uploaded();
    static FileUploaderState cancelled();
    static FileUploaderState waiting();

    // Goes by the kind, not by the string: false for paused and failed, even when the state inside
    // has an identifier.
    bool hasFileIdentifier() const;
    std::string name() const;
    std::string description() const;  // URLs without their query
    bool operator==(const FileUploaderState& other) const;

    QJsonObject encode() const;
    // Gives std::nullopt, with the reason in error, for an unknown name or a missing or mistyped
    // value.
    static std::optional<FileUploaderState> decode(const QJsonObject& object, std::string* error);
};

// The file uploader's names, in one place.
inline constexpr auto kFileUploaderNames =
    brv::dispatch::machine::names<FileUploaderState::Kind, 14, FileUploaderEvent::Kind, 13>(
        "FileUploader.State",
        {{FileUploaderState::Kind::uploadingDirect, "uploadingDirect"},
         {FileUploaderState::Kind::resettingUpload, "resettingUpload"},
         {FileUploaderState::Kind::initiatingMultipartUpload, "initiatingMultipartUpload"},
         {FileUploaderState::Kind::uploadingParts, "uploadingParts"},
         {FileUploaderState::Kind::requestingUrlToCompleteMultipartUpload, "requestingUrlToCompleteMultipartUpload"},
         {FileUploaderState::Kind::completingMultipartUpload, "completingMultipartUpload"},
         {FileUploaderState::Kind::completingUpload, "completingUpload"},
         {FileUploaderState::Kind::paused, "paused"},
         {FileUploaderState::Kind::failed, "failed"},
         {FileUploaderState::Kind::initial, "initial"},
         {FileUploaderState::Kind::initiatingUpload, "initiatingUpload"},
         {FileUploaderState::Kind::uploaded, "uploaded"},
         {FileUploaderState::Kind::cancelled, "cancelled"},
         {FileUploaderState::Kind::waiting, "waiting"}},
        {{FileUploaderEvent::Kind::initiatedUpload, "initiatedUpload"},
         {FileUploaderEvent::Kind::initiatedMultipartUpload, "initiatedMultipartUpload"},
         {FileUploaderEvent::Kind::receivedUrlToCompleteMultipartUpload, "receivedUrlToCompleteMultipartUpload"},
         {FileUploaderEvent::Kind::error, "error"},
         {FileUploaderEvent::Kind::upload, "upload"},
         {FileUploaderEvent::Kind::completedResettingUpload, "completedResettingUpload"},
         {FileUploaderEvent::Kind::uploadedDirect, "uploadedDirect"},
         {FileUploaderEvent::Kind::uploadedParts, "uploadedParts"},
         {FileUploaderEvent::Kind::completedMultipartUpload, "completedMultipartUpload"},
         {FileUploaderEvent::Kind::completedUpload, "completedUpload"},
         {FileUploaderEvent::Kind::cancel, "cancel"},
         {FileUploaderEvent::Kind::pause, "pause"},
         {FileUploaderEvent::Kind::reset, "reset"}});

}  // namespace brivarod
