#pragma once

// Running the log collection script that is built into the daemon: its
// command line, the process with both output pipes drained while it runs, the
// outcome as an error or none, and the daemon state copied into the archive
// with its secrets removed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QJsonArray>

#include "base/Error.h"
#include "brivarod/Recording.h"
#include "brivarod/UploadErrors.h"

namespace brivarod {

// The text of collect_logs.sh as built into the program (generated source).
std::string_view embeddedCollectLogsScript();

// The script the daemon runs: the built-in one unless a test replaced it.
std::string collectLogsScript();
// Tests only: another script text; nullopt returns to the built-in one.
void setCollectLogsScriptForTesting(std::optional<std::string> script);

// The shell the script is fed to on standard input.
inline constexpr const char* kCollectLogsShell = "/bin/sh";

// "yyyy-MM-dd HH:mm:ssZ" in the local time zone, e.g. "2024-05-01 10:00:00+0200"
// (the calendar year, not the week-based one).
std::string collectLogsDateString(Date date);

// The whole argument vector: "/bin/sh" "-s" "--" GUID UUID RECORDING_DIR
// ARCHIVE_PATH, then START END (one hour before the start, one hour after the
// end) when the recording has both dates.
std::vector<std::string> collectLogsArguments(const Recording& recording, const std::string& uuid,
                                              const std::string& archiveDirectory);

// How a script run ended.
struct ScriptOutcome {
    enum class Kind { exited, signalled, other, launchFailed };
    Kind kind = Kind::other;
    // Ended (or never started) by endRunningScripts().
    bool endedByStop = false;
    int status = 0;  // exited: the exit status; signalled: the signal
    std::optional<brv::Error> launchError;
    std::string standardOutput;
    std::string standardError;
};

// Runs `arguments` (arguments[0] is the program) in `workingDirectory` with the
// daemon's environment, `script` written to its standard input, both output
// pipes read while it runs. Blocks until the process has ended: call it off
// the main thread. The child runs at a lower scheduling priority so that it
// does not compete with uploads.
ScriptOutcome runScript(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                        std::string_view script);

// The daemon stops: every script running now is ended with the programs it
// started (the process's exit would otherwise wait for them), and none starts
// after this. Any thread.
void endRunningScripts();

// None when the run succeeded; otherwise the log uploader's error for it.
std::optional<UploadError> errorForScriptOutcome(const ScriptOutcome& outcome);

// The recording uploaders' saved state as the daemon would write it; the
// daemon object supplies it. Without a source the archive gets an empty array.
void setRecordingStateSource(std::function<QJsonArray()> source);
QJsonArray currentRecordingState();

// A copy fit to leave the machine: no "authToken" key at any depth and every
// "signedUrl" without its query (which carries the URL's signature).
QJsonArray redactedRecordingState(const QJsonArray& state);

// Writes <archive>/<guid>/brivarod-state.json (the redacted state), making the
// folder when needed. The guid must be a GUID: the folder may only be made
// inside the archive directory.
bool writeStateForLogArchive(const std::string& archiveDirectory, const std::string& guid, const QJsonArray& state,
                             brv::Error* error);

}  // namespace brivarod
