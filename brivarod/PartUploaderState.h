#pragma once

// Where a PartUploader stands, with its URL or entity tag; kept in the state
// files, all but the URL. The machine's names (its states and events) are
// here, in one place.

#include <memory>
#include <optional>
#include <string>

#include <QJsonObject>

#include "brivarod/PartUploaderEvent.h"
#include "dispatch/StateMachine.h"

namespace brivarod {

struct PartUploaderState {
    enum class Kind { receivedUrl, uploading, uploaded, failed, paused, waiting, initial, requestingUrl, cancelled };
    Kind kind = Kind::initial;
    std::optional<std::string> signedUrl;            // receivedUrl and uploading always; waiting maybe
    std::string etag;                                // uploaded
    std::shared_ptr<const PartUploaderState> inner;  // failed: the recovery state; paused: the resume state

    static PartUploaderState receivedUrl(std::string url);
    static PartUploaderState uploading(std::string url);
    static PartUploaderState uploaded(std::string etag);
    static PartUploaderState failed(PartUploaderState recoveryState);
    static PartUploaderState paused(PartUploaderState resumeState);
    static PartUploaderState waiting(std::optional<std::string> url);
    static PartUploaderState initial();
    static PartUploaderState requestingUrl();
    static PartUploaderState cancelled();

    std::string name() const;         // the case name only
    std::string description() const;  // with payload, URLs without their query
    bool operator==(const PartUploaderState& other) const;

    QJsonObject encode() const;
    static std::optional<PartUploaderState> decode(const QJsonObject& object, std::string* error);
};

// The part uploader's names, in one place.
inline constexpr auto kPartUploaderNames =
    brv::dispatch::machine::names<PartUploaderState::Kind, 9, PartUploaderEvent::Kind, 6>(
        "PartUploader.State",
        {{PartUploaderState::Kind::receivedUrl, "receivedUrl"},
         {PartUploaderState::Kind::uploading, "uploading"},
         {PartUploaderState::Kind::uploaded, "uploaded"},
         {PartUploaderState::Kind::failed, "failed"},
         {PartUploaderState::Kind::paused, "paused"},
         {PartUploaderState::Kind::waiting, "waiting"},
         {PartUploaderState::Kind::initial, "initial"},
         {PartUploaderState::Kind::requestingUrl, "requestingUrl"},
         {PartUploaderState::Kind::cancelled, "cancelled"}},
        {{PartUploaderEvent::Kind::receivedUrl, "receivedUrl"},
         {PartUploaderEvent::Kind::completedUpload, "completedUpload"},
         {PartUploaderEvent::Kind::error, "error"},
         {PartUploaderEvent::Kind::upload, "upload"},
         {PartUploaderEvent::Kind::cancel, "cancel"},
         {PartUploaderEvent::Kind::pause, "pause"}});

}  // namespace brivarod
