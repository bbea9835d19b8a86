#pragma once

// Puts the daemon's two state files on disk: at most once per turn after a
// change (through the persistence coordinator), at once when a request must
// not be answered before its change is saved, and again later when a write
// failed. Main thread only; the files are written on the writer's thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>

#include "base/Clock.h"
#include "base/Error.h"
#include "brivarod/DaemonState.h"

namespace brivarod {

class PersistenceCoordinator;
class StateWriter;

class DaemonStateSaver : public std::enable_shared_from_this<DaemonStateSaver> {
public:
    // What goes into the files, encoded now.
    struct Contents {
        QByteArray logUploads;        // "log-uploads-state.json"
        QByteArray recordingUploads;  // "state.json"
    };
    using Encode = std::function<Contents(StateFileEncoder& encoder)>;
    using WriteFile = std::function<bool(const std::string& path, const QByteArray& bytes, brv::Error* error)>;

    // `writeFile` empty: an atomic replacement.
    static std::shared_ptr<DaemonStateSaver> make(brv::Clock& clock, WriteFile writeFile, Encode encode);
    ~DaemonStateSaver();
    DaemonStateSaver(const DaemonStateSaver&) = delete;
    DaemonStateSaver& operator=(const DaemonStateSaver&) = delete;

    std::shared_ptr<PersistenceCoordinator> persistenceCoordinator();
    // Asks for a save in this turn's scheduled one.
    void markForSaving();
    // Writes both files now, without waiting for them.
    void save();
    // Writes both files and waits for them: false, with the reason, when
    // "state.json" could not be written.
    bool saveAndWait(brv::Error* error);
    // Writes what is marked for saving and waits until the files are on disk.
    void flush();
    // Why the last write of a file failed, for each file whose last write
    // failed; shown in the status until a write succeeds.
    const std::map<std::string, std::string>& saveErrors() const { return saveErrors_; }

private:
    DaemonStateSaver(brv::Clock& clock, WriteFile writeFile, Encode encode);
    // A file's write ended (main thread): a failure is kept for the status
    // and the save is tried again later.
    void fileWritten(const std::string& path, const std::optional<brv::Error>& error);

    brv::Clock& clock_;
    Encode encode_;
    std::unique_ptr<StateWriter> writer_;
    StateFileEncoder encoder_;
    std::shared_ptr<PersistenceCoordinator> persistenceCoordinator_;
    std::map<std::string, std::string> saveErrors_;
    bool retryPending_ = false;
};

}  // namespace brivarod
