#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace groundwork {

// Drains a child process's standard output and standard error pipes
// completely, so that a chatty child never blocks on a full pipe, and hands
// both back as byte strings. One handler per child, used once.
class BRVPipeOutputHandler {
public:
    // What is kept of each stream; the rest is read and dropped (and logged).
    static constexpr size_t kMaxBytesPerStream = 64 * 1024 * 1024;

    // The read ends of the two pipes. The handler borrows them: the caller
    // closes them after readUntilCompletion(). A negative descriptor is an
    // empty stream.
    BRVPipeOutputHandler(int outPipe, int errorPipe);

    // Blocks until both pipes are at end of file (normally when the child has
    // exited), however long that takes.
    void readUntilCompletion();

    // Everything read from each pipe; nothing before readUntilCompletion()
    // has returned. Safe to call from any thread.
    std::optional<std::string> outData() const;
    std::optional<std::string> errorData() const;

    int outPipe() const { return outPipe_; }
    int errorPipe() const { return errorPipe_; }

private:
    const int outPipe_;
    const int errorPipe_;
    mutable std::mutex mutex_;
    std::optional<std::string> outData_;
    std::optional<std::string> errorData_;
};

}  // namespace groundwork
