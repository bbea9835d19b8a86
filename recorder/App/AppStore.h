#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/Error.h"
#include "recorder/App/AlertPresenter.h"

namespace brv {
class Clock;
class Timer;
}  // namespace brv

namespace recorder {
class RecordingLibraryEnvironment;
class RecordingStore;
}  // namespace recorder

namespace brivaro::app {

class AppFolders;

// The application's one store of recordings, and what the user is told when
// it cannot be read or a save fails. Main queue only.
//
// A store file that cannot be opened (not a store, or one a newer version
// wrote) is never migrated, overwritten or removed: the application works on
// a store in memory, and one second after opening tells the user with
// "Unable to upgrade Brivaro", whose Exit quits. Every failed save, whoever
// asked for it, offers Quit or Try Again, one alert at a time.
class AppStore {
public:
    // Opens the store file of `folders`, making its folder when missing.
    // `terminate` asks the application to quit (the normal termination).
    AppStore(AppFolders& folders, recorder::RecordingLibraryEnvironment& environment, AlertPresenter& alerts,
             brv::Clock& clock, std::function<void()> terminate);
    ~AppStore();
    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    // The file's store, or the one in memory after a failed open.
    recorder::RecordingStore& store();
    // False when the file could not be opened and the store is in memory.
    bool openedFile() const { return openedFile_; }

    // Saves on the main queue; called from anywhere else it stops the program
    // before touching the store. A failure is logged, and the user chooses
    // between Quit and Try Again.
    void saveManagedObjects();
    // The save of the termination steps, which tell the user themselves: its
    // failure shows no Quit / Try Again alert.
    bool saveForTermination(brv::Error* error);

    // The alerts, as the user reads them.
    static AppAlert migrationErrorAlert();
    static AppAlert saveErrorAlert();

private:
    void openStore(recorder::RecordingLibraryEnvironment& environment);
    void presentMigrationError();
    void saveFailed();

    AppFolders& folders_;
    AlertPresenter& alerts_;
    brv::Clock& clock_;
    std::function<void()> terminate_;
    std::unique_ptr<recorder::RecordingStore> store_;
    bool openedFile_ = false;
    std::unique_ptr<brv::Timer> migrationErrorTimer_;
    bool saveAlertShown_ = false;
    // Failures of termination saves whose notice has not come back yet.
    std::size_t failuresToLetPass_ = 0;
    // Answers and notices come later, in tasks of their own; they do nothing
    // once this object is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace brivaro::app
