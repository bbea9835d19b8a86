/*
 * Runs the real brivarod program against a local development server, with a home folder and a
 * keyring of its own, so that tests can hand recordings over and see what becomes of them. setUp
 * fixes the order: the server comes first because its CA path goes into the settings, then the
 * settings and variables are written, then the keyring starts, and the daemon last. After that a
 * test submits a recording through the bus proxy, polls its state and may kill and restart the
 * daemon on the same home. The helpers at the end read JSON state, zip archives and the server's
 * request log to check the result.
 */
#include "tests/integration/brivarod/support/BrivarodHarness.h"
#include "tests/support/KeychainCalls.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QThread>
#include <QUrlQuery>

#include "devserver/Services.h"
#include "keychain/SecretServiceKeychain.h"

#ifndef BRIVAROD_PATH
#error "BRIVAROD_PATH must name the brivarod program"
#endif

namespace brivarod::integration {

namespace {

// Used both for the user "ada" and as the delivery's owner in the fixture, so the token from
// issueToken() belongs to the owner of that delivery.
const char kUserId[] = "b4c31556-af5d-489b-abd4-965a9ab71862";

// Runs a short helper program to its end; its stdout, or nothing when it failed.
std::optional<std::string> runTool(const QString& program, const QStringList& arguments) {
    // The arguments go to the program as a list with no shell between, so paths with spaces need
    // no quoting.
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) return std::nullopt;
    if (!process.waitForFinished(60000)) {
        // The second wait lets the killed process be reaped before the QProcess object goes out of
        // scope.
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
    return process.readAllStandardOutput().toStdString();
}

}  // namespace

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Polls done() and handles Qt events in the pauses, so bus replies and process signals still
// arrive while a test waits. The limit can be overrun by part of a pause: with a limit of 100 ms
// and a pause of 40 ms the checks fall at about 0, 40, 80 and 120 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
    QDeadlineTimer deadline(limit.count());
    while (!done()) {
        // One last look, so a condition that came true just as time ran out still counts.
        if (deadline.hasExpired()) return done();
        QDeadlineTimer nextCheck(every.count());
        while (!nextCheck.hasExpired()) {
            // processEvents returns at once when nothing is pending; the short sleep below keeps
            // this loop from using a full core.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(500);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

UploadServer::UploadServer(std::vector<std::string> faults, brv::Clock* clock, ServerSite site) {
    const std::string fixturePath = (dir_.path() / "fixture.json").string();
    // The site's members are pasted in as raw JSON. fixtureMembers is followed by a comma here, so
    // it must hold at least one member and no trailing comma; uploadMembers stands directly before
    // "deliveries", so it must be empty or end in a comma. The unnamed stream closes at the end of
    // the statement, which puts the whole file on disk before the server is made.
    std::ofstream(fixturePath) << R"({
  "users": [{"userId": ")" << kUserId
                               << R"(", "userName": "ada",
             "password": "correct horse battery", "displayName": "Ada Lindqvist"}],
  )" << site.fixtureMembers << R"(,
  "upload": {)" << site.uploadMembers
                               << R"("deliveries": [{"id": ")" << kDeliveryId << R"(", "sessionId": ")" << kSessionId
                               << R"(",
                             "ownerUserId": ")"
                               << kUserId << R"("}]}
})";
    devserver::HarnessOptions options;
    options.withStore = true;
    options.fixturePath = fixturePath;
    options.services = {devserver::makeUploadApiService};
    options.services.insert(options.services.end(), site.services.begin(), site.services.end());
    options.faults = std::move(faults);
    options.clock = clock;
    if (site.keepState) options.adjust = [](devserver::DevServerOptions& o) { o.keepState = true; };
    harness_ = std::make_unique<devserver::DevServerHarness>(options);
}

std::string UploadServer::error() const {
    // A fault rule that did not parse is reported ahead of the server's own error, and
    // clearFaults() leaves it in place.
    if (!faultError_.empty()) return faultError_;
    return harness_ ? harness_->error() : "devserver was not made";
}

