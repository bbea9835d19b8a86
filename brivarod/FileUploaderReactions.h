#pragma once

// What each event does to a file uploader in the state it finds: the owner's
// commands and the guards on late errors first, then each state's own
// answers. It decides; the uploader acts (moves to a state, takes a slot,
// handles an error). The one place to read the machine's transitions.
//
// Main queue only, like the file uploader it decides for.

#include <string>

#include "brivarod/FileUploaderEvent.h"
#include "brivarod/FileUploaderState.h"
#include "brivarod/Logger.h"
#include "brivarod/UploadErrors.h"

namespace brivarod {

class FileUploaderReactions {
public:
    // Granted, waiting, or none to be had because no upload context is bound
    // (which is logged; the caller must not go on to upload).
    enum class Slot { granted, waiting, noContext };

    // What the uploader does when told.
    class Actions {
    public:
        virtual const FileUploaderState& uploadState() const = 0;
        virtual void transition(FileUploaderState to) = 0;
        virtual void resume(const FileUploaderState& state) = 0;
        virtual Slot takeSlot() = 0;
        virtual void takeSlotOrWait() = 0;
        virtual void handleError(const UploadError& error) = 0;
        // A PUT of the whole file is running.
        virtual bool hasDataTask() const = 0;
        // False for a restored uploader until its owner binds a context.
        virtual bool hasUploadContext() const = 0;
        // The owner has been told the file failed for good.
        virtual bool faultReported() const = 0;
        virtual Logger uploadLog() const = 0;
        virtual const std::string& filePath() const = 0;

    protected:
        ~Actions() = default;
    };

    explicit FileUploaderReactions(Actions& actions) : actions_(actions) {}

    void handle(const FileUploaderEvent& event);

private:
    using State = FileUploaderState;
    using Event = FileUploaderEvent;

    // Each true when it took the event.
    bool handleCommand(const Event& event, const State& current);
    bool handleInState(const Event& event, const State& current);
    bool handleWhenIdle(const Event& event);                           // initial, cancelled, waiting
    bool handleWhenStopped(const Event& event, const State& current);  // paused, failed
    bool handleInitiatingUpload(const Event& event, const State& current);
    bool handleUploadingDirect(const Event& event, const State& current);
    bool handleAtServer(const Event& event, const State& current);  // the other states with a call out
    void ignore(const Event& event, const State& current) const;
    void ignoreWithFile(const Event& event, const State& current) const;

    Actions& actions_;
};

}  // namespace brivarod
