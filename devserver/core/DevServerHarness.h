// A whole devserver inside a test process, on a free loopback port, with a
// fresh state folder that goes away with the harness.
//
//     devserver::HarnessOptions options;
//     options.services = {devserver::makeUploadApiService};  // or allServiceFactories()
//     devserver::DevServerHarness server(options);           // no store unless withStore
//     ASSERT_TRUE(server.ok()) << server.error();
//     curl ... server.baseUrl() + "/Brivaro/...", CAINFO server.caPath()
//     auto lines = server.requestLog();               // one QJsonObject per request
//
// With `withStore` it starts s3rver too (a few seconds). Link the test with
// the groups it serves (devserver_all for every group).
#pragma once

#include "devserver/core/DevServer.h"

#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

namespace devserver {

struct HarnessOptions {
    bool withStore = false;
    bool plainHttp = false;
    std::vector<std::string> faults;
    std::string fixturePath;  // "" : the default fixture
    // The groups to serve (Services.h names their factories); none by default
    // so that a test links only the groups it exercises.
    std::vector<ServiceFactory> services;
    brv::Clock* clock = nullptr;  // none: real time, for tests that wait on real peers
    // Anything else, applied last.
    std::function<void(DevServerOptions&)> adjust;
};

class DevServerHarness {
public:
    explicit DevServerHarness(HarnessOptions options = {});
    ~DevServerHarness();
    DevServerHarness(const DevServerHarness&) = delete;
    DevServerHarness& operator=(const DevServerHarness&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    std::string baseUrl() const { return server_->baseUrl(); }
    std::string caPath() const { return server_->caPath(); }
    const std::string& controlToken() const { return server_->controlToken(); }
    std::string requestLogPath() const { return server_->requestLogPath(); }
    const std::string& stateDir() const { return stateDir_; }
    DevServer& server() { return *server_; }

    // The request log so far, one object per line.
    std::vector<QJsonObject> requestLog() const;
    // The lines of one route only.
    std::vector<QJsonObject> requestLog(const std::string& route) const;

private:
    std::string stateDir_;
    std::unique_ptr<DevServer> server_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace devserver