std::string UploadServer::hostname() const {
    const std::string base = harness_->baseUrl();
    const std::string scheme = "https://";
    return base.rfind(scheme, 0) == 0 ? base.substr(scheme.size()) : base;
}

std::string UploadServer::issueToken() {
    // Looks up the user that the constructor's fixture adds; without that user the token is an
    // empty string.
    std::optional<devserver::User> ada = harness_->server().accounts().findUser("ada");
    return ada ? harness_->server().accounts().issueToken(*ada) : std::string();
}

// The delivery id is put in lower case but the upload name is kept as it is, so the name must
// match the stored one letter for letter.
std::string UploadServer::objectKey(const std::string& uploadName) { return lowerCase(kDeliveryId) + "/" + uploadName; }

std::optional<devserver::ObjectStore::ObjectInfo> UploadServer::objectInfo(const std::string& uploadName) {
    std::string error;
    return harness_->server().store().objectInfo(objectKey(uploadName), &error);
}

std::optional<std::string> UploadServer::fetchObject(const std::string& uploadName) {
    const std::string url =
        harness_->server().store().presign("GET", objectKey(uploadName), "", {}, std::chrono::seconds(300));
    const std::string target = (dir_.path() / "fetched").string();
    // Each call downloads to the same file, so the old one is removed first; bytes from an earlier
    // fetch cannot then pass for this object's.
    std::filesystem::remove(target);
    // With --fail an HTTP error makes curl exit with a non-zero code, so runTool gives nothing and
    // the error page is not returned as the object's content.
    if (!runTool("curl", {"-sS", "--fail", "--cacert", QString::fromStdString(caPath()), "-o",
                          QString::fromStdString(target), QString::fromStdString(url)}))
        return std::nullopt;
    return brv::test::readFile(target);
}

std::vector<QJsonObject> UploadServer::requestLog(const std::string& route) const {
    // An empty route stands for the whole log.
    return route.empty() ? harness_->requestLog() : harness_->requestLog(route);
}

// Adds a rule to the server while it runs. A rule that does not parse changes nothing there; its
// text and the parser's message are kept for error().
bool UploadServer::addFault(const std::string& rule) {
    std::string error;
    std::optional<devserver::FaultRule> parsed = devserver::parseFaultRule(rule, &error);
    if (!parsed) {
        faultError_ = "bad fault rule " + rule + ": " + error;
        return false;
    }
    harness_->server().faults().add(*parsed);
    return true;
}

void UploadServer::clearFaults() { harness_->server().faults().clear(); }

// ---------------------------------------------------------------------------

std::vector<std::string> TestRecording::streamPaths() const {
    std::vector<std::string> paths;
    for (const auto& file : streams) paths.push_back(file.path);
    return paths;
}

std::vector<std::string> TestRecording::eventPaths() const {
    std::vector<std::string> paths;
    for (const auto& file : events) paths.push_back(file.path);
    return paths;
}

// The pointers lead into this recording's own vectors, so they hold only while it lives and no
// file is added. Streams come first, then events.
std::vector<const RecordingFile*> TestRecording::allFiles() const {
    std::vector<const RecordingFile*> files;
    for (const auto& file : streams) files.push_back(&file);
    for (const auto& file : events) files.push_back(&file);
    return files;
}

RecordingBuilder::RecordingBuilder(const std::filesystem::path& folder, std::string guid) {
    // The folder must exist before canonical() is called, which throws for a missing path. The
    // canonical form is absolute and free of symbolic links, and the file paths are built on it.
    std::filesystem::create_directories(folder);
    recording_.guid = std::move(guid);
    recording_.folder = std::filesystem::canonical(folder).string();
}

RecordingFile RecordingBuilder::write(const std::string& relativePath, const std::string& bytes,
                                      std::string uploadName) {
    // relativePath must not be absolute, as the / operator would then drop the recording's folder.
    // It may name subfolders, which are made on the next line.
    const std::filesystem::path path = std::filesystem::path(recording_.folder) / relativePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The bytes are kept in memory beside the path, so a test can compare an upload with them
    // without reading the file again.
    return {path.string(), std::move(uploadName), bytes};
}

