#include "benchmarks/upload/StateFileFigures.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QJsonArray>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "brivarod/DaemonState.h"
#include "brivarod/FileUploader.h"
#include "brivarod/PartUploader.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/Recording.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/StateFiles.h"
#include "brivarod/TokenStore.h"
#include "brivarod/UploadContext.h"
#include "keychain/MemoryKeychain.h"

namespace upload_bench {

namespace {

using brivarod::FileUploader;
using brivarod::PartUploader;
using brivarod::RecordingUploader;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string guidFor(unsigned kind, unsigned index) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012x", 0x5ca1ab1e + kind, index & 0xffff, kind & 0xfff,
                  index & 0xfff, index * 2654435761u);
    return text;
}

// What a pre-signed part URL of the store front looks like, query included:
// the state file keeps the URLs that were handed out.
std::string partUrl(const std::string& deliveryId, const std::string& name, int part, const std::string& uploadId) {
    return "https://127.0.0.1:40567/brivaro-uploads/" + deliveryId + "/" + name +
           "?partNumber=" + std::to_string(part) + "&uploadId=" + uploadId +
           "&AWSAccessKeyId=S3RVER&Expires=1797476400&Signature=q2JmY3R0bFd4S0ZzR1l5bWhBZz0%3D";
}

// A file half way through a multipart upload: the first half of its parts
// have their entity tags, one is being sent, the rest wait with or without a
// URL. This is the largest form a file uploader takes in the state file.
QJsonObject fileUploaderInProgress(const QJsonObject& fresh, const std::string& deliveryId, const std::string& name,
                                   int parts, unsigned index) {
    const std::string fileId = guidFor(2, index);
    const std::string uploadId = "b3f9c1d2e4a5" + std::to_string(100000 + index);
    QJsonObject object = fresh;
    object["state"] = FileUploader::State::uploadingParts(fileId, uploadId).encode();

    const QJsonObject file = object["file"].toObject();
    const std::string path = file["path"].toString().toStdString();
    QJsonArray partUploaders;
    for (int i = 0; i < parts; ++i) {
        brivarod::Part part;
        part.path = path;
        part.number = i + 1;
        part.offset = static_cast<std::uint64_t>(i) * brivarod::kMinimumPartSize;
        part.size = brivarod::kMinimumPartSize;
        PartUploader::State state;
        const std::string url = partUrl(deliveryId, name, i + 1, uploadId);
        if (i < parts / 2) {
            state = PartUploader::State::uploaded("\"" + guidFor(3, index * 100 + i).substr(0, 32) + "\"");
        } else if (i == parts / 2) {
            state = PartUploader::State::uploading(url);
        } else if (i % 2 == 0) {
            state = PartUploader::State::waiting(url);
        } else {
            state = PartUploader::State::initial();
        }
        partUploaders.append(QJsonObject{{"part", part.encode()}, {"state", state.encode()}});
    }
    object["partUploaders"] = partUploaders;
    return object;
}

