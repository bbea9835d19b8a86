#pragma once

// Waiting for a network completion that arrives on a session's queue, and a
// loopback TLS server with its authority trusted for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <QJsonDocument>
#include <QJsonObject>

#include "base/Clock.h"
#include "brivarod/Networking/NetworkResult.h"
#include "brivarod/Networking/UrlSession.h"
#include "http/HttpClient.h"
#include "tests/support/TlsServerFixture.h"

namespace brivarod::test {

// Collects the one result of a call; wait() gives it (or nothing when it
// did not come within the safety limit).
template <class T>
class ResultWaiter {
public:
    explicit ResultWaiter(std::shared_ptr<UrlSession> session = nullptr) : session_(std::move(session)) {}

    std::function<void(NetworkResult<T>)> completion() {
        return [this](NetworkResult<T> result) {
            std::lock_guard g(mutex_);
            ++calls_;
            onDelegateQueue_ = session_ && session_->delegateQueue().isCurrent();
            result_ = std::move(result);
            changed_.notify_all();
        };
    }

    std::optional<NetworkResult<T>> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock g(mutex_);
        changed_.wait_for(g, limit, [&] { return result_.has_value(); });
        return result_;
    }
    bool arrived() {
        std::lock_guard g(mutex_);
        return result_.has_value();
    }
    int calls() {
        std::lock_guard g(mutex_);
        return calls_;
    }
    bool ranOnDelegateQueue() {
        std::lock_guard g(mutex_);
        return onDelegateQueue_;
    }

private:
    std::shared_ptr<UrlSession> session_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<NetworkResult<T>> result_;
    int calls_ = 0;
    bool onDelegateQueue_ = false;
};

template <class T>
const Success<T>& successOf(const std::optional<NetworkResult<T>>& result) {
    static const Success<T> none{};
    if (!result) {
        ADD_FAILURE() << "no result";
        return none;
    }
    if (!std::holds_alternative<Success<T>>(*result)) {
        ADD_FAILURE() << "not a success"
                      << (std::holds_alternative<Failure>(*result) ? ": " + describe(std::get<Failure>(*result).error)
                                                                   : std::string(": cancelled"));
        return none;
    }
    return std::get<Success<T>>(*result);
}

template <class T>
const Failure& failureOf(const std::optional<NetworkResult<T>>& result) {
    static const Failure none{};
    if (!result || !std::holds_alternative<Failure>(*result)) {
        ADD_FAILURE() << "not a failure";
        return none;
    }
    return std::get<Failure>(*result);
}

inline QJsonObject jsonObject(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// A loopback TLS server whose authority every request of the test trusts.
class NetworkServerTest : public brv::test::TlsServerFixture {
protected:
    void SetUp() override {
        TlsServerFixture::SetUp();
        brv::http::setDefaultCaBundlePath(authority_->certificatePath());
        session_ = UrlSession::make({}, clock_);
    }
    void TearDown() override {
        // Nothing of the session's runs on once the clock goes.
        if (session_) session_->invalidateAndCancel();
        brv::http::setDefaultCaBundlePath(std::nullopt);
        TlsServerFixture::TearDown();
    }

    // "127.0.0.1:<port>", the host name of an API call.
    std::string hostname() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    void reply(int status, std::string body, std::string contentType = "application/json",
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        brv::test::ScriptedReply scripted;
        scripted.status = status;
        scripted.body = std::move(body);
        scripted.contentType = std::move(contentType);
        scripted.headers = std::move(headers);
        server_->enqueueReply(std::move(scripted));
    }

    brv::test::RecordedRequest onlyRequest() {
        auto requests = server_->requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? brv::test::RecordedRequest{} : requests.back();
    }

    brv::ManualClock clock_;  // the requests' idle time-outs
    std::shared_ptr<UrlSession> session_;
};

}  // namespace brivarod::test