RecordingBuilder& RecordingBuilder::stream(const std::string& relativePath, std::size_t size, std::string uploadName) {
    // Streams and events draw on one seed counter, so each file gets its own seed, and the same
    // sequence of calls uses the same seeds again.
    recording_.streams.push_back(write(relativePath, patternedBytes(size, seed_++), std::move(uploadName)));
    return *this;
}

RecordingBuilder& RecordingBuilder::event(const std::string& relativePath, std::size_t size, std::string uploadName) {
    recording_.events.push_back(write(relativePath, patternedBytes(size, seed_++), std::move(uploadName)));
    return *this;
}

RecordingBuilder& RecordingBuilder::extra(const std::string& relativePath, const std::string& bytes) {
    // The file lands in the folder but in neither list, so submit() does not name it to the
    // daemon.
    write(relativePath, bytes, "");
    return *this;
}

// ---------------------------------------------------------------------------

namespace {

// Paths relative to the temporary folder. The constructor makes these folders and environment()
// points the variables at them, both from this one table.
const char* const kXdgFolders[][2] = {
    {"XDG_CONFIG_HOME", "home/.config"},
    {"XDG_DATA_HOME", "home/.local/share"},
    {"XDG_STATE_HOME", "home/.local/state"},
    {"XDG_CACHE_HOME", "home/.cache"},
    {"XDG_RUNTIME_DIR", "run"},
};

}  // namespace

PrivateHome::PrivateHome() {
    // Without a temporary folder nothing is made; setUp asks isValid() before it uses this home.
    if (!dir_.isValid()) return;
    std::filesystem::create_directories(home());
    for (const auto& [name, folder] : kXdgFolders) {
        std::filesystem::create_directories(dir_.path() / folder);
        // The XDG rules demand a runtime folder that only its owner can enter; the other folders
        // get the same mode.
        std::filesystem::permissions(dir_.path() / folder, std::filesystem::perms::owner_all);
    }
    std::filesystem::create_directories(settingsPath().parent_path());
}

std::filesystem::path PrivateHome::settingsPath() const { return home() / ".config" / "brivaro" / "brivarod.ini"; }

void PrivateHome::writeSettings(const std::map<std::string, QVariant>& values) const {
    // Keys already in the file that values does not name stay as they were.
    QSettings settings(QString::fromStdString(settingsPath().string()), QSettings::IniFormat);
    for (const auto& [key, value] : values) settings.setValue(QString::fromStdString(key), value);
    // Forces the values to disk now, ahead of a daemon that starts later as a separate process.
    settings.sync();
}

QProcessEnvironment PrivateHome::environment() const {
    // Starts from the test's own environment, so PATH and the session bus address carry over. The
    // extra variables are inserted last and therefore win over HOME and the XDG folders.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home().string()));
    for (const auto& [name, folder] : kXdgFolders)
        environment.insert(name, QString::fromStdString((dir_.path() / folder).string()));
    for (const auto& [name, value] : extra_)
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    return environment;
}

// ---------------------------------------------------------------------------

