#pragma once

// What the upload daemon's end-to-end tests stand on: devserver with its
// store in this process, a recording folder of real files, a private home
// with the daemon's settings, a keyring on the test's own session bus, and
// the real brivarod program as a child that can be stopped, killed with
// SIGKILL and started again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QVariantMap>

#include "brivarod/Protocol/LiftwellXPCProtocolProxy.h"
#include "devserver/core/DevServerHarness.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"

namespace brivarod::integration {

using namespace std::chrono_literals;

// The one user and delivery of the fixture.
inline const std::string kDeliveryId = "5B1D6A52-3C1E-4C0F-9D5E-0E7F0A2B9C11";
inline const std::string kSessionId = "AB77AD9B-AEDB-4A38-AE39-AFC7711DD360";

using brv::test::md5Hex;
using brv::test::patternedBytes;
std::string lowerCase(std::string text);

// Runs the event loop until `done()` holds, asking it every `every` (it may
// make a blocking bus call); a safety limit, never a wait for behaviour.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s,
               std::chrono::milliseconds every = 20ms);

// What a test adds to the upload server: more service groups (the recorder
// service, say) and the fixture's members beside users and deliveries.
struct ServerSite {
    std::vector<devserver::ServiceFactory> services;
    std::string fixtureMembers = R"("folders": [], "sessions": [])";
    // Keeps what the legacy receiver receives in devserver's state folder.
    bool keepState = false;
    // More members of the fixture's "upload" object ("multipartThreshold": N,).
    std::string uploadMembers;
};

// devserver serving the upload API and the store front, with one user ("ada")
// who owns kDeliveryId.
class UploadServer {
public:
    explicit UploadServer(std::vector<std::string> faults = {}, brv::Clock* clock = nullptr, ServerSite site = {});

    bool ok() const { return harness_ && harness_->ok(); }
    std::string error() const;
    devserver::DevServerHarness& harness() { return *harness_; }

    std::string hostname() const;  // "127.0.0.1:PORT", as the application hands it over
    std::string caPath() const { return harness_->caPath(); }
    std::string issueToken();

    // The store key of an upload name: "<delivery id, lower case>/<name>".
    static std::string objectKey(const std::string& uploadName);
    std::optional<devserver::ObjectStore::ObjectInfo> objectInfo(const std::string& uploadName);
    // The stored bytes, read through a pre-signed GET; nothing when absent.
    std::optional<std::string> fetchObject(const std::string& uploadName);

    std::vector<QJsonObject> requestLog(const std::string& route = "") const;
    // False (and error() says why) for a rule devserver cannot read.
    bool addFault(const std::string& rule);
    void clearFaults();

private:
    brv::test::TempDir dir_{"brivarod-it-server"};
    std::unique_ptr<devserver::DevServerHarness> harness_;
    std::string faultError_;
};

// A recording folder with its stream and event-stream files.
struct RecordingFile {
    std::string path;        // absolute
    std::string uploadName;  // where it lands under the delivery, written by hand in the test
    std::string bytes;
};

struct TestRecording {
    std::string guid;
    std::string folder;
    std::vector<RecordingFile> streams;
    std::vector<RecordingFile> events;

    std::vector<std::string> streamPaths() const;
    std::vector<std::string> eventPaths() const;
    std::vector<const RecordingFile*> allFiles() const;
};

class RecordingBuilder {
public:
    RecordingBuilder(const std::filesystem::path& folder, std::string guid);
    // `relativePath` inside the folder; folders are made as needed.
    RecordingBuilder& stream(const std::string& relativePath, std::size_t size, std::string uploadName);
    RecordingBuilder& event(const std::string& relativePath, std::size_t size, std::string uploadName);
    // Any other file of the folder (the application's log, for example).
    RecordingBuilder& extra(const std::string& relativePath, const std::string& bytes);
    TestRecording build() const { return recording_; }

private:
    RecordingFile write(const std::string& relativePath, const std::string& bytes, std::string uploadName);
    TestRecording recording_;
    unsigned seed_ = 1;
};

