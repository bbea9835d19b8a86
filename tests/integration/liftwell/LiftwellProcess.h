/*
 * Runs the daemon as a child process and talks to it as a client would, over HTTP on the loopback
 * address. The constructor lays out the folders and environment, start launches the program and
 * waits for its locator files, and the API calls then read port and token from those files.
 * Nothing but start creates the process, so it has to come before the calls that signal it or wait
 * for its exit. The same object can be started again after its process has ended, and then finds
 * the folders as the last run left them. Waiting is done by polling in real time.
 */
#pragma once

// The real Liftwell program as a child of the test, with a runtime and a data
// folder of its own, and its API asked with its token. Needs LIFTWELL_PATH.

#include <signal.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "http/HttpClient.h"
#include "tests/support/TestFiles.h"

namespace liftwell::integration {

// A body that is not JSON parses to a null document and comes out of json() as an empty object.
// Callers then read missing values, not an error, so check status where the difference matters.
struct ApiReply {
    long status = 0;
    std::string body;
    QJsonValue json() const {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body));
        return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    }
};

// Polls about every 20 ms and blocks the calling thread meanwhile. The condition is asked once
// more after the deadline, so one that came true during the last sleep still counts, and even a
// limit of zero asks it.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The program, its private folders and its API.
class LiftwellProcess {
public:
    explicit LiftwellProcess(const std::filesystem::path& root, const std::string& caPath) : root_(root) {
        std::filesystem::create_directories(root_ / "run");
        std::filesystem::create_directories(root_ / "data");
        ::chmod((root_ / "run").c_str(), 0700);
        // The child inherits the test's environment except for these three entries, which keep its
        // locator files and store apart from those of a daemon the user may be running.
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert("XDG_RUNTIME_DIR", QString::fromStdString((root_ / "run").string()));
        environment_.insert("XDG_DATA_HOME", QString::fromStdString((root_ / "data").string()));
        environment_.insert("LIFTWELL_CA_BUNDLE", QString::fromStdString(caPath));
    }
    // Ends a child that a test left running, so that it does not go on using folders about to be
    // deleted. process_ is null when start was never called.
    ~LiftwellProcess() {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    std::filesystem::path locatorDir() const { return root_ / "run" / "brivaro"; }
    std::filesystem::path storePath() const { return root_ / "data" / "Liftwell" / "Liftwell.sqlite"; }
    std::string log() const { return brv::test::readFile(root_ / "data" / "Liftwell" / "Brivaro.log"); }

    // Starts it and waits until it has published itself.
    bool start() {
        // The pid file has to name this very child: after a kill, the file of the previous run may
        // still be there with the old number. The token is waited for as well, because the API
        // calls need it.
        process_ = std::make_unique<QProcess>();
        launch(*process_);
        if (!process_->waitForStarted(5000)) return false;
        const std::string pid = std::to_string(process_->processId());
        return waitFor([&] {
            return brv::test::readFile(locatorDir() / "Liftwell.pid") == pid &&
                   !brv::test::readFile(locatorDir() / "Liftwell.token").empty();
        });
    }
    // Another instance with the same folders; its exit status.
    std::optional<int> runAnother() {
        // Shares environment and locator directory with the main process but leaves process_
        // alone. The result is empty when the second instance is still running after 20 seconds or
        // has crashed.
        QProcess other;
        launch(other);
        if (!other.waitForFinished(20000) || other.exitStatus() != QProcess::NormalExit) return std::nullopt;
        return other.exitCode();
    }
    // Empty when the time runs out or a signal killed the process, so comparing with a number also
    // proves that the program ended by itself with that status.
    std::optional<int> waitForExit(int milliseconds = 10000) {
        if (!process_->waitForFinished(milliseconds) || process_->exitStatus() != QProcess::NormalExit)
            return std::nullopt;
        return process_->exitCode();
    }
    void signal(int number) { ::kill(static_cast<pid_t>(process_->processId()), number); }

    // Without a token argument the daemon's own token is sent; an empty string sends no
    // Authorization header, and other text goes out as it is. A body of "" still counts as a body
    // and gets its Content-Type, unlike no body at all.
    ApiReply api(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                 std::optional<std::string> token = {}) {
        brv::http::Request request;
        request.method = method;
        // Port and token are read anew for each request, since a daemon started again publishes
        // its own.
        request.url = "http://127.0.0.1:" + brv::test::readFile(locatorDir() / "Liftwell.port") + path;
        const std::string bearer = token.value_or(brv::test::readFile(locatorDir() / "Liftwell.token"));
        if (!bearer.empty()) request.headers.add("Authorization", "Bearer " + bearer);
        if (body) {
            request.headers.add("Content-Type", "application/json");
            request.body = brv::http::RequestBody::fromBytes(*body);
        }
        // The daemon is a process of its own, answering in real time.
        const brv::http::Result result = brv::http::perform(request, brv::Clock::system());
        return {result.response.status, result.response.body};
    }
    // The path is built from the job's own id, so the two cannot disagree.
    ApiReply putJob(const QJsonObject& job) {
        return api("PUT", "/jobs/" + job.value("id").toString().toStdString(),
                   QJsonDocument(job).toJson(QJsonDocument::Compact).toStdString());
    }
    QJsonObject job(const std::string& id) { return api("GET", "/jobs/" + id).json().toObject(); }
    QJsonArray jobs() { return api("GET", "/jobs").json().toArray(); }
    // A reply without a state reads as an empty string, which matches no state name, so polling
    // simply goes on until the limit.
    bool waitForState(const std::string& id, const char* state,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return waitFor([&] { return job(id).value("state").toString() == state; }, limit);
    }

private:
    // Shared by start and runAnother, so that both instances get the same -p directory and data
    // folder and really compete with each other.
    void launch(QProcess& process) {
        process.setProcessEnvironment(environment_);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(LIFTWELL_PATH, {"-p", QString::fromStdString(locatorDir().string())});
    }

    std::filesystem::path root_;
    QProcessEnvironment environment_;
    std::unique_ptr<QProcess> process_;
};

}  // namespace liftwell::integration
