#include "brivarod/FileUploaderReactions.h"

namespace brivarod {

using Kind = FileUploaderState::Kind;
using EventKind = FileUploaderEvent::Kind;

// The owner's commands and the guards on errors come first: they act alike
// in (nearly) every state. What is left goes to the handler of the state the
// event finds; an event no state takes is a paused file's to ignore, an error
// to handle, or a fault.
void FileUploaderReactions::handle(const Event& event) {
    const State current = actions_.uploadState();
    if (handleCommand(event, current) || handleInState(event, current)) return;
    if (current.kind == Kind::paused) {
        ignore(event, current);
        return;
    }
    if (event.kind == EventKind::error && event.error) {
        actions_.handleError(*event.error);
        return;
    }
    actions_.uploadLog().log(LogType::Fault, "Unhandled event '%s' when in state '%s'", event.description().c_str(),
                             current.description().c_str());
}

void FileUploaderReactions::ignore(const Event& event, const State& current) const {
    actions_.uploadLog().log(LogType::Default, "Ignoring event '%s' when in state '%s'", event.description().c_str(),
                             current.description().c_str());
}

void FileUploaderReactions::ignoreWithFile(const Event& event, const State& current) const {
    actions_.uploadLog().log(LogType::Default, "[File Uploader, file: %s] Ignoring event '%s' when in state '%s'",
                             actions_.filePath().c_str(), event.description().c_str(), current.description().c_str());
}

bool FileUploaderReactions::handleCommand(const Event& event, const State& current) {
    switch (event.kind) {
    case EventKind::cancel:
        if (current.kind == Kind::uploaded)
            ignore(event, current);
        else
            actions_.transition(State::cancelled());
        return true;
    case EventKind::pause:
        if (current.kind == Kind::paused || current.kind == Kind::uploaded)
            ignore(event, current);
        else
            actions_.transition(State::paused(current));
        return true;
    case EventKind::reset: actions_.transition(State::initial()); return true;
    case EventKind::error:
        // Uploaded is final: a late answer of a call made earlier must not
        // fail the file again nor tell the owner a second time. Likewise once
        // the owner has been told the file failed for good: a late answer of
        // another call must not start it again behind the owner's back, nor
        // report it a second time.
        if (current.kind == Kind::uploaded || (current.kind == Kind::failed && actions_.faultReported())) {
            ignoreWithFile(event, current);
            return true;
        }
        return false;
    default: return false;
    }
}

bool FileUploaderReactions::handleInState(const Event& event, const State& current) {
    switch (current.kind) {
    case Kind::initial:
    case Kind::cancelled:
    case Kind::waiting: return handleWhenIdle(event);
    case Kind::paused:
    case Kind::failed: return handleWhenStopped(event, current);
    case Kind::initiatingUpload: return handleInitiatingUpload(event, current);
    case Kind::uploadingDirect: return handleUploadingDirect(event, current);
    case Kind::uploaded:
        if (event.kind != EventKind::upload) return false;
        ignoreWithFile(event, current);
        return true;
    default: return handleAtServer(event, current);
    }
}

bool FileUploaderReactions::handleWhenIdle(const Event& event) {
    if (event.kind != EventKind::upload) return false;
    actions_.takeSlotOrWait();
    return true;
}

bool FileUploaderReactions::handleWhenStopped(const Event& event, const State& current) {
    if (event.kind != EventKind::upload) return false;
    actions_.resume(*current.inner);
    return true;
}

bool FileUploaderReactions::handleInitiatingUpload(const Event& event, const State& current) {
    if (event.kind == EventKind::upload) {
        actions_.transition(current);
        return true;
    }
    if (event.kind != EventKind::initiatedUpload || !event.uploadMethod) return false;
    if (const auto* d = std::get_if<DirectUpload>(&*event.uploadMethod))
        actions_.transition(State::uploadingDirect(d->fileIdentifier, d->signedUrl));
    else if (const auto* m = std::get_if<MultipartUpload>(&*event.uploadMethod))
        actions_.transition(State::initiatingMultipartUpload(m->fileIdentifier, m->signedUrl));
    else if (const auto* r = std::get_if<ResumeMultipartUpload>(&*event.uploadMethod))
        actions_.transition(State::uploadingParts(r->fileIdentifier, r->contentStoreUploadId));
    return true;
}

bool FileUploaderReactions::handleUploadingDirect(const Event& event, const State& current) {
    if (event.kind == EventKind::uploadedDirect) {
        actions_.transition(State::completingUpload(current.fileIdentifier, std::nullopt));
        return true;
    }
    if (event.kind != EventKind::upload) return false;
    if (actions_.hasDataTask()) {
        ignoreWithFile(event, current);
        return true;
    }
    // Restored from the state file: no PUT is running, so start one, but only
    // inside a slot like every other transfer.
    switch (actions_.takeSlot()) {
    case Slot::granted: actions_.transition(current); break;
    case Slot::waiting: actions_.transition(State::waiting()); break;
    case Slot::noContext: break;
    }
    return true;
}

// The states that wait for an answer of the server or the storage. Asked to
// upload again, each sends its call again.
bool FileUploaderReactions::handleAtServer(const Event& event, const State& current) {
    if (event.kind == EventKind::upload) {
        // A restored uploader has no context until its owner binds one: its
        // call cannot go out, and takeSlot() tells the owner so.
        if (!actions_.hasUploadContext()) {
            actions_.takeSlot();
            return true;
        }
        actions_.transition(current);
        return true;
    }
    const std::string& f = current.fileIdentifier;
    const std::string c = current.contentStoreUploadId.value_or("");
    switch (current.kind) {
    case Kind::resettingUpload:
        if (event.kind != EventKind::completedResettingUpload) return false;
        actions_.takeSlotOrWait();
        return true;
    case Kind::initiatingMultipartUpload:
        if (event.kind != EventKind::initiatedMultipartUpload) return false;
        actions_.transition(State::uploadingParts(event.fileIdentifier, event.text));
        return true;
    case Kind::uploadingParts:
        if (event.kind != EventKind::uploadedParts) return false;
        actions_.transition(State::requestingUrlToCompleteMultipartUpload(f, c));
        return true;
    case Kind::requestingUrlToCompleteMultipartUpload:
        if (event.kind == EventKind::uploadedParts) {
            ignore(event, current);
            return true;
        }
        if (event.kind != EventKind::receivedUrlToCompleteMultipartUpload) return false;
        actions_.transition(State::completingMultipartUpload(f, c, event.text));
        return true;
    case Kind::completingMultipartUpload:
        if (event.kind != EventKind::completedMultipartUpload) return false;
        actions_.transition(State::completingUpload(f, current.contentStoreUploadId));
        return true;
    case Kind::completingUpload:
        if (event.kind != EventKind::completedUpload) return false;
        actions_.transition(State::uploaded());
        return true;
    default: return false;
    }
}

}  // namespace brivarod
