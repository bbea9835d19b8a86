// Saves recordings into the store named on the command line, one save at a
// time, and prints the number saved after each save returns, until killed.
#include <QCoreApplication>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "log/LogDateFormatter.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"

int main(int argc, char** argv) {
    // Like a program of the tree: the log lines carry the real time.
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    QCoreApplication app(argc, argv);
    brv::dispatch::mainQueue();
    if (argc < 3) return 2;
    std::filesystem::path storePath = argv[1];
    recorder::test::FakeLibraryEnvironment environment(argv[2]);
    environment.settings().setString("RecordingFolder", argv[2]);
    brv::Error error;
    auto store = recorder::RecordingStore::open(storePath.string(), environment, &error);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.message().c_str());
        return 1;
    }
    for (int n = 1;; ++n) {
        auto* recording = recorder::Recording::insertInManagedObjectContext(*store);
        recording->setSessionName("Recording " + std::to_string(n));
        recording->setState(2);
        auto* stream = recorder::Stream::insertInManagedObjectContext(*store);
        recording->setPrimaryStream(stream);
        stream->addUploadFromFileNames({"a.DV.1.brvrv", "a.DV.1.brvra"}, "/nowhere");
        stream->Files().front()->setBytesUploaded(static_cast<uint64_t>(n) << 33);
        if (!store->save(&error)) {
            std::fprintf(stderr, "%s\n", error.message().c_str());
            return 1;
        }
        std::printf("%d\n", n);
        std::fflush(stdout);
    }
}
