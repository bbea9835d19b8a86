/*
 * Holds the questions and commands sent to the presentation program, and the texts that describe
 * its windows for the log. A poll asks in stages, whether the program runs, whether a show runs,
 * then which document and slide are in front, and stops at the first stage that leaves nothing
 * more to ask. The show question goes to the program's own property where there is one and
 * otherwise to the window server. The functions here do not switch queues themselves, apart from
 * tell(), so the caller picks where they block.
 */
#include "deckhand/KeynoteProgramCalls.h"

#include <cstdio>

#include "Groundwork/BRVLog.h"

namespace keynote {

namespace {

using groundwork::BRVLog;

// None means the program could not say, which is kept apart from false so that a failed call does
// not look like the end of a show.
std::optional<bool> askShowRunning(brv::scripting::Application& keynote, brv::scripting::WindowServer& windowServer,
                                   int64_t pid) {
    if (keynote.hasPlayingProperty() && keynote.isRunning()) {
        std::optional<bool> playing = keynote.playing();
        // The error is looked at before the answer is used: with an error the result is unknown,
        // while a missing answer without one counts as not playing.
        if (auto error = keynote.lastError()) {
            BRVLog(
                "Apple Event error occured when checking Keynote presenting state. Skipping this polling "
                "update. %s %s (%ld)",
                error->domain().c_str(), error->localizedDescription().c_str(), error->code());
            return std::nullopt;
        }
        return playing.value_or(false);
    }
    // Without the property, a window of a screen's size is the show.
    bool fullScreenWindow = false;
    // Only sizes are compared, not positions, and they must be equal: on a 1920 by 1080 screen a
    // 1920 by 1080 window counts as the show, a 1920 by 1055 one does not. One match on any screen
    // is enough.
    std::vector<brv::scripting::Size> screens = windowServer.screenSizes();
    for (const auto& window : windowServer.windowList()) {
        if (window.ownerProcessIdentifier != pid) continue;
        for (const auto& screen : screens)
            if (window.bounds.width == screen.width && window.bounds.height == screen.height) fullScreenWindow = true;
    }
    BRVLog(
        "Keynote does not have scripting property for 'playing', falling back to detecting presentation "
        "window.");
    return fullScreenWindow;
}

// Gives for example {{0, 0}, {1920, 1080}}. %g keeps six significant digits, so four numbers fit
// well within the buffer.
std::string rectText(const brv::scripting::Rect& r) {
    char text[128];
    std::snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", r.x, r.y, r.width, r.height);
    return text;
}

}  // namespace

// The task is queued in both cases and does not run inside this call.
void KeynoteProgramCalls::tell(brv::dispatch::Task task) const {
    if (pool_)
        pool_->async(std::move(task));
    else
        mainQueue_->async(std::move(task));
}

ProgramPoll KeynoteProgramCalls::poll(brv::scripting::Application& keynote, brv::scripting::WindowServer& windowServer,
                                      int64_t pid) {
    ProgramPoll poll;
    poll.running = keynote.isRunning();
    if (!poll.running) return poll;
    poll.showRunning = askShowRunning(keynote, windowServer, pid);
    // An unknown show state ends the poll just as a stopped show does, but showRunning still tells
    // the two apart. The program is checked again because it may have quit since the first
    // question.
    if (!poll.showRunning.value_or(false) || !keynote.isRunning()) return poll;
    // From here an empty result means that no document was listed; after an early return the flag
    // stays false.
    poll.documentAnswered = true;
    auto documents = keynote.documents();
    if (documents && !documents->empty()) {
        const auto& front = documents->front();
        poll.documentId = front->id();
        poll.documentFile = front->file();
        poll.slideNumber = front->currentSlideNumber();
    }
    return poll;
}

void KeynoteProgramCalls::beginExportOfSlideImages(const std::shared_ptr<brv::scripting::Document>& document,
                                                   const std::filesystem::path& folder) {
    BRVLog("Starting export of slide images...");
    // Without a document nothing is exported, and the caller gets no sign of it.
    if (!document) return;
    brv::scripting::SlideImageExport settings;
    settings.imageFormat = brv::scripting::SlideImageExport::ImageFormat::Jpeg;
    settings.compressionFactor = KeynoteCaptureServiceImageCompressionFactor;
    document->exportSlideImages(folder.string(), settings);
}

// Without a scripting object, or when the window list is none, the result is an empty text and not
// none.
std::optional<std::string> KeynoteProgramCalls::describeScriptableWindows(brv::scripting::Application* keynote) {
    std::string text;
    if (!keynote) return text;
    for (const auto& window : keynote->windows().value_or(std::vector<brv::scripting::ScriptableWindow>{})) {
        // snprintf cuts a block at 511 characters, so a very long window name costs the fields
        // after it. The casts match %lld whatever the width of the integer types.
        char line[512];
        std::snprintf(line, sizeof line, "Window Name: %s\nBounds:%s\nIndex:%lld\nID:%lld\n\n", window.name.c_str(),
                      rectText(window.bounds).c_str(), static_cast<long long>(window.index),
                      static_cast<long long>(window.id));
        text += line;
    }
    return text;
}

// Built as a string and not in a fixed buffer, so long names stay whole. No window of the process
// gives an empty text.
std::string KeynoteProgramCalls::describeProgramWindows(brv::scripting::WindowServer& windowServer, int64_t pid) {
    std::string text;
    for (const auto& window : windowServer.windowList()) {
        if (window.ownerProcessIdentifier != pid) continue;
        text += "{ number = " + std::to_string(window.windowNumber) +
                "; owner = " + std::to_string(window.ownerProcessIdentifier) + "; name = \"" + window.name +
                "\"; bounds = " + rectText(window.bounds) + " }\n";
    }
    return text;
}

// A time-out gets its own short line, without the error's message.
void KeynoteProgramCalls::logScriptingFailure(const brv::Error& error) {
    if (error.code() == brv::scripting::kReplyTimedOutCode)
        BRVLog("<!> Got an AppleEvent timeout");
    else
        BRVLog("<!> Sending Apple Event to Keynote failed. Error:\n%s", error.message().c_str());
}

}  // namespace keynote
