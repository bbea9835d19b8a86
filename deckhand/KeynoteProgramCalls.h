#pragma once

// Calls to the presentation program wait for its answer for as long as their
// time-out, so they run on the scripting pool and their results come back in
// a later turn of the main queue; without a pool they run on the main queue,
// each in a turn of its own (tests that drive everything from the one clock).
// A copy may be used from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"
#include "dispatch/Dispatch.h"
#include "dispatch/WorkerPool.h"
#include "scripting/Scripting.h"

namespace keynote {

inline constexpr double KeynoteCaptureServiceImageCompressionFactor = 0.8;

// What one poll of the watched copy found.
struct ProgramPoll {
    // False: the scripting object finds no program (yet); it is made anew.
    bool running = false;
    // None when the program could not say; the poll then changes nothing.
    std::optional<bool> showRunning;
    // While a show runs: whether the program still answered when asked for
    // its front document, and that document (none when it listed none).
    bool documentAnswered = false;
    std::optional<std::string> documentId;
    std::optional<std::string> documentFile;
    std::optional<int64_t> slideNumber;
};

class KeynoteProgramCalls {
public:
    KeynoteProgramCalls(brv::dispatch::WorkerPool* pool, brv::dispatch::Queue& mainQueue)
        : pool_(pool), mainQueue_(&mainQueue) {}

    // Runs `work` where calls to the program run, then `reply` with its result
    // on the main queue.
    template <class Work, class Reply>
    void call(Work work, Reply reply) const {
        if (pool_)
            brv::dispatch::postWithReply(*pool_, std::move(work), *mainQueue_, std::move(reply));
        else
            brv::dispatch::postWithReply(*mainQueue_, std::move(work), *mainQueue_, std::move(reply));
    }
    // A call whose answer nobody waits for.
    void tell(brv::dispatch::Task task) const;

    // Where calls to the program run: the poll of the watched copy, whose
    // process is `pid` (its windows tell a show when it lacks the property).
    static ProgramPoll poll(brv::scripting::Application& keynote, brv::scripting::WindowServer& windowServer,
                            int64_t pid);
    // Has the document export every slide as an image into `folder`.
    static void beginExportOfSlideImages(const std::shared_ptr<brv::scripting::Document>& document,
                                         const std::filesystem::path& folder);
    // Where calls to the program run: its scriptable windows, one block each
    // (empty without a scripting object).
    static std::optional<std::string> describeScriptableWindows(brv::scripting::Application* keynote);
    // The window server's windows of the process `pid`, one line each.
    static std::string describeProgramWindows(brv::scripting::WindowServer& windowServer, int64_t pid);
    // The scripting failure handler of every object the service makes.
    static void logScriptingFailure(const brv::Error& error);

private:
    brv::dispatch::WorkerPool* pool_;
    brv::dispatch::Queue* mainQueue_;
};

}  // namespace keynote
