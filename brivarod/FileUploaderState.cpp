/*
 * Builds, compares, prints, saves and restores the states of a file upload. shapeOf() says which
 * payload members a kind uses, and description(), encode() and readLeafState() follow it, so the
 * text and the saved form stay in step. Paused and failed wrap another state in inner, and
 * printing, comparing and encoding recurse into it. Saving and restoring is not a plain round
 * trip: a kind that needs a signed address comes back as an earlier step that can obtain a new
 * one.
 */
#include "brivarod/FileUploaderState.h"

#include <QJsonValue>
#include <QString>

#include "brivarod/Extensions/JsonReading.h"
#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/SavedStates.h"

namespace brivarod {

using Kind = FileUploaderState::Kind;
using State = FileUploaderState;

namespace {

constexpr const auto& kNames = kFileUploaderNames;

// Which payload keys each case carries, in the saved form and in the text form.
struct Shape {
    bool fileIdentifier = false;
    bool contentStoreUploadId = false;
    // Set in place of contentStoreUploadId, not along with it: the id may then be absent and is
    // saved as null.
    bool optionalContentStoreUploadId = false;
    bool signedUrl = false;
};

// The braces follow the order of Shape's fields: {true, true, false, true} means a file
// identifier, a required upload id and a signed address. Kinds that reach the default have no
// payload of their own, so a new kind with one must get a case here, or its payload is left out of
// the saved form and the text.
Shape shapeOf(Kind kind) {
    switch (kind) {
    case Kind::uploadingDirect:
    case Kind::initiatingMultipartUpload: return {true, false, false, true};
    case Kind::resettingUpload: return {true, false, false, false};
    case Kind::uploadingParts:
    case Kind::requestingUrlToCompleteMultipartUpload: return {true, true, false, false};
    case Kind::completingMultipartUpload: return {true, true, false, true};
    // Reached after a direct upload, which has no upload id, and after a multipart one, which has;
    // hence the optional flag.
    case Kind::completingUpload: return {true, false, true, false};
    default: return {};
    }
}

// Does not check the arguments against shapeOf(); the factories below must pass what their kind
// needs. The upload id comes before the address, so a kind with an address but no id passes
// std::nullopt in between.
FileUploaderState payloadState(Kind kind, std::string f, std::optional<std::string> c = std::nullopt,
                               std::optional<std::string> u = std::nullopt) {
    FileUploaderState state;
    state.kind = kind;
    state.fileIdentifier = std::move(f);
    state.contentStoreUploadId = std::move(c);
    state.signedUrl = std::move(u);
    return state;
}

FileUploaderState plainState(Kind kind) {
    FileUploaderState state;
    state.kind = kind;
    return state;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---------------------------------------------------------------------------
// State

FileUploaderState FileUploaderState::uploadingDirect(std::string f, std::string u) {
    return payloadState(Kind::uploadingDirect, std::move(f), std::nullopt, std::move(u));
}
FileUploaderState FileUploaderState::resettingUpload(std::string f) {
    return payloadState(Kind::resettingUpload, std::move(f));
}
FileUploaderState FileUploaderState::initiatingMultipartUpload(std::string f, std::string u) {
    return payloadState(Kind::initiatingMultipartUpload, std::move(f), std::nullopt, std::move(u));
}
FileUploaderState FileUploaderState::uploadingParts(std::string f, std::string c) {
    return payloadState(Kind::uploadingParts, std::move(f), std::move(c));
}
FileUploaderState FileUploaderState::requestingUrlToCompleteMultipartUpload(std::string f, std::string c) {
    return payloadState(Kind::requestingUrlToCompleteMultipartUpload, std::move(f), std::move(c));
}
FileUploaderState FileUploaderState::completingMultipartUpload(std::string f, std::string c, std::string u) {
    return payloadState(Kind::completingMultipartUpload, std::move(f), std::move(c), std::move(u));
}
FileUploaderState FileUploaderState::completingUpload(std::string f, std::optional<std::string> c) {
    return payloadState(Kind::completingUpload, std::move(f), std::move(c));
}
// The whole current state is kept, so an upload event can resume from it. Pausing a failed file
// nests twice, as paused(failed(...)). FileUploaderReactions dereferences inner for paused and
// failed without a check, so states of these two kinds should be made by their factories, which
// set it.
FileUploaderState FileUploaderState::paused(State resumeState) {
    State state = plainState(Kind::paused);
    state.inner = std::make_shared<const State>(std::move(resumeState));
    return state;
}
FileUploaderState FileUploaderState::failed(State recoveryState) {
    State state = plainState(Kind::failed);
    state.inner = std::make_shared<const State>(std::move(recoveryState));
    return state;
}
FileUploaderState FileUploaderState::initial() { return plainState(Kind::initial); }
FileUploaderState FileUploaderState::initiatingUpload() { return plainState(Kind::initiatingUpload); }
FileUploaderState FileUploaderState::uploaded() { return plainState(Kind::uploaded); }
FileUploaderState FileUploaderState::cancelled() { return plainState(Kind::cancelled); }
FileUploaderState FileUploaderState::waiting() { return plainState(Kind::waiting); }

bool FileUploaderState::hasFileIdentifier() const { return shapeOf(kind).fileIdentifier; }

std::string FileUploaderState::name() const { return kNames.name(kind); }

// For example, paused around uploadingParts("f1", "c1") gives "paused(resumeState:
// uploadingParts(fileIdentifier: f1, contentStoreUploadId: c1))".
std::string FileUploaderState::description() const {
    std::string text = name();
    if (kind == Kind::paused || kind == Kind::failed) {
        text += kind == Kind::paused ? "(resumeState: " : "(recoveryState: ";
        text += inner ? inner->description() : std::string("none");
        return text + ")";
    }
    const Shape shape = shapeOf(kind);
    if (!shape.fileIdentifier) return text;
    text += "(fileIdentifier: " + fileIdentifier;
    // Completing a direct upload prints "contentStoreUploadId: none" here.
    if (shape.contentStoreUploadId || shape.optionalContentStoreUploadId)
        text += ", contentStoreUploadId: " + contentStoreUploadId.value_or("none");
    if (shape.signedUrl) text += ", signedUrl: " + urlWithoutQuery(signedUrl.value_or(""));
    return text + ")";
}

bool FileUploaderState::operator==(const State& other) const {
    // Signed addresses count too: two uploadingDirect states for one file with different addresses
    // are unequal.
    if (kind != other.kind || fileIdentifier != other.fileIdentifier || signedUrl != other.signedUrl ||
        contentStoreUploadId != other.contentStoreUploadId)
        return false;
    // With a null on either side, the states are equal only if both are null; past this line both
    // pointers can be followed.
    if (!inner || !other.inner) return !inner && !other.inner;
    return *inner == *other.inner;
}

QJsonObject FileUploaderState::encode() const {
    QJsonObject object;
    // The name is what readLeafState() and stateReader() go by, so renaming a state in the table
    // makes files saved under the old name unreadable.
    object.insert("name", q(name()));
    if (kind == Kind::paused && inner) object.insert("resumeState", inner->encode());
    if (kind == Kind::failed && inner) object.insert("recoveryState", inner->encode());
    const Shape shape = shapeOf(kind);
    if (shape.fileIdentifier) object.insert("fileIdentifier", q(fileIdentifier));
    // A required id that is absent is written as an empty string, because readString() has to find
    // the key again on restore.
    if (shape.contentStoreUploadId) object.insert("contentStoreUploadId", q(contentStoreUploadId.value_or("")));
    if (shape.optionalContentStoreUploadId)
        object.insert("contentStoreUploadId",
                      contentStoreUploadId ? QJsonValue(q(*contentStoreUploadId)) : QJsonValue(QJsonValue::Null));
    // A signed address is a short-lived secret: it stays in memory only.
    return object;
}

namespace {

// What a restored uploader does in place of a step whose signed address was
// not kept: a direct PUT or the start of a multipart upload begins again
// with a reset, whose new start brings a new address; a completion asks for
// its address again.
FileUploaderState withoutSignedUrl(FileUploaderState state) {
    // The upload id is carried over, so the multipart upload goes on from its last steps:
    // completingMultipartUpload("f1", "c1", address) becomes
    // requestingUrlToCompleteMultipartUpload("f1", "c1").
    if (state.kind == Kind::completingMultipartUpload)
        return FileUploaderState::requestingUrlToCompleteMultipartUpload(std::move(state.fileIdentifier),
                                                                         state.contentStoreUploadId.value_or(""));
    // Left for uploadingDirect and initiatingMultipartUpload, the other two kinds whose shape has
    // a signed address. Other kinds must not be passed in, as they would be turned into a reset as
    // well.
    return FileUploaderState::resettingUpload(std::move(state.fileIdentifier));
}

// A leaf case: every case but paused and failed.
std::optional<FileUploaderState> readLeafState(const std::string& name, const QJsonObject& object, std::string* error) {
    // The table also knows paused and failed, which would come out of this function without their
    // inner state; stateReader() tells them apart by name.
    const auto kind = kNames.stateNamed(name);
    if (!kind) {
        if (error) *error = machine::invalidCaseText(name, kNames.stateType);
        return std::nullopt;
    }
    FileUploaderState state = plainState(*kind);
    const Shape shape = shapeOf(*kind);
    // A missing payload value fails the read instead of giving a half-filled state, whose next
    // call would go out without its identifier.
    if (shape.fileIdentifier) {
        auto f = readString(object, "fileIdentifier", error);
        if (!f) return std::nullopt;
        state.fileIdentifier = std::move(*f);
    }
    if (shape.contentStoreUploadId) {
        auto c = readString(object, "contentStoreUploadId", error);
        if (!c) return std::nullopt;
        state.contentStoreUploadId = std::move(*c);
    }
    if (shape.optionalContentStoreUploadId) {
        // Written as null when there is none; a missing key reads the same.
        const QJsonValue value = object.value("contentStoreUploadId");
        // A string is the id, and null or no key leaves it empty; anything else, such as a number,
        // fails the read.
        if (value.isString()) {
            state.contentStoreUploadId = value.toString().toStdString();
        } else if (!value.isNull() && !value.isUndefined()) {
            setWrongTypeError(error, "contentStoreUploadId");
            return std::nullopt;
        }
    }
    // The step that needed a signed address goes back to the one that asks
    // for it: none is saved, and one an older version saved has long expired
    // (its "signedUrl" is not read).
    if (shape.signedUrl) return withoutSignedUrl(std::move(state));
    return state;
}

// A saved state nests only through paused (its resume state) and failed (its
// recovery state).
const SavedStateReader<FileUploaderState>& stateReader() {
    using State = FileUploaderState;
    // Built on the first call and shared by later ones; as a static it outlives the reference
    // returned.
    static const SavedStateReader<State> reader = savedStateReader<State>(
        kNames.stateType,
        [](const std::string& name) -> const char* {
            // Gives the key that holds the nested state, or null for a leaf. The keys must match
            // those encode() writes.
            if (name == kNames.name(Kind::paused)) return "resumeState";
            if (name == kNames.name(Kind::failed)) return "recoveryState";
            return nullptr;
        },
        readLeafState,
        [](const std::string& name, State inner) {
            // Only the two names given a key above nest, so a name that is not paused is failed.
            return name == kNames.name(Kind::paused) ? State::paused(std::move(inner))
                                                     : State::failed(std::move(inner));
        });
    return reader;
}

}  // namespace

// Addresses are dropped at any depth: a file paused during uploadingDirect is read back as paused
// around resettingUpload, and resuming it begins with the reset.
std::optional<FileUploaderState> FileUploaderState::decode(const QJsonObject& object, std::string* error) {
    return machine::readNestedState(object, stateReader(), error);
}

}  // namespace brivarod
