#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/TestCertificates.h"

namespace brv::test {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;  // with the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (any case); empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

// What the server answers to one request.
struct ScriptedReply {
    int status = 200;
    std::string contentType = "text/xml; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Real waits: keep them to a few tens of milliseconds.
    std::chrono::milliseconds delay{0};
    // Hold the request until the server stops (or releaseHeldReplies()).
    bool never = false;
};

// An HTTPS server on 127.0.0.1 (a port of the system's choosing) that records
// every request and answers with scripted replies, in order; once the script
// runs out it answers with the default reply.
class TestTlsServer {
public:
    explicit TestTlsServer(const TestCertificate& certificate);
    ~TestTlsServer();
    TestTlsServer(const TestTlsServer&) = delete;
    TestTlsServer& operator=(const TestTlsServer&) = delete;

    int port() const { return port_; }
    // "https://<host>:<port><path>"
    std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

    void enqueueReply(ScriptedReply reply);
    void setDefaultReply(ScriptedReply reply);

    std::vector<RecordedRequest> requests() const;
    // Waits (real time) until `count` requests have arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Lets held ("never") and delayed replies finish now.
    void releaseHeldReplies();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace brv::test
