#pragma once

// The upload session a recording's requests run on: an in-memory cookie store,
// a bound on connections per host, time-outs, and a serial queue on which every
// completion is delivered. Built on the project's HTTP client.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "http/HttpClient.h"

namespace brv {
class Clock;
}

namespace brivarod {

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // host, without port
    std::string path = "/";
    bool secure = true;
};

// Cookies live only as long as the session ("ephemeral").
class CookieStorage {
public:
    void setCookie(Cookie cookie);  // replaces one of the same name, domain and path
    // "name=value; ..." for an https URL of the cookie's host and path; nothing when none applies.
    std::optional<std::string> cookieHeaderFor(const std::string& url) const;

private:
    mutable std::mutex lock_;
    std::vector<Cookie> cookies_;
};

struct UrlSessionConfiguration {
    int maximumConnectionsPerHost = 4;
    double timeoutIntervalForRequest = 60;    // seconds without progress
    double timeoutIntervalForResource = 540;  // seconds for the whole transfer
    std::shared_ptr<CookieStorage> cookieStorage = std::make_shared<CookieStorage>();
};

// A request on a session. Abstract so that uploader tests can hand out their own.
class DataTask {
public:
    enum class State { running = 0, suspended = 1, canceling = 2, completed = 3 };
    struct Outcome {
        brv::http::Result result;
        bool cancelled = false;
    };

    virtual ~DataTask() = default;
    virtual void resume() = 0;
    // The completion still runs once, with `cancelled` set.
    virtual void cancel() = 0;
    virtual State state() const = 0;
    virtual std::uint64_t countOfBytesSent() const = 0;  // updated from the transfer thread
    virtual void setPriority(float priority) = 0;
    virtual float priority() const = 0;
};

// "running", "suspended", "canceling" or "completed", as the status shows it.
const char* dataTaskStateName(DataTask::State state);

class UrlSession : public std::enable_shared_from_this<UrlSession> {
public:
    // The session's requests time out on `clock`, which outlives every task
    // of the session (a dropped session's tasks run on to their end).
    static std::shared_ptr<UrlSession> make(UrlSessionConfiguration configuration, brv::Clock& clock);
    ~UrlSession();

    // A suspended task; `resume()` starts it. `sendCookies` adds the session's
    // cookies (the upload API); storage requests never carry them. The
    // completion runs once on the delegate queue, also for a cancelled task.
    // The transfer stays alive until it completes even when the caller drops the task.
    std::shared_ptr<DataTask> dataTask(brv::http::Request request, bool sendCookies,
                                       std::function<void(DataTask::Outcome)> completion);

    brv::dispatch::Queue& delegateQueue();
    const UrlSessionConfiguration& configuration() const { return configuration_; }
    // Cancels every running task; new tasks fail at once.
    void invalidateAndCancel();

private:
    friend class LiveDataTask;
    UrlSession(UrlSessionConfiguration configuration, brv::Clock& clock);
    struct Impl;
    UrlSessionConfiguration configuration_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace brivarod
