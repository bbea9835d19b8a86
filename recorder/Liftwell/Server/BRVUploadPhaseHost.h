#pragma once

// What a file upload operation lends the parts that run one phase of a file
// for it (sending its chunks, closing it): its calls and notices, the turns of
// its owner queue in which replies are handled, and the pauses of the run of
// attempts under way. A phase ends by telling the operation what follows.

#include <functional>
#include <string>

#include "base/Error.h"
#include "recorder/Liftwell/Server/BRVFileUploadEvent.h"

namespace liftwell {

class BRVUploadCalls;
class BRVUploadNotices;

class BRVUploadPhaseHost {
public:
    using Step = std::function<void()>;
    // Runs a step as one event of the operation, unless its run has ended.
    using Turn = std::function<void(const Step& step)>;

    virtual Turn turn(BRVFileUploadEvent event) = 0;
    virtual BRVUploadCalls& calls() = 0;
    virtual BRVUploadNotices& notices() = 0;

    // Starts a named run of attempts at one server call.
    virtual void beginAttempts(const char* name, unsigned maxRetries) = 0;
    // After a failed attempt: `again` once the pause is over, or `giveUp`
    // when every repeat has been made.
    virtual void retryOrElse(Step again, Step giveUp) = 0;
    // `then` after `seconds` on the operation's clock.
    virtual void pauseThen(double seconds, Step then) = 0;

    // Every byte of the file is on the server: its checksum comes next.
    virtual void fileSent() = 0;
    // The server holds the file closed: the next file comes.
    virtual void fileClosed() = 0;
    // The server wants the whole file again; restarted() has gone out.
    virtual void fileNotUploaded(const brv::Error& error) = 0;
    // The run ends; the phase has sent its failure notice.
    virtual void endRun() = 0;

protected:
    ~BRVUploadPhaseHost() = default;
};

}  // namespace liftwell