std::vector<std::shared_ptr<RecordingUploader>> makeUploaders(const StateFileShape& shape, brivarod::TokenStore& tokens,
                                                              std::string* error) {
    std::vector<std::shared_ptr<RecordingUploader>> uploaders;
    const auto start = brivarod::Date(std::chrono::seconds(1714554000));
    for (int r = 0; r < shape.recordings; ++r) {
        auto recording = std::make_shared<brivarod::Recording>();
        recording->guid = guidFor(0, r);
        recording->sessionId = guidFor(1, r);
        recording->deliveryId = guidFor(4, r);
        recording->startDate = start + std::chrono::hours(r);
        recording->endDate = start + std::chrono::hours(r) + std::chrono::minutes(55);
        recording->path = "/home/user/.local/share/brivaro/Recordings/" + recording->guid;
        for (int f = 0; f < shape.filesPerRecording; ++f) {
            const std::string name = "stream" + std::to_string(f + 1) + ".mp4";
            recording->files.push_back(std::make_shared<brivarod::File>(recording->path + "/" + name, name));
        }
        auto made = RecordingUploader::make(recording, "brivaro.example.edu", "token-" + recording->guid, std::nullopt,
                                            &tokens);
        // The uploaders come back from their saved form, as after a restart,
        // so that they hold the states a busy daemon has.
        QJsonObject object = made->encode();
        QJsonArray files = object["fileUploaders"].toArray();
        for (int f = 0; f < files.size(); ++f) {
            files[f] = fileUploaderInProgress(files[f].toObject(), recording->deliveryId,
                                              recording->files[f]->pathRelativeToRecording, shape.partsPerFile,
                                              static_cast<unsigned>(r * shape.filesPerRecording + f));
        }
        object["fileUploaders"] = files;
        auto uploader = RecordingUploader::decode(object, &tokens, error);
        if (!uploader) {
            *error = "a made-up recording uploader does not decode: " + *error;
            return {};
        }
        // A context of its own, as the daemon gives each recording: its
        // revision counts the recording's changes.
        uploader->setUploadContext(brivarod::UploadContext{});
        uploaders.push_back(uploader);
    }
    return uploaders;
}

// What an uploader's transition does to the saved form's bookkeeping (the
// benchmark has no coordinator in the contexts: it times the saves itself).
void markChanged(const RecordingUploader& uploader) { uploader.uploadContext()->stateChanged(); }

}  // namespace

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

