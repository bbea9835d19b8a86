#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/Error.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"

namespace brivaro::app {

// The devices a session records from: the default microphone and camera (the
// primary stream, with the computer's own sound) and the first screen (a
// secondary stream). An empty id: no such device.
struct RecordingSources {
    std::string microphone;
    std::string camera;
    std::string screen;
};

// What the encoders lost, counted over every stream.
struct EngineDrops {
    int64_t video = 0;
    int64_t audio = 0;
};

// The capture and encoding engine as a recording session uses it. Every
// asynchronous operation answers on the main queue, in a later turn, never
// inside the call; the queries answer on the calling thread.
class RecordingEngine {
public:
    // Nothing when the operation succeeded.
    using Completion = std::function<void(const std::optional<brv::Error>& failure)>;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~RecordingEngine() = default;

    // Nothing when there is neither a microphone nor a camera.
    virtual std::optional<RecordingSources> chooseSources() = 0;

    virtual void addPrimaryAudioDevice(const std::string& deviceId, int32_t bitrate, Completion done) = 0;
    virtual void addPrimaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& preset,
                                       Completion done) = 0;
    virtual void addSystemAudioDevice(Completion done) = 0;
    virtual void addSecondaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& preset,
                                         Completion done) = 0;
    virtual void setRecordingFolder(const std::string& folder, Completion done) = 0;
    virtual void setPrimaryStreamId(const std::string& streamId, Completion done) = 0;
    virtual void setSecondaryStreamId(const std::string& streamId, const std::string& deviceId, Completion done) = 0;
    virtual void start(Completion done) = 0;
    // Stops every stream; the drops stay countable afterwards.
    virtual void stop(Completion done) = 0;

    virtual bool primaryStreamTag(std::string* tag, brv::Error* error) const = 0;
    virtual bool secondaryStreamTag(const std::string& deviceId, std::string* tag, brv::Error* error) const = 0;
    // The names of the files the stream has opened so far.
    virtual std::set<std::string> primaryFiles() const = 0;
    virtual std::set<std::string> secondaryFiles(const std::string& deviceId) const = 0;
    // When the stream's first sample came. These wait for it, blocking the
    // calling thread for up to seconds: never call them on the main queue.
    virtual std::optional<WallTime> primaryStartTime() const = 0;
    virtual std::optional<WallTime> secondaryStartTime(const std::string& deviceId) const = 0;
    virtual EngineDrops drops() const = 0;

    // What stopped the engine by itself (a stream that failed while
    // recording), in the engine's own words; nothing while it has not. And a
    // notice on the main queue when it does.
    virtual std::optional<brv::Error> failure() const = 0;
    virtual void setFailureNotice(std::function<void()> notice) = 0;
};

}  // namespace brivaro::app
