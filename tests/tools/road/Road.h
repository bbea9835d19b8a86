#pragma once

// The road of one recording without windows: what the recording window and
// the recordings window do with a recording, from the record button to the
// upload daemon's last status, in that order. The application's recording
// session controller takes every step; the road only presses its buttons on
// a timetable (stop after recordSeconds, one pause) and prints what it shows.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/devices/CaptureProviders.h"
#include "recorder/App/RecordingSessionView.h"

namespace brv {
class Clock;
}

namespace road {

struct RoadOptions {
    std::string server;  // "host:port"
    std::string userName = "ada";
    std::string password;
    std::optional<std::string> caBundlePath;
    // The folder the recording's session is made in; the sign-in's default folder when empty.
    std::string folderId;
    std::string sessionName = "Road recording";
    // The store and settings go here; recordings under its "Recordings" unless recordingFolder is set.
    std::string dataFolder;
    std::string recordingFolder;
    double recordSeconds = 8.0;
    // The recording is paused for pauseSeconds from pauseAt on; no pause when pauseSeconds is 0.
    double pauseAt = 3.0;
    double pauseSeconds = 1.0;
    brv::capture::CaptureDeviceChoice devices = brv::capture::CaptureDeviceChoice::Synthetic;
    // The streams' video preset by name (see VideoPresets.h); the data
    // folder's settings file's "VideoPreset", else the small one, when unset.
    std::optional<std::string> videoPreset;
    // Which daemon uploads; what the sign-in result says when empty.
    std::optional<bool> newUploadApi;
    std::string buildVersion = "1.0.0";
    // brivarod's program (the installed one when empty) and Liftwell's locator folder.
    std::string daemonPath;
    std::optional<std::string> liftwellLocatorDirectory;
    // Where the file-permissions script is; the shipped one beside the program when empty.
    std::string permissionsScriptPath;
    // How long the upload may take before the road gives up.
    std::chrono::seconds uploadLimit{600};
    // Called with the recording folder and the stream ids just before the
    // recorder starts (tests put faults into the folder here).
    std::function<void(const std::string& folder, const std::vector<std::string>& streamIds)> beforeStart;
};

// One line per event, for a display or a test: "recording <seconds>",
// "state <n>", "file <path> <bytes uploaded> <total>", "folder <path>", "error <text>".
using ProgressSink = std::function<void(const std::string& line)>;

using RoadResult = brivaro::app::RecordingSessionResult;

// Runs the whole road on the main queue, turning the Qt event loop until it
// ends: call it from the main thread, outside the event loop (a program's
// main, a test's body). Every wait and timer is on `clock`.
RoadResult runRoad(const RoadOptions& options, brv::Clock& clock, const ProgressSink& progress);

}  // namespace road
