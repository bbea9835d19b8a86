/*
 * Runs the whole development server: it prepares state folder, fixture, certificates and log,
 * brings up an object store, then serves the control routes and the configured services on
 * loopback. start() builds these in order of need, since each step uses results of earlier ones,
 * and listens only when all routes are in place. stop() goes the other way and also cleans up
 * after a start that failed halfway. Fault rules and the request log are shared by the HTTP router
 * and the store front, so a rule added through the control routes reaches the same list both were
 * given.
 */
#include "devserver/core/DevServer.h"
#include "devserver/core/Failure.h"
#include "devserver/core/HttpRouter.h"
#include "devserver/core/StoreFront.h"

#include "devserver/core/FixtureLoader.h"

#include "Groundwork/BRVLog.h"
#include "base/Hex.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <filesystem>

using namespace groundwork;

namespace devserver {

namespace {

// Nothing when the system has no random bytes to give: the caller must not
// fall back to a guessable value.
std::optional<std::string> randomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
    return brv::hexLower(raw.data(), raw.size());
}

// Stands in for the store when devserver runs without one: URLs point at a
// port nobody listens on and nothing can be read back.
class NoStore final : public ObjectStore {
public:
    std::string bucket() const override { return "none"; }
    std::string presign(const std::string&, const std::string& key, const std::string&,
                        const std::map<std::string, std::string>&, std::chrono::seconds) override {
        return "https://127.0.0.1:9/none/" + key;
    }
    std::optional<ObjectInfo> objectInfo(const std::string&, std::string* error) override {
        if (error) *error = "devserver runs without a store";
        return std::nullopt;
    }
};

}  // namespace

DevServer::DevServer(DevServerOptions options, brv::Clock& clock)
    : options_(std::move(options)), clock_(clock), log_(clock_) {}

// stop() may run twice, here and by an explicit call: each of its steps first checks for something
// to stop or save, or is a plain stop of a helper.
DevServer::~DevServer() { stop(); }

std::vector<RouteEntry> DevServer::routes() const { return router_ ? router_->routes() : std::vector<RouteEntry>{}; }