namespace {

bool secretServiceOnBus() {
    // The pointer is null when there is no bus connection, which counts as no service.
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

}  // namespace

Keyring::~Keyring() {
    if (process_.state() != QProcess::NotRunning) {
        // Asks politely first and kills only after five seconds. The last wait returns at once if
        // the process has already ended.
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
}

std::optional<std::string> Keyring::start(const QProcessEnvironment& environment) {
    // Holds for an unset variable as well as an empty one. The returned text is the reason for not
    // starting; no value means success.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return "needs a private session bus: run the test under dbus-run-session";
    if (!QDBusConnection::sessionBus().isConnected()) return "cannot connect to the session bus";
    // Must come before our own daemon starts: the wait below looks only for the service name and
    // would be satisfied by a foreign service.
    if (secretServiceOnBus()) return "a Secret Service already runs on this bus; the test uses only its own";
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --foreground keeps the daemon as our direct child, so the destructor can stop it; --unlock
    // makes it read the password from standard input.
    process_.start(QStringLiteral("gnome-keyring-daemon"), {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                                                            QStringLiteral("--components=secrets")});
    if (!process_.waitForStarted(5000)) return "gnome-keyring-daemon cannot be started";
    // An empty password line: the login keyring is made with it and unlocked.
    process_.write("\n");
    // Ends the daemon's input once the line has been written.
    process_.closeWriteChannel();
    if (!waitUntil(secretServiceOnBus, 10s)) return "gnome-keyring-daemon did not offer the Secret Service";
    // A keyring that is there but locked would let the daemon run without
    // its tokens; the tests that restart it need them.
    brv::keychain::SecretServiceKeychain probe;
    if (auto error = brv::test::writeNow(probe, "com.brivaro.test", "probe", "probe"))
        return "the keyring cannot be unlocked here: " + error->message();
    // The probe entry has shown that writing works and is removed, so tests begin without it.
    brv::test::deleteNow(probe, "com.brivaro.test", "probe");
    return std::nullopt;
}

// ---------------------------------------------------------------------------

bool daemonOnBus() {
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QString::fromStdString(liftwellServiceName())).value();
}

BrivarodProcess::BrivarodProcess(const PrivateHome& home) : home_(home) {
    process_.setWorkingDirectory(QString::fromStdString(home.home().string()));
    // The daemon's standard error goes to the same output file as its standard output.
    process_.setProcessChannelMode(QProcess::MergedChannels);
}

BrivarodProcess::~BrivarodProcess() {
    if (running()) {
        // No orderly shutdown here: a daemon still running when the test ends is killed outright.
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool BrivarodProcess::start(std::string* error) {
    const std::string logPath = (home_.root() / "brivarod-output.txt").string();
    // Appending keeps the text of earlier runs, so after a restart output() returns that of both.
    process_.setStandardOutputFile(QString::fromStdString(logPath), QIODevice::Append);
    process_.setProcessEnvironment(home_.environment());
    ++runs_;
    process_.start(QStringLiteral(BRIVAROD_PATH), {});
    if (!process_.waitForStarted(10000)) {
        *error = "brivarod cannot be started: " + process_.errorString().toStdString();
        return false;
    }
    // The wait also ends when the process exits, so a daemon that dies at startup is reported at
    // once and not after 20 seconds. The second running() tells that case from success.
    const bool onBus = waitUntil([&] { return daemonOnBus() || !running(); }, 20s) && running();
    if (!onBus) {
        *error = "brivarod did not take its bus name (run " + std::to_string(runs_) + "); output:\n" + output();
        return false;
    }
    return true;
}

// For runs that should end by themselves, so the bus name is not awaited. No value means that the
// program did not start, outlived the limit and was killed, or crashed; otherwise it is the exit
// code.
std::optional<int> BrivarodProcess::runExpectingExit(std::chrono::milliseconds limit) {
    const std::string logPath = (home_.root() / "brivarod-output.txt").string();
    process_.setStandardOutputFile(QString::fromStdString(logPath), QIODevice::Append);
    process_.setProcessEnvironment(home_.environment());
    ++runs_;
    process_.start(QStringLiteral(BRIVAROD_PATH), {});
    if (!process_.waitForStarted(10000)) return std::nullopt;
    if (!waitUntil([&] { return !running(); }, limit)) {
        kill9();
        return std::nullopt;
    }
    if (process_.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return process_.exitCode();
}

void BrivarodProcess::kill9() {
    if (!running()) return;
    process_.kill();
    process_.waitForFinished(10000);
    // The bus lets the name go once it sees the connection closed.
    waitUntil([] { return !daemonOnBus(); }, 10s);
}

// Gives the exit code of an orderly stop. A daemon that was not running, had to be killed after 20
// seconds or died from the signal itself gives no value.
std::optional<int> BrivarodProcess::terminate() {
    if (!running()) return std::nullopt;
    process_.terminate();
    if (!process_.waitForFinished(20000)) {
        process_.kill();
        process_.waitForFinished(5000);
        return std::nullopt;
    }
    waitUntil([] { return !daemonOnBus(); }, 10s);
    if (process_.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return process_.exitCode();
}

std::string BrivarodProcess::output() const { return brv::test::readFile(home_.root() / "brivarod-output.txt"); }

// ---------------------------------------------------------------------------

std::vector<std::string> nonTextLeaves(const QVariant& value, const std::string& where) {
    // Walks maps and lists and names each leaf that is not a string by its path. With where as
    // "entry", a map whose "files" list holds "a" and the int 3 gives "entry/files[1] is a int".
    // Empty maps and lists add nothing.
    std::vector<std::string> found;
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            auto inner = nonTextLeaves(it.value(), where + "/" + it.key().toStdString());
            found.insert(found.end(), inner.begin(), inner.end());
        }
    } else if (value.typeId() == QMetaType::QVariantList) {
        const QVariantList list = value.toList();
        for (qsizetype i = 0; i < list.size(); ++i) {
            auto inner = nonTextLeaves(list[i], where + "[" + std::to_string(i) + "]");
            found.insert(found.end(), inner.begin(), inner.end());
        }
    } else if (value.typeId() != QMetaType::QString) {
        // Other container types, such as QStringList, are reported here as leaves. An invalid
        // QVariant has no type name and shows as "nothing".
        found.push_back(where + " is a " + std::string(value.typeName() ? value.typeName() : "nothing"));
    }
    return found;
}

// ---------------------------------------------------------------------------

std::optional<std::string> BrivarodHarness::setUp(Options options, bool* fatal) {
    *fatal = true;
    // fatal stays true on each path except a keyring that cannot start, and also on success, so it
    // says something only when a reason is returned.
    server_ = std::make_unique<UploadServer>(options.faults, nullptr, std::move(options.site));
    if (!server_->ok()) return "devserver did not start: " + server_->error();
    if (!home_.isValid()) return "no private home folder";
    token_ = server_->issueToken();

    std::map<std::string, QVariant> settings = options.extraSettings;
    // The three settings below are written over the caller's extras, so extraSettings cannot
    // change them.
    settings["ArchiveDirectory"] = QString::fromStdString(home_.archiveDirectory().string());
    settings["CABundlePath"] = QString::fromStdString(server_->caPath());
    settings["ConcurrentUploadLimit"] = options.concurrentUploadLimit;
    home_.writeSettings(settings);
    // Has to come before both the keyring and the daemon start, since each takes its environment
    // at that moment.
    for (const auto& [name, value] : options.environment) home_.setVariable(name, value);

    if (auto why = keyring_.start(home_.environment())) {
        *fatal = false;
        return *why;
    }
    daemon_ = std::make_unique<BrivarodProcess>(home_);
    std::string error;
    if (!daemon_->start(&error)) return error;
    proxy_.setTimeout(10s);
    return std::nullopt;
}

XPCResult<XPCNothing> BrivarodHarness::submit(const TestRecording& recording, const std::string& token) {
    // Both times come from one clock reading, so the span handed over is exactly one hour.
    const auto now = std::chrono::system_clock::now();
    return proxy_.uploadRecordingWithGuid(recording.guid, kSessionId, kDeliveryId, now - 1h, now, recording.folder,
                                          server_->hostname(), token, recording.streamPaths(), recording.eventPaths());
}

std::optional<QVariantMap> BrivarodHarness::status(const std::string& guid) {
    auto reply = proxy_.statusOfRecordingWithGuid(guid);
    if (!reply.ok()) return std::nullopt;
    return reply.value();
}

std::string BrivarodHarness::stateOf(const std::string& guid) {
    auto entry = status(guid);
    // Empty when the call failed or the entry has no "state" text, so waitForState simply keeps
    // polling through such replies.
    return entry ? entry->value("state").toString().toStdString() : std::string();
}

bool BrivarodHarness::waitForState(const std::string& guid, const std::string& state, std::chrono::milliseconds limit) {
    // "failed" is where a recording rests until it is handed over again, so
    // waiting for anything else ends there.
    std::string now;
    waitUntil(
        [&] {
            now = stateOf(guid);
            return now == state || (now == "failed" && state != "failed");
        },
        limit, 50ms);
    // Compares the last polled state, because waitUntil also returns true when "failed" ended the
    // wait early.
    return now == state;
}

bool BrivarodHarness::restart(std::string* error) {
    // A hard kill, so the new run has only what the old one had already saved. Home and keyring
    // stay the same.
    if (daemon_->running()) daemon_->kill9();
    return daemon_->start(error);
}

// ---------------------------------------------------------------------------

QJsonValue readJsonFile(const std::filesystem::path& path) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(brv::test::readFile(path)));
    if (document.isArray()) return document.array();
    if (document.isObject()) return document.object();
    // Text that is not valid JSON gives a null value, in which findObjects finds nothing.
    return QJsonValue();
}

std::vector<QJsonObject> findObjects(const QJsonValue& value, const std::function<bool(const QJsonObject&)>& match) {
    std::vector<QJsonObject> found;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        // An outer object is listed before those inside it, and the search goes on within a match,
        // so nested matches are found too.
        if (match(object)) found.push_back(object);
        for (auto it = object.begin(); it != object.end(); ++it) {
            auto inner = findObjects(it.value(), match);
            found.insert(found.end(), inner.begin(), inner.end());
        }
    } else if (value.isArray()) {
        for (const QJsonValue& element : value.toArray()) {
            auto inner = findObjects(element, match);
            found.insert(found.end(), inner.begin(), inner.end());
        }
    }
    return found;
}

