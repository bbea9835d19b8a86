// The application's store: a file it cannot read, and saves that fail, as
// the user meets them.
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "recorder/App/AppFolders.h"
#include "recorder/App/AppStore.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "tests/recorder/App/ScratchHome.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/support/FakeAlertPresenter.h"
#include "tests/support/TestFiles.h"

namespace brivaro::app {
namespace {

namespace fs = std::filesystem;

// The store file under a data home of the test's own.
class AppStoreTest : public ::testing::Test {
protected:
    // The data home has to be set before the path is asked for, since storePath is worked out once
    // here and used by the tests to reach the file directly.
    void SetUp() override {
        test::ScratchHome::set("XDG_DATA_HOME", (dir.path() / "data").string());
        storePath = folders.managedObjectDataFile();
    }

    // Each call opens the same file with the same alerts and clock, so a test can close one store
    // and open the next. Termination is only counted.
    std::unique_ptr<AppStore> makeStore() {
        return std::make_unique<AppStore>(folders, environment, alerts, clock, [this] { ++terminations; });
    }
    // Repeats until a pass runs nothing, because a task may post another: answering an alert can
    // lead to a new save and then to the next alert.
    static void drainMainQueue() {
        while (brv::dispatch::runPendingMainQueueTasks() > 0) {}
    }
    // Another connection renames the recordings' table away (or back), so
    // that saves fail (or work again) while the store stays open.
    void hideRecordingTable(bool hide) {
        // A connection with its own name, so that the application's connection to the same file is
        // left alone.
        QSqlDatabase raw = QSqlDatabase::addDatabase("QSQLITE", "raw");
        raw.setDatabaseName(QString::fromStdString(storePath));
        ASSERT_TRUE(raw.open());
        ASSERT_TRUE(QSqlQuery(raw).exec(hide ? "ALTER TABLE Recording RENAME TO Hidden"
                                             : "ALTER TABLE Hidden RENAME TO Recording"));
        raw.close();
        // Qt wants no handle to a connection left when it is removed, so the variable is emptied
        // first.
        raw = QSqlDatabase();
        QSqlDatabase::removeDatabase("raw");
    }