// Only meaningful once start() has bound the port, which is why the service context is built after
// that.
std::string DevServer::baseUrl() const {
    return std::string(options_.plainHttp ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::string DevServer::storeEndpoint() const { return store_ ? store_->settings().publicEndpoint : ""; }

ObjectStore& DevServer::store() {
    static NoStore none;
    return store_ ? static_cast<ObjectStore&>(*store_) : none;
}

// The file is tied to the position in options_.services. Reordering the services between runs that
// keep their state would hand one service the state of another.
std::string DevServer::serviceStatePath(size_t index) const {
    return stateDir_ + "/state/service-" + std::to_string(index) + ".json";
}

// Fills in the settings step by step: first where the store really is, then the address clients
// are given, and last store_ itself. On failure it may leave s3rver running, and start() then
// calls stop().
bool DevServer::startStore(std::string* error) {
    using Store = DevServerOptions::Store;
    if (options_.store == Store::None) return true;

    // The two empty texts are the public and upstream endpoints, which are known only further
    // down.
    StoreSettings settings{
        "", "", options_.storeBucket, options_.storeAccessKey, options_.storeSecretKey, tls_.caCertificatePath};
    if (options_.store == Store::External) {
        settings.upstreamEndpoint = options_.storeEndpoint;
        // Removes all trailing slashes, so "host//" becomes "host".
        while (!settings.upstreamEndpoint.empty() && settings.upstreamEndpoint.back() == '/') {
            settings.upstreamEndpoint.pop_back();
        }
        settings.caPath.clear();  // an outside store carries a certificate the system trusts
    } else {
        const std::string data = stateDir_ + "/s3rver";
        std::error_code ec;
        // Without keepState each run begins with an empty store; the folder has to be cleared
        // before s3rver opens it.
        if (!options_.keepState) std::filesystem::remove_all(data, ec);
        std::filesystem::create_directories(data, ec);
        S3rverSettings s3{options_.nodePath,          defaultS3rverLauncherPath(), data,
                          tls_.serverCertificatePath, tls_.serverKeyPath,          options_.storeBucket,
                          options_.storeAccessKey,    options_.storeSecretKey,     stateDir_ + "/s3rver.log"};
        if (!s3rver_.start(s3, error)) return false;
        // The port is asked for after the start, when s3rver has one.
        settings.upstreamEndpoint = "https://127.0.0.1:" + std::to_string(s3rver_.port());
    }
    // Without a front, clients talk to the store directly and both endpoints are the same.
    settings.publicEndpoint = settings.upstreamEndpoint;
    if (!options_.directStore) {
        storeFront_ = std::make_unique<StoreFront>(settings.upstreamEndpoint, settings.caPath, log_, faults_, clock_);
        // A store of its own, so the front never waits for store_ to be set.
        auto upstream = std::make_shared<S3Store>(settings, clock_);
        const std::string bucketPrefix = "/" + settings.bucket + "/";
        // The front reports a request path and the store wants a key: for bucket "media",
        // "/media/a/b.bin" becomes "a/b.bin". The callback shares ownership of its store, which
        // was made while both endpoints still named the upstream, so its deletes do not pass
        // through the front.
        storeFront_->setDiscardPartialObject([upstream, bucketPrefix](const std::string& path) {
            if (path.rfind(bucketPrefix, 0) != 0) return;
            std::string why;
            if (!upstream->removeObject(path.substr(bucketPrefix.size()), &why)) {
                BRVLogError("devserver: cannot delete the remains of a broken upload: %s", why.c_str());
            }
        });
        // Uploads stream through the front, so it can take what S3 takes in one
        // request (5 GiB) whatever the cap of devserver's own endpoints.
        constexpr size_t kLargestS3Request = size_t(5) << 30;
        if (!storeFront_->start(tls_.serverCertificatePath, tls_.serverKeyPath, kLargestS3Request, error)) {
            return false;
        }
        // From here on the public address is the front's, while the upstream one still names the
        // real store.
        settings.publicEndpoint = storeFront_->endpoint();
    }
    store_ = std::make_unique<S3Store>(settings, clock_);
    return true;
}

// Returns false with a reason in `error`. Failures before the store is started leave no server or
// child process running and simply return; later ones call stop() first.
bool DevServer::start(std::string* error) {
    stateDir_ = options_.stateDir.empty() ? defaultStateDir() : options_.stateDir;
    std::error_code ec;
    std::filesystem::create_directories(stateDir_, ec);
    if (ec) return fail(error, "cannot create the state folder " + stateDir_);
    // The folder holds private keys and possibly saved service state, so other users are shut out.
    std::filesystem::permissions(stateDir_, std::filesystem::perms::owner_all, ec);

    auto fixture = loadFixture(options_.fixturePath.empty() ? defaultFixturePath() : options_.fixturePath, error);
    if (!fixture) return false;
    fixture_ = std::move(*fixture);
    accounts_ = std::make_unique<Accounts>(fixture_.users);

    // Needed even with plainHttp, because s3rver and the store front serve with these files.
    auto tls = ensureTlsFiles(stateDir_ + "/tls", error);
    if (!tls) return false;
    tls_ = *tls;

    const std::string logPath =
        options_.requestLogPath.empty() ? stateDir_ + "/requests.jsonl" : options_.requestLogPath;
    // Each run starts a fresh log, so a test sees only its own requests; a run
    // that keeps its state keeps the history too.
    if (!log_.open(logPath, options_.keepState, error)) return false;
    // One rule that does not parse ends the start, so a test never runs with fewer faults than it
    // asked for.
    for (const std::string& text : options_.faults) {
        auto rule = parseFaultRule(text, error);
        if (!rule) return false;
        faults_.add(*rule);
    }
    // A configured token is taken as given; otherwise 24 random bytes, or 192 bits, are drawn for
    // this run.
    if (options_.controlToken.empty()) {
        std::optional<std::string> token = randomHex(24);
        if (!token) return fail(error, "cannot make the control token: no random bytes");
        controlToken_ = std::move(*token);
    } else {
        controlToken_ = options_.controlToken;
    }

    if (!startStore(error)) {
        stop();
        return false;
    }

    // This choice concerns only devserver's own endpoint; the local store and the front keep using
    // TLS.
    if (options_.plainHttp) {
        server_ = std::make_unique<httplib::Server>();
    } else {
        server_ = std::make_unique<httplib::SSLServer>(tls_.serverCertificatePath.c_str(), tls_.serverKeyPath.c_str());
    }
    if (!server_->is_valid()) {
        stop();
        return fail(error, "cannot load the server certificate");
    }
    server_->set_payload_max_length(options_.maxBodyBytes);
    // Stopping waits for every idle kept-alive connection to time out; with
    // the default of 5 s each test that stops a server waited that long.
    // Clients on loopback reconnect at no cost.
    server_->set_keep_alive_timeout(1);
    router_ = std::make_unique<HttpRouter>(*server_, log_, faults_, clock_);
    router_->installLogger(options_.maxBodyBytes);

    // Port 0 lets the system pick a free port and returns its number. The fixed-port call only
    // says yes or no, so a no is turned into -1 and one check below serves both cases.
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) {
        stop();
        return fail(error, "cannot listen on 127.0.0.1:" + std::to_string(options_.port));
    }

    // The services receive the store, the base URL and the accounts here, so all three must be
    // settled by now. The state folder is passed on only when state is kept.
    context_ = std::make_unique<ServiceContext>(ServiceContext{fixture_, *accounts_, store(), baseUrl(),
                                                               options_.keepState ? stateDir_ : std::string(),
                                                               &deliveries_, clock_});
    launchLinks_ = std::make_unique<LaunchLinks>(clock_);
    context_->launchLinks = launchLinks_.get();
    registerControl(*router_);
    // Each service is created, given its saved state and only then adds its routes. The position
    // `i` must match the one stop() uses when saving.
    for (size_t i = 0; i < options_.services.size(); ++i) {
        services_.push_back(options_.services[i](*context_));
        if (options_.keepState) {
            // On a first run there is no file and loadState is not called; a file that is not
            // valid JSON arrives as an empty object.
            QFile file(QString::fromStdString(serviceStatePath(i)));
            if (file.open(QIODevice::ReadOnly))
                services_.back()->loadState(QJsonDocument::fromJson(file.readAll()).object());
        }
        services_.back()->registerRoutes(*router_);
    }
    // Comes after all other routes, as httplib tries its handlers in the order they were added and
    // takes the first match.
    router_->addFallback();
    thread_ = startListening(*server_);
    // Set only at the very end, so that stop() after a failed start does not overwrite saved state
    // with that of services that were never fully loaded.
    running_ = true;
    return true;
}

// The server is stopped and its thread joined before anything is saved, so no request changes a
// service while its state is being written.
void DevServer::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    if (running_ && options_.keepState) {
        QDir().mkpath(QString::fromStdString(stateDir_ + "/state"));
        for (size_t i = 0; i < services_.size(); ++i) {
            // QSaveFile writes to a temporary file and replaces the old one on commit, so an
            // interrupted save leaves the previous state readable.
            QSaveFile file(QString::fromStdString(serviceStatePath(i)));
            if (file.open(QIODevice::WriteOnly)) {
                file.write(QJsonDocument(services_[i]->saveState()).toJson());
                file.commit();
            }
        }
    }
    // Keeps a second call, such as the destructor's, from saving again.
    running_ = false;
    // The front goes before s3rver because it forwards its requests there.
    if (storeFront_) storeFront_->stop();
    s3rver_.stop();
}

