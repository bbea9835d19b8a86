/*
 * Gives each test a temporary folder, a fake environment and an open store of its own, so nothing
 * saved by one test reaches another. The settings are filled in before the store opens, and reopen
 * lets a test read back what it saved from the same file.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dispatch/Dispatch.h"
#include "recorder/Library/RecordingStore.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/support/TestFiles.h"

namespace recorder::test {

// A store in a fresh folder, with the recordings root beside it.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        environment = std::make_unique<FakeLibraryEnvironment>(dir.path());
        recordingsRoot = (dir.path() / "Recordings").string();
        environment->settings().setString("RecordingFolder", recordingsRoot);
        environment->settings().setString("Server", "site.example");
        storePath = (dir.path() / "Brivaro Recorder.sqlite").string();
        reopen();
    }

    void reopen() {
        // The old store is let go first, so the file is not held by two stores at once.
        store.reset();
        brv::Error error;
        store = RecordingStore::open(storePath, *environment, &error);
        ASSERT_TRUE(store) << error.message();
    }

    // Runs what the records posted to the main queue.
    static void drainMainQueue() {
        while (brv::dispatch::runPendingMainQueueTasks() > 0) {}
    }

    // Members go in reverse order: the store, then the environment it was opened with, and the
    // folder last.
    brv::test::TempDir dir;
    std::unique_ptr<FakeLibraryEnvironment> environment;
    std::string recordingsRoot;
    std::string storePath;
    std::unique_ptr<RecordingStore> store;
};

}  // namespace recorder::test