    brv::test::TempDir dir;
    test::ScratchHome scratch{dir.path()};
    recorder::test::FakeLibraryEnvironment environment{dir.path()};
    AppFolders folders{environment.settings(), "Brivaro"};
    test::FakeAlertPresenter alerts;
    brv::ManualClock clock;
    int terminations = 0;
    std::string storePath;
};

TEST_F(AppStoreTest, TheAlertsReadAsTheUserIsMeantToReadThem) {
    AppAlert migration = AppStore::migrationErrorAlert();
    EXPECT_EQ(migration.presentation, AppAlert::Presentation::Sheet);
    EXPECT_EQ(migration.title, "Unable to upgrade Brivaro");
    EXPECT_EQ(migration.informativeText,
              "We\u2019re sorry, but Brivaro has experienced an error while upgrading recording data from the existing "
              "version. Please contact Brivaro Support or your on-site support contact. \n\nPlease accept our "
              "apologies for the inconvenience");
    EXPECT_EQ(migration.buttons, std::vector<std::string>{"Exit"});

    AppAlert save = AppStore::saveErrorAlert();
    EXPECT_EQ(save.style, AppAlert::Style::Critical);
    EXPECT_EQ(save.title, "Error saving Recording Database");
    EXPECT_EQ(save.informativeText,
              "There was a failure trying to save your list of recordings. What would you like to do?");
    // The order is a contract: the tests answer by index, 0 for Quit and 1 for Try Again.
    EXPECT_EQ(save.buttons, (std::vector<std::string>{"Quit", "Try Again"}));
}

TEST_F(AppStoreTest, AStoreFileItCannotReadStaysAsItWasAndIsReportedASecondLater) {
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"not a store", [&] { std::ofstream(storePath) << std::string(2048, '\x7f'); }},
        {"a folder in its place", [&] { fs::create_directories(fs::path(storePath) / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left, as a file and a folder cannot share the path. The
        // parent folder is made again because the cases create only the store path itself.
        fs::remove_all(dir.path() / "data");
        fs::create_directories(fs::path(storePath).parent_path());
        c.make();
        // A folder has no content to compare, so it gives an empty string and the comparison at
        // the end is left out for that case.
        std::string before = fs::is_regular_file(storePath) ? brv::test::readFile(storePath) : "";
        alerts.shown.clear();
        terminations = 0;

        auto store = makeStore();
        EXPECT_FALSE(store->openedFile());
        // The application goes on with a store that reaches no file.
        recorder::Recording::insertInManagedObjectContext(store->store());
        store->saveManagedObjects();
        EXPECT_EQ(store->store().recordings().size(), 1u);

        clock.advance(0.9);
        drainMainQueue();
        EXPECT_TRUE(alerts.shown.empty());
        // Completes the second: at 0.9 s nothing may show yet. The application ends only after the
        // alert has been answered.
        clock.advance(0.1);
        drainMainQueue();
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].title, "Unable to upgrade Brivaro");
        EXPECT_EQ(terminations, 0);
        alerts.answer(0);
        drainMainQueue();
        EXPECT_EQ(terminations, 1);

        // The store is closed before the file is compared, so that anything written while closing
        // would show up too.
        store.reset();
        if (!before.empty()) {
            EXPECT_EQ(brv::test::readFile(storePath), before);
        }
        // SQLite keeps its write-ahead log in a file with this suffix; none may be left beside a
        // file that could not be opened.
        EXPECT_FALSE(fs::exists(storePath + "-wal"));
    }
}

TEST_F(AppStoreTest, AStoreFileThatOpensIsUsedAndNothingIsShown) {
    {
        // The inner scope closes the first store, so the record counted below must have come from
        // the file.
        auto first = makeStore();
        recorder::Recording::insertInManagedObjectContext(first->store());
        first->saveManagedObjects();
    }
    auto store = makeStore();
    EXPECT_TRUE(store->openedFile());
    EXPECT_EQ(store->store().recordings().size(), 1u);
    // Well past the one second after which an unreadable file would be reported.
    clock.advance(5);
    drainMainQueue();
    EXPECT_TRUE(alerts.shown.empty());
}

// Saves fail whoever makes them; one alert at a time offers Quit or Try
// Again, and Try Again saves everything once the store can take it.
TEST_F(AppStoreTest, EveryFailedSaveOffersQuitOrTryAgainOneAlertAtATime) {
    auto store = makeStore();
    // Done after the store has opened, so that opening succeeds and only the saves fail.
    hideRecordingTable(true);
    recorder::Recording::insertInManagedObjectContext(store->store());
    store->saveManagedObjects();
    EXPECT_FALSE(store->store().save());  // a save of the library's own
    EXPECT_TRUE(alerts.shown.empty()) << "shown inside the save";
    // Two saves have failed by now, the application's and the library's own, yet draining the
    // queue shows a single alert.
    drainMainQueue();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Error saving Recording Database");

    alerts.answer(1);  // Try Again, and the store still refuses
    drainMainQueue();
    ASSERT_EQ(alerts.shown.size(), 2u);

    // The table is back before the answer, so this Try Again succeeds. The count stays at 2 and no
    // changes are left to save.
    hideRecordingTable(false);
    alerts.answer(1);
    drainMainQueue();
    EXPECT_EQ(alerts.shown.size(), 2u);
    EXPECT_FALSE(store->store().hasChanges());
    EXPECT_EQ(terminations, 0);

    // Fails again after a save that worked: the earlier alerts must not keep a new one from being
    // shown.
    hideRecordingTable(true);
    recorder::Recording::insertInManagedObjectContext(store->store());
    store->saveManagedObjects();
    drainMainQueue();
    ASSERT_EQ(alerts.shown.size(), 3u);
    alerts.answer(0);  // Quit
    drainMainQueue();
    EXPECT_EQ(terminations, 1);
}

TEST_F(AppStoreTest, TheTerminationSaveReportsItsFailureOnlyToItsCaller) {
    auto store = makeStore();
    auto* recording = recorder::Recording::insertInManagedObjectContext(store->store());
    drainMainQueue();  // the new record's own save
    hideRecordingTable(true);
    // Leaves a change in the store, so that the termination save has something to write and meets
    // the missing table.
    recording->setSessionName("Unsaved");
    brv::Error error;
    // The failure comes back through the result and the error argument. The queue is drained
    // afterwards to show that no alert was posted as well.
    EXPECT_FALSE(store->saveForTermination(&error));
    EXPECT_FALSE(error.message().empty());
    drainMainQueue();
    EXPECT_TRUE(alerts.shown.empty());

    // A later failure is the user's to decide again.
    store->saveManagedObjects();
    drainMainQueue();
    EXPECT_EQ(alerts.shown.size(), 1u);
}

using AppStoreDeathTest = AppStoreTest;

TEST_F(AppStoreDeathTest, ASaveOffTheMainQueueStopsBeforeTouchingTheStore) {
    auto store = makeStore();
    // The thread is started inside the death test's statement, so it runs and dies in the child
    // process, and the test process itself goes on.
    EXPECT_DEATH(
        {
            std::thread other([&] { store->saveManagedObjects(); });
            other.join();
        },
        "saveManagedObjects called on non-main thread");
}

}  // namespace
}  // namespace brivaro::app