// X-Control-Token takes precedence; the Authorization header is read only when that one is absent
// or empty. "Bearer abc" yields "abc", and the prefix is matched with its exact case.
bool DevServer::authorizedControl(const Request& request) const {
    std::string given = request.get_header_value("X-Control-Token");
    const std::string authorization = request.get_header_value("Authorization");
    if (given.empty() && authorization.rfind("Bearer ", 0) == 0) given = authorization.substr(7);
    // The sizes must be equal before the compare, which reads that many bytes from both texts. Its
    // time does not depend on where they differ.
    return given.size() == controlToken_.size() && CRYPTO_memcmp(given.data(), controlToken_.data(), given.size()) == 0;
}

void DevServer::registerControl(HttpRouter& router) {
    // Wraps a handler so that its body runs only after the token check. The body is captured by
    // value, since the lambdas written here are gone when this method returns but the routes live
    // on.
    auto guarded = [this](auto body) {
        return [this, body](const Request& request, Response& response, Exchange& exchange) {
            if (!authorizedControl(request)) {
                response.status = 401;
                response.set_content("{\"error\":\"control token required\"}", "application/json");
                return;
            }
            body(request, response, exchange);
        };
    };
    // Adds each rule's id to its own JSON form; it is the same id that the POST below returned for
    // it.
    auto listFaults = [this](Response& response) {
        QJsonArray rules;
        for (const auto& [id, rule] : faults_.list()) {
            QJsonObject item = rule.toJson();
            item["id"] = id;
            rules.append(item);
        }
        response.set_content(QJsonDocument(QJsonObject{{"faults", rules}}).toJson(QJsonDocument::Compact).toStdString(),
                             "application/json");
    };
    router.get("/_control/faults", "control.listFaults",
               guarded([listFaults](const Request&, Response& response, Exchange&) { listFaults(response); }));
    router.post("/_control/faults", "control.addFault",
                guarded([this](const Request& request, Response& response, Exchange& exchange) {
                    std::string why;
                    // The body goes through the same parser as the rules in the start options, so
                    // both accept the same texts.
                    auto rule = parseFaultRule(request.body, &why);
                    if (!rule) {
                        response.status = 400;
                        response.set_content(QJsonDocument(QJsonObject{{"error", QString::fromStdString(why)}})
                                                 .toJson(QJsonDocument::Compact)
                                                 .toStdString(),
                                             "application/json");
                        return;
                    }
                    const int id = faults_.add(*rule);
                    exchange.note("fault", rule->text());
                    response.status = 201;
                    response.set_content(
                        QJsonDocument(QJsonObject{{"id", id}, {"rule", QString::fromStdString(rule->text())}})
                            .toJson(QJsonDocument::Compact)
                            .toStdString(),
                        "application/json");
                }));
    router.del("/_control/faults", "control.clearFaults",
               guarded([this](const Request&, Response& response, Exchange&) {
                   // This also drops the rules given at start, which sit in the same list.
                   faults_.clear();
                   response.status = 204;
               }));
    // A sign-in for a fixture user without going through a sign-in service:
    // scripts that drive a client (the demo) hand the token over themselves.
    // Only the user's name is noted; the token travels in the reply alone.
    router.post("/_control/tokens", "control.issueToken",
                guarded([this](const Request& request, Response& response, Exchange& exchange) {
                    auto refuse = [&response](int status, const QString& why) {
                        response.status = status;
                        response.set_content(
                            QJsonDocument(QJsonObject{{"error", why}}).toJson(QJsonDocument::Compact).toStdString(),
                            "application/json");
                    };
                    QJsonParseError parseError;
                    const QJsonDocument document =
                        QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &parseError);
                    // Reading before the check is fine: a document that is broken or not an object
                    // gives an empty object, whose "user" is undefined and fails isString below.
                    const QJsonValue userName = document.object().value("user");
                    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !userName.isString()) {
                        refuse(400, "expected a JSON object with the text member \"user\"");
                        return;
                    }
                    // Noted before the lookup, so the log also shows the name when the answer is
                    // 404.
                    exchange.note("user", userName.toString().toStdString());
                    const std::optional<User> user = accounts_->findUser(userName.toString().toStdString());
                    if (!user) {
                        refuse(404, "no such user");
                        return;
                    }
                    response.status = 201;
                    // Each call issues a new token and leaves the user's earlier ones valid. It is
                    // stored in the same Accounts object the services use.
                    response.set_content(
                        QJsonDocument(QJsonObject{{"token", QString::fromStdString(accounts_->issueToken(*user))}})
                            .toJson(QJsonDocument::Compact)
                            .toStdString(),
                        "application/json");
                }));
    // Reads the whole log file anew for each request and returns it as it is, one JSON object per
    // line; a file that cannot be opened gives an empty body.
    router.get("/_control/requests", "control.requests", guarded([this](const Request&, Response& response, Exchange&) {
                   QFile file(QString::fromStdString(log_.path()));
                   file.open(QIODevice::ReadOnly);
                   response.set_content(file.readAll().toStdString(), "application/x-ndjson");
               }));
}

}  // namespace devserver