// A home folder and XDG folders of the test's own, the daemon's settings file
// in it, and the environment a child process gets.
class PrivateHome {
public:
    PrivateHome();
    bool isValid() const { return dir_.isValid(); }
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path archiveDirectory() const { return dir_.path() / "archive"; }
    std::filesystem::path settingsPath() const;  // ~/.config/brivaro/brivarod.ini
    // Writes the settings (stored names as keys), keeping earlier ones.
    void writeSettings(const std::map<std::string, QVariant>& values) const;
    QProcessEnvironment environment() const;
    // A variable for the processes started from now on.
    void setVariable(const std::string& name, const std::string& value) { extra_[name] = value; }

private:
    brv::test::TempDir dir_{"brivarod-it-home"};
    std::map<std::string, std::string> extra_;
};

// gnome-keyring serving the Secret Service on the test's session bus.
class Keyring {
public:
    ~Keyring();
    // Nothing when it serves; otherwise why it cannot (the test skips).
    std::optional<std::string> start(const QProcessEnvironment& environment);

private:
    QProcess process_;
};

// The brivarod program as a child process on the test's session bus.
class BrivarodProcess {
public:
    explicit BrivarodProcess(const PrivateHome& home);
    ~BrivarodProcess();

    // Starts it and waits until it owns its bus name.
    bool start(std::string* error);
    // Starts it and waits for it to end by itself (a daemon that must not
    // stay); its exit code, or nothing when it ran on or was killed.
    std::optional<int> runExpectingExit(std::chrono::milliseconds limit = 20s);
    // SIGKILL: no chance to save anything more.
    void kill9();
    // SIGTERM; the exit code, or nothing when it did not end normally.
    std::optional<int> terminate();
    bool running() const { return process_.state() != QProcess::NotRunning; }
    // Everything the runs so far wrote to stdout and stderr.
    std::string output() const;

private:
    const PrivateHome& home_;
    QProcess process_;
    int runs_ = 0;
};

bool daemonOnBus();

// The status entry's text leaves, each checked to be a text; the failures found.
std::vector<std::string> nonTextLeaves(const QVariant& value, const std::string& where = "");

// Everything together for one test: the server, the home with settings, the
// keyring, the daemon and a client.
class BrivarodHarness {
public:
    struct Options {
        std::vector<std::string> faults;
        long long concurrentUploadLimit = 4;
        std::map<std::string, QVariant> extraSettings;
        std::map<std::string, std::string> environment;  // for the daemon
        ServerSite site;
    };

    // Nothing when ready; otherwise why the test must be skipped (no keyring)
    // or fail (set `*fatal`).
    std::optional<std::string> setUp(Options options, bool* fatal);

    UploadServer& server() { return *server_; }
    PrivateHome& home() { return home_; }
    BrivarodProcess& daemon() { return *daemon_; }
    LiftwellXPCProtocolProxy& proxy() { return proxy_; }

    XPCResult<XPCNothing> submit(const TestRecording& recording, const std::string& token);
    XPCResult<XPCNothing> submit(const TestRecording& recording) { return submit(recording, token_); }
    const std::string& token() const { return token_; }

    std::optional<QVariantMap> status(const std::string& guid);
    std::string stateOf(const std::string& guid);  // "" when unknown or unreachable
    bool waitForState(const std::string& guid, const std::string& state, std::chrono::milliseconds limit = 90s);

    bool restart(std::string* error);

    std::filesystem::path stateFile() const { return home_.archiveDirectory() / "state.json"; }
    std::filesystem::path logStateFile() const { return home_.archiveDirectory() / "log-uploads-state.json"; }

private:
    std::unique_ptr<UploadServer> server_;
    PrivateHome home_;
    Keyring keyring_;
    std::unique_ptr<BrivarodProcess> daemon_;
    LiftwellXPCProtocolProxy proxy_;
    std::string token_;
};

// A saved JSON file (null when unreadable).
QJsonValue readJsonFile(const std::filesystem::path& path);
// Every object at any depth of `value` (itself included) for which `match` holds.
std::vector<QJsonObject> findObjects(const QJsonValue& value, const std::function<bool(const QJsonObject&)>& match);
// The numbers of the saved part uploaders of the file at `path` that hold an entity tag.
std::set<int> savedUploadedParts(const QJsonValue& state, const std::string& path);

// The entries of a zip archive (names) and one entry's bytes, through unzip.
std::vector<std::string> zipEntries(const std::filesystem::path& zip);
std::optional<std::string> zipEntry(const std::filesystem::path& zip, const std::string& name);

// The part numbers of the store PUTs to `key` (from the request log), one per PUT answered `status`
// (any status when 0).
std::vector<int> partPuts(const std::vector<QJsonObject>& storePutLines, const std::string& key, int status = 0);

}  // namespace brivarod::integration
