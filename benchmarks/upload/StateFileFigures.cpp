#include "StateFileFigures.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QJsonArray>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "DaemonState.h"
#include "FileUploader.h"
#include "PartUploader.h"
#include "PersistenceCoordinator.h"
#include "Recording.h"
#include "RecordingUploader.h"
#include "StateFiles.h"
#include "TokenStore.h"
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
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012x", 0x5ca1ab1e + kind, index & 0xffff,
                  kind & 0xfff, index & 0xfff, index * 2654435761u);
    return text;
}

// What a pre-signed part URL of the store front looks like, query included:
// the state file keeps the URLs that were handed out.
std::string partUrl(const std::string& deliveryId, const std::string& name, int part, const std::string& uploadId) {
    return "https://127.0.0.1:40567/brivaro-uploads/" + deliveryId + "/" + name + "?partNumber=" +
           std::to_string(part) + "&uploadId=" + uploadId +
           "&AWSAccessKeyId=S3RVER&Expires=1797476400&Signature=q2JmY3R0bFd4S0ZzR1l5bWhBZz0%3D";
}

// A file half way through a multipart upload: the first half of its parts
// have their entity tags, one is being sent, the rest wait with or without a
// URL. This is the largest form a file uploader takes in the state file.
QJsonObject fileUploaderInProgress(const QJsonObject& fresh, const std::string& deliveryId,
                                   const std::string& name, int parts, unsigned index) {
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

std::vector<std::shared_ptr<RecordingUploader>> makeUploaders(const StateFileShape& shape,
                                                              brivarod::TokenStore& tokens, std::string* error) {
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
        auto made = RecordingUploader::make(recording, "brivaro.example.edu", "token-" + recording->guid,
                                            std::nullopt, &tokens);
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
        uploaders.push_back(uploader);
    }
    return uploaders;
}

// What the daemon's save does on its main thread: every recording uploader
// in its saved form, as one document.
QByteArray encodeAll(const std::vector<std::shared_ptr<RecordingUploader>>& uploaders) {
    return brivarod::recordingUploadersFileContent(uploaders);
}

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
    // writes (with its fsyncs) on a queue of its own.
    const std::string path = folder + "/state.json";
    for (int run = 0; run < shape.runs; ++run) {
        auto t0 = Clock::now();
        const QJsonArray array = brivarod::encodeRecordingUploaders(uploaders);
        const auto t1 = Clock::now();
        const QByteArray bytes = brivarod::encodeStateArray(array);
        figures->encodeMs.push_back(msSince(t0));
        figures->serializeMs.push_back(msSince(t1));
        figures->bytes = static_cast<size_t>(bytes.size());
        brv::Error writeError;
        t0 = Clock::now();
        if (!brivarod::writeAtomically(path, bytes, &writeError)) {
            *error = "cannot write the state file: " + writeError.message();
            return false;
        }
        figures->writeMs.push_back(msSince(t0));
    }

    // Bursts of save() in single turns of the event loop, each followed by a
    // pause in which the loop blocks.
    constexpr int kTurns = 20;
    constexpr int kSavesPerTurn = 100;
    brivarod::StateWriter writer;
    int writes = 0;
    brivarod::PersistenceCoordinator coordinator([&] {
        ++writes;
        writer.write(path, encodeAll(uploaders));
    });
    coordinator.attachToMainLoop();
    figures->turns = kTurns;
    figures->savesPerTurn = kSavesPerTurn;
    int turn = 0;
    int writesBefore = 0;
    std::function<void()> burst = [&] {
        if (turn > 0) figures->maxWritesPerTurn = std::max(figures->maxWritesPerTurn, writes - writesBefore);
        if (turn == kTurns) {
            QCoreApplication::quit();
            return;
        }
        writesBefore = writes;
        for (int i = 0; i < kSavesPerTurn; ++i) coordinator.save();
        ++turn;
        QTimer::singleShot(std::chrono::milliseconds(5), burst);
    };
    QTimer::singleShot(0, burst);
    QCoreApplication::exec();
    writer.flush();
    figures->writes = writes;
    return true;
}

}  // namespace upload_bench
