// The whole devserver in one object: TLS transport, the endpoint groups, the
// request log, fault rules, the control endpoint and the object store (with the
// s3rver child and the store front). main.cpp and the test harness both run it.
#pragma once

#include "devserver/core/Certificates.h"
#include "devserver/core/DevServerOptions.h"
#include "devserver/core/Faults.h"
#include "devserver/core/LaunchLinks.h"
#include "devserver/core/RequestLog.h"
#include "devserver/core/RouteEntry.h"
#include "devserver/core/S3Store.h"
#include "devserver/core/S3rverProcess.h"

#include <memory>
#include <thread>

// The HTTP server stays out of this header: tests that run a whole server
// include it, and cpp-httplib is heavy to compile.
namespace httplib {
class Server;
}

namespace devserver {

class HttpRouter;
class StoreFront;

class DevServer {
public:
    // Faults' delays and the request log's times run on `clock`.
    DevServer(DevServerOptions options, brv::Clock& clock);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Loads the fixture, makes the certificates, starts the store and begins
    // serving on a thread of its own. Call it from a thread that outlives the
    // server (the s3rver child dies with the thread that started it).
    bool start(std::string* error);
    // Stops serving, saves state when asked to, stops s3rver.
    void stop();

    std::string baseUrl() const;  // "https://127.0.0.1:PORT" (http:// with plain HTTP)
    int port() const { return port_; }
    std::string caPath() const { return tls_.caCertificatePath; }
    const std::string& controlToken() const { return controlToken_; }
    std::string requestLogPath() const { return log_.path(); }
    const std::string& stateDir() const { return stateDir_; }
    std::string storeEndpoint() const;  // where pre-signed URLs point; "" without a store

    FaultTable& faults() { return faults_; }
    // The routes the groups registered, in the order they are matched.
    std::vector<RouteEntry> routes() const;
    ObjectStore& store();
    const Fixture& fixture() const { return fixture_; }
    Accounts& accounts() { return *accounts_; }
    Deliveries& deliveries() { return deliveries_; }

    // The served group of that type (null when none is served), for tests
    // that read what a group received.
    template <typename Group>
    Group* service() const {
        for (const auto& candidate : services_) {
            if (auto* group = dynamic_cast<Group*>(candidate.get())) return group;
        }
        return nullptr;
    }

private:
    bool startStore(std::string* error);
    void registerControl(HttpRouter& router);
    bool authorizedControl(const Request& request) const;
    std::string serviceStatePath(size_t index) const;

    DevServerOptions options_;
    brv::Clock& clock_;
    std::string stateDir_;
    TlsFiles tls_;
    Fixture fixture_;
    std::unique_ptr<Accounts> accounts_;
    Deliveries deliveries_;
    std::unique_ptr<LaunchLinks> launchLinks_;
    RequestLog log_;
    FaultTable faults_;
    std::string controlToken_;

    S3rverProcess s3rver_;
    std::unique_ptr<StoreFront> storeFront_;
    std::unique_ptr<S3Store> store_;

    std::unique_ptr<ServiceContext> context_;
    std::vector<std::unique_ptr<Service>> services_;
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<HttpRouter> router_;
    std::thread thread_;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace devserver