bool measureStateFiles(const std::string& folder, const StateFileShape& shape, StateFileFigures* figures,
                       std::string* error) {
    brv::keychain::MemoryKeychain keychain;
    brivarod::TokenStore tokens(keychain);
    const auto uploaders = makeUploaders(shape, tokens, error);
    if (uploaders.empty()) return false;
    for (const auto& u : uploaders) {
        figures->fileUploaders += u->fileUploaders().size();
        for (const auto& f : u->fileUploaders()) figures->partUploaders += f->partUploaders().size();
    }

    // Encode and write apart: the daemon encodes on its main thread and
    // hands the bytes to a writer queue, which writes (with its fsyncs).
    const std::string path = folder + "/state.json";
    brivarod::StateWriter writer;
    brivarod::StateFileEncoder encoder;
    QByteArray bytes = encoder.recordingUploadersFileContent(uploaders);
    if (bytes != brivarod::recordingUploadersFileContent(uploaders)) {
        *error = "the kept entries do not give the bytes of a whole encoding";
        return false;
    }
    figures->bytes = static_cast<size_t>(bytes.size());

    // The busy daemon's turn: one recording moved on since the last save.
    // Cheap, so measured often enough for its 99th percentile to mean something.
    const int turnRuns = std::max(shape.runs, 1000);
    for (int run = 0; run < turnRuns; ++run) {
        markChanged(*uploaders[static_cast<size_t>(run) % uploaders.size()]);
        const auto t0 = Clock::now();
        QByteArray turnBytes = encoder.recordingUploadersFileContent(uploaders);
        writer.write(path, std::move(turnBytes));
        figures->encodeMs.push_back(msSince(t0));
    }
    writer.flush();

    // Of that, putting the file together from the kept entries.
    std::vector<QByteArray> entries;
    for (const auto& uploader : uploaders) entries.push_back(brivarod::encodeStateArrayElement(uploader->encode()));
    for (int run = 0; run < turnRuns; ++run) {
        const auto t0 = Clock::now();
        const QByteArray assembled = brivarod::assembleStateArray(entries);
        figures->serializeMs.push_back(msSince(t0));
        if (assembled.size() != bytes.size()) {
            *error = "the assembled file has a different size";
            return false;
        }
    }

    // Every recording changed: the first save after the start.
    for (int run = 0; run < shape.runs; ++run) {
        for (const auto& uploader : uploaders) markChanged(*uploader);
        const auto t0 = Clock::now();
        QByteArray turnBytes = encoder.recordingUploadersFileContent(uploaders);
        writer.write(path, std::move(turnBytes));
        figures->allChangedMs.push_back(msSince(t0));
    }
    writer.flush();

    // Without kept entries, every save would encode everything.
    for (int run = 0; run < shape.runs; ++run) {
        const auto t0 = Clock::now();
        bytes = brivarod::encodeStateArray(brivarod::encodeRecordingUploaders(uploaders));
        figures->fullEncodeMs.push_back(msSince(t0));
    }

    for (int run = 0; run < shape.runs; ++run) {
        brv::Error writeError;
        const auto t0 = Clock::now();
        if (!brivarod::writeAtomically(path, bytes, &writeError)) {
            *error = "cannot write the state file: " + writeError.message();
            return false;
        }
        figures->writeMs.push_back(msSince(t0));
    }

    std::printf(
        "state file, main thread per save: one recording changed p50 %.2f ms, p99 %.2f ms; "
        "all changed (first save) p50 %.2f ms, p99 %.2f ms; "
        "whole re-encoding without kept entries p50 %.2f ms, p99 %.2f ms\n",
        percentile(figures->encodeMs, 50), percentile(figures->encodeMs, 99), percentile(figures->allChangedMs, 50),
        percentile(figures->allChangedMs, 99), percentile(figures->fullEncodeMs, 50),
        percentile(figures->fullEncodeMs, 99));
    std::fflush(stdout);

    // Bursts of save() in single turns of the event loop, a few milliseconds
    // apart, as a busy upload makes them: the coordinator writes at most once
    // per save interval, and the last burst is written too.
    constexpr int kTurns = 20;
    constexpr int kSavesPerTurn = 100;
    constexpr auto kTurnGap = std::chrono::milliseconds(5);
    std::vector<Clock::time_point> writeTimes;
    // Real time: the figure is how often the coordinator writes as time passes.
    brivarod::PersistenceCoordinator coordinator(
        [&] {
            writeTimes.push_back(Clock::now());
            writer.write(path, encoder.recordingUploadersFileContent(uploaders));
        },
        brv::Clock::system());
    figures->turns = kTurns;
    figures->savesPerTurn = kSavesPerTurn;
    int turn = 0;
    const auto burstsStart = Clock::now();
    Clock::time_point burstsEnd;
    std::function<void()> burst = [&] {
        if (turn == kTurns) {
            burstsEnd = Clock::now();
            // Time for the save that the last burst scheduled.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                brivarod::PersistenceCoordinator::kSaveInterval * 3);
            QTimer::singleShot(wait, [] { QCoreApplication::quit(); });
            return;
        }
        // One recording's parts and files moving on, each asking for a save.
        for (int i = 0; i < kSavesPerTurn; ++i) {
            markChanged(*uploaders[static_cast<size_t>(turn) % uploaders.size()]);
            coordinator.save();
        }
        ++turn;
        QTimer::singleShot(kTurnGap, burst);
    };
    QTimer::singleShot(0, burst);
    QCoreApplication::exec();
    writer.flush();
    figures->burstsMs = std::chrono::duration<double, std::milli>(burstsEnd - burstsStart).count();
    figures->lastBurstWritten =
        !coordinator.needsSave() && !writeTimes.empty() && writeTimes.back() >= burstsEnd - kTurnGap;
    figures->minimumGapMs = 0;
    for (std::size_t i = 1; i < writeTimes.size(); ++i) {
        const double gap = std::chrono::duration<double, std::milli>(writeTimes[i] - writeTimes[i - 1]).count();
        figures->minimumGapMs = i == 1 ? gap : std::min(figures->minimumGapMs, gap);
    }
    const int writes = static_cast<int>(writeTimes.size());
    figures->writes = writes;
    return true;
}

}  // namespace upload_bench
