/*
 * Builds a complete signed-out site for a test and takes it through sign-in and sign-out. start()
 * goes from keyring to server to controller, in that order because the controller's environment
 * needs the server's certificate path. The controller, the service options and the folders client
 * share one cookie jar and one manual clock, so a session opened by signIn() holds for the other
 * calls too. Waiting is done by running the event loop until a condition holds, with the clock
 * moved by hand.
 */
#include "tests/support/SignedInSite.h"

#include "recorder/Services/REST/BRVRESTAPIClient.h"
#include "recorder/Services/REST/BRVRESTMethodCaller.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>

#include <algorithm>

#include "devserver/Services.h"
#include "devserver/core/Faults.h"
#include "recorder/Services/SettingsKeys.h"
#include "tests/support/EventLoop.h"

namespace brv::test {

namespace {

// User name first, password second. signIn() looks the user up here, so another user needs a row
// of its own.
constexpr const char* kPasswords[][2] = {{"ada", "correct horse battery"}, {"ben", "staple tide lantern"}};

}  // namespace

SignedInSite::SignedInSite(std::string fixture) : fixture_(std::move(fixture)) {}

SignedInSite::~SignedInSite() {
    // Calls still under way (a folder page, a sign-in) hold the controller
    // and transfers that read this site's clock: they must end before the
    // clock and the server go.
    const std::weak_ptr<brivaro::LoginController> weak = controller;
    // Gives up the site's own reference, so the weak pointer expires once the last call lets go. A
    // test that keeps its own copy of `controller` past this point makes the check below fail.
    controller.reset();
    processEvents();
    if (!runEventLoopUntil([&] { return weak.expired(); }))
        ADD_FAILURE()
            << "the sign-in controller is still held after the test: a call never ended or a reference leaked";
}

void SignedInSite::start(const QJsonObject& soapMembers, const QJsonArray& folders,
                         const std::function<void(QJsonObject& fixture)>& edit) {
    const std::string why = keyring_.start();
    if (!why.empty()) GTEST_SKIP() << why;
    // An ASSERT inside startServer() returns from that function alone; this wrapper stops here
    // too, before makeController() uses a server that may not exist.
    ASSERT_NO_FATAL_FAILURE(startServer(soapMembers, folders, edit));
    makeController();
}

void SignedInSite::startServer(const QJsonObject& soapMembers, const QJsonArray& folders,
                               const std::function<void(QJsonObject& fixture)>& edit) {
    QFile file(QString::fromStdString(fixture_));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject fixture = QJsonDocument::fromJson(file.readAll()).object();
    // toObject() gives a copy, so the merged members take effect when it is stored back below.
    // Members not named in soapMembers keep the fixture's values.
    QJsonObject soap = fixture["soap"].toObject();
    for (auto it = soapMembers.begin(); it != soapMembers.end(); ++it) soap[it.key()] = it.value();
    fixture["soap"] = soap;
    // An empty array means "keep the fixture's folders"; a site without folders has to be made
    // through `edit`, which runs last and sees the merged result.
    if (!folders.isEmpty()) fixture["folders"] = folders;
    if (edit) edit(fixture);
    // Each start writes a new file, fixture-1.json, then fixture-2.json, and leaves the site's
    // source fixture untouched.
    const auto path = dir.path() / ("fixture-" + std::to_string(++fixtures_) + ".json");
    QFile out(QString::fromStdString(path.string()));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(fixture).toJson());
    // Closed, and so flushed, before the server is given the path.
    out.close();

    devserver::HarnessOptions options;
    options.services = {devserver::makeRecorderSoapService, devserver::makeFoldersApiService};
    options.fixturePath = path.string();
    options.clock = &serverClock;
    // A restart keeps the site's port and, in its state folder, its certificate.
    options.adjust = [port = port_, state = (dir.path() / "devserver").string()](devserver::DevServerOptions& o) {
        // port_ is 0 for the first start; after that it is the port the first server got.
        o.port = port;
        o.stateDir = state;
    };
    // The old server must be gone before the new one is built: assigning directly would construct
    // the new one while the old still holds the port.
    server.reset();
    server = std::make_unique<devserver::DevServerHarness>(options);
    ASSERT_TRUE(server->ok()) << server->error();
    port_ = server->server().port();
    settings.setString(brivaro::settingkeys::kServer, server->baseUrl().substr(std::string("https://").size()));
}

