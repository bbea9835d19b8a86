#include "brivarod/DaemonStateSaver.h"

#include <utility>

#include "brivarod/Config.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/StateFiles.h"
#include "dispatch/Dispatch.h"

namespace brivarod {

namespace {

// A state file that could not be written (a full disk, a read-only folder) is
// written again after this long, also when nothing changes in between.
constexpr brv::Clock::Seconds kSaveRetrySeconds{30};

}  // namespace

std::shared_ptr<DaemonStateSaver> DaemonStateSaver::make(brv::Clock& clock, WriteFile writeFile, Encode encode) {
    auto saver =
        std::shared_ptr<DaemonStateSaver>(new DaemonStateSaver(clock, std::move(writeFile), std::move(encode)));
    std::weak_ptr<DaemonStateSaver> weak = saver;
    saver->writer_->setResultHandler([weak](const std::string& path, const std::optional<brv::Error>& error) {
        brv::dispatch::mainQueue().async([weak, path, error] {
            if (auto self = weak.lock()) self->fileWritten(path, error);
        });
    });
    return saver;
}

DaemonStateSaver::DaemonStateSaver(brv::Clock& clock, WriteFile writeFile, Encode encode)
    : clock_(clock),
      encode_(std::move(encode)),
      writer_(writeFile ? std::make_unique<StateWriter>(std::move(writeFile)) : std::make_unique<StateWriter>()) {}

// The writer's destructor writes what is still pending.
DaemonStateSaver::~DaemonStateSaver() = default;

std::shared_ptr<PersistenceCoordinator> DaemonStateSaver::persistenceCoordinator() {
    if (!persistenceCoordinator_) {
        std::weak_ptr<DaemonStateSaver> weak = weak_from_this();
        persistenceCoordinator_ = std::make_shared<PersistenceCoordinator>(
            [weak] {
                if (auto self = weak.lock()) self->save();
            },
            clock_);
    }
    return persistenceCoordinator_;
}

void DaemonStateSaver::markForSaving() { persistenceCoordinator()->save(); }

void DaemonStateSaver::save() {
    // Encoded here, where the lists change (only the uploaders that counted a
    // change since the last save are encoded again); written on the writer's
    // thread so that fsync never holds up the event loop.
    //
    // The log uploads go to disk first. A recording that finished in this turn
    // has its log uploader made in the same turn; were "state.json" written
    // first, a kill between the two files would leave the recording uploaded
    // with no log upload to resume, and its logs would never go up. This way
    // round the kill leaves the recording still uploading beside its log
    // uploader: it finishes again after the restart and, finding the log
    // upload under way, starts no second one.
    Contents contents = encode_(encoder_);
    writer_->write(Config::archivedLogUploadStateURL(), std::move(contents.logUploads));
    writer_->write(Config::archivedRecordingUploadStateURL(), std::move(contents.recordingUploads));
}

bool DaemonStateSaver::saveAndWait(brv::Error* error) {
    // The same order as save, for the same reason.
    Contents contents = encode_(encoder_);
    writer_->writeAndWait(Config::archivedLogUploadStateURL(), std::move(contents.logUploads), nullptr);
    return writer_->writeAndWait(Config::archivedRecordingUploadStateURL(), std::move(contents.recordingUploads),
                                 error);
}

void DaemonStateSaver::flush() {
    if (persistenceCoordinator_) persistenceCoordinator_->flushNow();
    writer_->flush();
}

void DaemonStateSaver::fileWritten(const std::string& path, const std::optional<brv::Error>& error) {
    if (!error) {
        saveErrors_.erase(path);
        return;
    }
    saveErrors_[path] = "Could not save daemon state to file: " + path + ", error: " + error->message();
    // Until it is on disk, what changed since the last good save would be
    // lost with the process, however quiet the uploads are meanwhile.
    if (retryPending_) return;
    retryPending_ = true;
    std::weak_ptr<DaemonStateSaver> weak = weak_from_this();
    brv::dispatch::asyncAfter(clock_, kSaveRetrySeconds, brv::dispatch::mainQueue(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->retryPending_ = false;
        if (!self->saveErrors_.empty()) self->markForSaving();
    });
}

}  // namespace brivarod