// Finds part numbers at whatever depth they are saved. An object with "part" {"path": path,
// "number": 3} and "state" {"name": "uploaded", "etag": "x"} adds 3; the same number found twice
// counts once.
std::set<int> savedUploadedParts(const QJsonValue& state, const std::string& path) {
    std::set<int> numbers;
    const auto partUploaders = findObjects(state, [&](const QJsonObject& object) {
        const QJsonObject part = object.value("part").toObject();
        return part.value("path").toString().toStdString() == path && object.value("state").isObject();
    });
    for (const QJsonObject& uploader : partUploaders) {
        const QJsonObject partState = uploader.value("state").toObject();
        // A part marked as uploaded but saved without an etag is left out.
        if (partState.value("name").toString() == "uploaded" && !partState.value("etag").toString().isEmpty())
            numbers.insert(uploader.value("part").toObject().value("number").toInt());
    }
    return numbers;
}

std::vector<std::string> zipEntries(const std::filesystem::path& zip) {
    std::vector<std::string> names;
    auto listing = runTool("unzip", {"-Z1", QString::fromStdString(zip.string())});
    // A failed unzip also gives an empty list, so the result alone does not prove that an archive
    // is empty.
    if (!listing) return names;
    std::string line;
    for (char c : *listing) {
        if (c == '\n') {
            if (!line.empty()) names.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Keeps a last name that has no newline after it.
    if (!line.empty()) names.push_back(line);
    return names;
}

std::optional<std::string> zipEntry(const std::filesystem::path& zip, const std::string& name) {
    // -p writes only the entry's bytes to standard output. unzip reads the name as a pattern, so
    // *, ? and [ in it can match other entries.
    return runTool("unzip", {"-p", QString::fromStdString(zip.string()), QString::fromStdString(name)});
}

// Lists part numbers in log order, repeats included, and a status of 0 accepts every answer. If
// part 2 was answered 503 and then 200, status 0 gives 2, 2 and status 200 gives one 2. The method
// is not checked, so the lines passed in must already be PUTs.
std::vector<int> partPuts(const std::vector<QJsonObject>& storePutLines, const std::string& key, int status) {
    std::vector<int> numbers;
    for (const QJsonObject& line : storePutLines) {
        if (line.value("path").toString().toStdString() != "/brivaro-uploads/" + key) continue;
        if (status != 0 && line.value("status").toInt() != status) continue;
        const QUrlQuery query(line.value("query").toString());
        // A PUT of a whole object has no part number and is skipped.
        if (!query.hasQueryItem("partNumber")) continue;
        numbers.push_back(query.queryItemValue("partNumber").toInt());
    }
    return numbers;
}

}  // namespace brivarod::integration
