/*
 * Turns an event into one line of text: its name, then in parentheses the URL without its query,
 * the etag or the error, when its kind carries one.
 */
#include "brivarod/PartUploaderEvent.h"

#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/PartUploaderState.h"

namespace brivarod {

namespace {
constexpr const auto& kNames = kPartUploaderNames;
}  // namespace

// MARK: - Event

std::string PartUploaderEvent::description() const {
    const std::string name = kNames.name(kind);
    switch (kind) {
    case Kind::receivedUrl: return name + "(url: " + urlWithoutQuery(text) + ")";
    case Kind::completedUpload: return name + "(etag: " + text + ")";
    // An error event without an error prints "none".
    case Kind::error: return name + "(" + (error ? describe(*error) : std::string("none")) + ")";
    case Kind::upload:
    case Kind::cancel:
    case Kind::pause: break;
    }
    return name;
}

}  // namespace brivarod
