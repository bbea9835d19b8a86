/*
 * Builds, prints, compares, saves and restores the state of a part uploader. Each factory fills in
 * only the fields its kind uses, and the other functions switch on the kind to pick the same
 * fields. Failed and paused states hold another state inside, so printing, comparing and encoding
 * call themselves on it. Saving and restoring is not an exact round trip: signed URLs are left
 * out, and states that depended on one come back without it.
 */
#include "brivarod/PartUploaderState.h"

#include "brivarod/Extensions/JsonReading.h"
#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/SavedStates.h"

namespace brivarod {

namespace {

using Kind = PartUploaderState::Kind;
using State = PartUploaderState;
constexpr const auto& kNames = kPartUploaderNames;

// A saved state nests only through failed (its recovery state) and paused
// (its resume state).
const SavedStateReader<PartUploaderState>& stateReader() {
    using State = PartUploaderState;
    // Built on the first call and shared by later ones. The three functions give the key of a
    // nested state, read a state without one, and wrap an inner state once it is read.
    static const SavedStateReader<State> reader = savedStateReader<State>(
        kNames.stateType,
        [](const std::string& name) -> const char* {
            if (name == "failed") return "recoveryState";
            if (name == "paused") return "resumeState";
            return nullptr;
        },
        [](const std::string& name, const QJsonObject& object, std::string* error) -> std::optional<State> {
            // No signed address is saved (one an older version saved has
            // long expired and is not read): a part that had one asks again.
            if (name == "receivedUrl" || name == "uploading") return State::initial();
            if (name == "uploaded") {
                // An uploaded state without a readable etag fails to decode instead of coming back
                // with an empty one.
                auto etag = readString(object, "etag", error);
                if (!etag) return std::nullopt;
                return State::uploaded(*etag);
            }
            // Stays waiting but without a URL, which PartUploader counts as needing a signed one.
            if (name == "waiting") return State::waiting(std::nullopt);
            if (name == "initial") return State::initial();
            if (name == "requestingUrl") return State::requestingUrl();
            if (name == "cancelled") return State::cancelled();
            if (error) *error = machine::invalidCaseText(name, kNames.stateType);
            return std::nullopt;
        },
        [](const std::string& name, State inner) {
            // Any name but "failed" becomes paused here, so a new nesting name in the first
            // function needs its own branch too.
            return name == "failed" ? State::failed(std::move(inner)) : State::paused(std::move(inner));
        });
    return reader;
}

}  // namespace

// MARK: - State

PartUploaderState PartUploaderState::receivedUrl(std::string url) {
    State state;
    state.kind = Kind::receivedUrl;
    state.signedUrl = std::move(url);
    return state;
}

PartUploaderState PartUploaderState::uploading(std::string url) {
    State state;
    state.kind = Kind::uploading;
    state.signedUrl = std::move(url);
    return state;
}

PartUploaderState PartUploaderState::uploaded(std::string etag) {
    State state;
    state.kind = Kind::uploaded;
    state.etag = std::move(etag);
    return state;
}

PartUploaderState PartUploaderState::failed(State recoveryState) {
    State state;
    state.kind = Kind::failed;
    // A state can't contain itself by value, hence the pointer. Copies of the state share the
    // inner one, which is safe to do because it is const.
    state.inner = std::make_shared<const State>(std::move(recoveryState));
    return state;
}

PartUploaderState PartUploaderState::paused(State resumeState) {
    State state;
    state.kind = Kind::paused;
    state.inner = std::make_shared<const State>(std::move(resumeState));
    return state;
}

PartUploaderState PartUploaderState::waiting(std::optional<std::string> url) {
    State state;
    state.kind = Kind::waiting;
    state.signedUrl = std::move(url);
    return state;
}

// Relies on the default member values describing the initial state; changing those defaults
// changes this.
PartUploaderState PartUploaderState::initial() { return State{}; }

PartUploaderState PartUploaderState::requestingUrl() {
    State state;
    state.kind = Kind::requestingUrl;
    return state;
}

PartUploaderState PartUploaderState::cancelled() {
    State state;
    state.kind = Kind::cancelled;
    return state;
}

std::string PartUploaderState::name() const { return kNames.name(kind); }

std::string PartUploaderState::description() const {
    switch (kind) {
    case Kind::receivedUrl:
    // A pre-signed URL carries its signature in the query, so the query is kept out of the text.
    case Kind::uploading: return name() + "(signedUrl: " + urlWithoutQuery(signedUrl.value_or("")) + ")";
    case Kind::uploaded: return name() + "(etag: " + etag + ")";
    case Kind::failed: return name() + "(recoveryState: " + (inner ? inner->description() : std::string("none")) + ")";
    case Kind::paused: return name() + "(resumeState: " + (inner ? inner->description() : std::string("none")) + ")";
    case Kind::waiting:
        return name() + "(signedUrl: " + (signedUrl ? urlWithoutQuery(*signedUrl) : std::string("none")) + ")";
    case Kind::initial:
    case Kind::requestingUrl:
    case Kind::cancelled: break;
    }
    return name();
}

bool PartUploaderState::operator==(const State& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
    case Kind::receivedUrl:
    case Kind::uploading:
    case Kind::waiting: return signedUrl == other.signedUrl;
    case Kind::uploaded: return etag == other.etag;
    case Kind::failed:
    case Kind::paused:
        // With an inner state missing, two states are equal only if both lack it. Otherwise the
        // values are compared, not the pointers: two separately made paused(initial) states are
        // equal.
        if (!inner || !other.inner) return inner == other.inner;
        return *inner == *other.inner;
    case Kind::initial:
    case Kind::requestingUrl:
    case Kind::cancelled: break;
    }
    return true;
}

QJsonObject PartUploaderState::encode() const {
    QJsonObject object;
    object.insert(QStringLiteral("name"), QString::fromStdString(name()));
    // A signed address is a short-lived secret: it stays in memory only.
    switch (kind) {
    case Kind::uploaded: object.insert(QStringLiteral("etag"), QString::fromStdString(etag)); break;
    case Kind::failed:
        // A missing inner state is written as initial, so the key the reader looks for is always
        // there.
        object.insert(QStringLiteral("recoveryState"), inner ? inner->encode() : initial().encode());
        break;
    case Kind::paused:
        object.insert(QStringLiteral("resumeState"), inner ? inner->encode() : initial().encode());
        break;
    case Kind::receivedUrl:
    case Kind::uploading:
    case Kind::waiting:
    case Kind::initial:
    case Kind::requestingUrl:
    // Only the name is saved for these. For example, paused(uploading(url)) is written with
    // resumeState {"name": "uploading"}, which the reader turns into paused(initial).
    case Kind::cancelled: break;
    }
    return object;
}

std::optional<PartUploaderState> PartUploaderState::decode(const QJsonObject& object, std::string* error) {
    return machine::readNestedState(object, stateReader(), error);
}

}  // namespace brivarod