// Needs a started server for the certificate path. The environment points at members of this
// object, so the controller may not outlive them; the destructor sees to that.
void SignedInSite::makeController() {
    brivaro::LoginController::Environment environment;
    environment.clock = &clock;
    environment.host = &host_;
    environment.settings = &settings;
    environment.keychain = &helper_;
    environment.cookieJar = jar;
    environment.serviceOptions.caBundlePath = server->caPath();
    environment.serviceOptions.logSoap = false;
    environment.recorderVersion = "1.0.0";
    environment.buildVersion = "1.0.0";
    environment.machineInfo = signintest::machine;
    controller = brivaro::LoginController::create(environment);
}

void SignedInSite::signIn(const std::string& user) {
    const auto* entry =
        std::find_if(std::begin(kPasswords), std::end(kPasswords), [&](const auto& pair) { return user == pair[0]; });
    // Returns for an unknown user before the end pointer would be dereferenced.
    ASSERT_NE(entry, std::end(kPasswords));
    settings.setString(brivaro::settingkeys::kLogin, user);
    controller->setPassword(std::string((*entry)[1]));
    // Marks where this sign-in's delays begin, so that a 4.0 left by an earlier one is not taken
    // for the new one: after three earlier delays the search starts at index 3.
    const std::size_t before = clock.delays().size();
    controller->logIn();
    // The reply waits 4 s on the clock before it is applied.
    ASSERT_TRUE(runEventLoopUntil([&] {
        const auto delays = clock.delays();
        return std::find(delays.begin() + std::ptrdiff_t(before), delays.end(), 4.0) != delays.end();
    }));
    // Moved once the delay is known to be on the clock; a wait that began after the move would
    // count its 4 s from the later time.
    clock.advance(4.0);
    ASSERT_TRUE(runEventLoopUntil([&] { return controller->loggedIn() && !controller->signingIn(); }));
    processEvents();  // the notice to the observers
}

void SignedInSite::signOut() {
    controller->logOut();
    // Unlike signIn(), this waits without moving the clock.
    ASSERT_TRUE(runEventLoopUntil([&] { return !controller->loggedIn() && !controller->signingIn(); }));
    processEvents();
}

std::vector<std::string> SignedInSite::queries(const std::string& route) const {
    std::vector<std::string> lines;
    for (const auto& line : server->requestLog(route)) lines.push_back(line["query"].toString().toStdString());
    return lines;
}

std::vector<std::string> SignedInSite::soapMethods() const {
    // One entry for each logged request, in log order; a line without a method name gives an empty
    // string, not a gap.
    std::vector<std::string> methods;
    for (const auto& line : server->requestLog("soap.recorder"))
        methods.push_back(line["notes"].toObject()["soapMethod"].toString().toStdString());
    return methods;
}

void SignedInSite::addFault(const std::string& rule) {
    std::string error;
    const auto parsed = devserver::parseFaultRule(rule, &error);
    ASSERT_TRUE(parsed) << error;
    // The rule goes to the current server object, which startServer() replaces. A rule that does
    // not parse fails the test above and adds nothing.
    server->server().faults().add(*parsed);
}

brivaro::RecorderService::Options SignedInSite::serviceOptions() {
    brivaro::RecorderService::Options options;
    options.cookieJar = jar;
    options.caBundlePath = server->caPath();
    options.logSoap = false;
    options.clock = &clock;
    return options;
}

brivaro::CoursesController::Environment SignedInSite::coursesEnvironment(
    std::shared_ptr<brv::dispatch::Queue> pollerQueue) {
    brivaro::CoursesController::Environment environment;
    environment.clock = &clock;
    environment.pollerQueue = std::move(pollerQueue);
    environment.settings = &settings;
    environment.serviceOptions = serviceOptions();
    // 0x80000000 is half of 2^32; a constant in place of a random number makes the pauses repeat
    // exactly.
    environment.random = [] { return 0x80000000u; };
    return environment;
}

// The parameter hides the member of the same name, hence this->server for the certificate.
std::unique_ptr<brivaro::BRVFoldersAPIClient> SignedInSite::foldersClient(const std::string& server) {
    auto caller = brivaro::BRVRESTAPIClient::asyncRESTAPICaller(server, jar, clock);
    // A local copy: the certificate path reaches the caller through setClient(), which has to
    // happen before the caller is moved away.
    brivaro::BRVRESTClient client = caller->client();
    client.caBundlePath = this->server->caPath();
    caller->setClient(client);
    return brivaro::BRVRESTAPIClient::foldersAPIWithCaller(std::move(caller));
}

}  // namespace brv::test
