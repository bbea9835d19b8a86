#pragma once

// One transfer as the shared engine drives it: what the caller handed over,
// the libcurl handle and what libcurl has reported so far. Private to the
// HTTP client.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Error.h"
#include "http/HttpClient.h"
#include "platform/http/TlsObservation.h"

namespace brv::http {

struct Transfer::State {
    explicit State(Clock& transferClock) : clock(transferClock) {}

    Request request;
    Deliver deliver;
    Completion completion;

    // Owned by the transfer thread.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::uint64_t readOffset = 0;
    std::optional<Error> bodyError;  // the body could not be read
    // The connection bound this transfer holds a place in while it runs.
    std::optional<std::string> boundKey;
    Response response;
    bool responseTooLarge = false;
    // The caller's clock, which idle time is measured on.
    Clock& clock;
    Clock::TimePoint lastActivity;
    std::string host;
    std::shared_ptr<TlsObservation> tls = std::make_shared<TlsObservation>();

    // Handing the result to `deliver` and cancel() exclude each other: cancel()
    // waits out a hand-over in progress, so that once it returns `deliver` (and
    // the context behind it) is never touched again. The hand-over runs without
    // the mutex held, because a `deliver` that runs its task at once may reach a
    // completion that cancels or drops this very transfer.
    std::mutex deliveryMutex;
    std::condition_variable handOverEnded;  // also when `released` is set
    bool handingOver = false;               // guarded by deliveryMutex
    // The engine holds the transfer no more and never reads its clock again
    // (guarded by deliveryMutex): cancel() waits for it, so that the caller's
    // clock may go once cancel() returns.
    bool released = false;
    std::atomic<bool> cancelled{false};

    // The rest runs on the transfer thread only.

    // No header field that libcurl would send otherwise than it stands.
    bool headersAreValid() const;

    // Sets every option of `easy` that the request asks for. On failure
    // returns libcurl's code and says why in *reason: a transfer that runs
    // without an option it asked for (its CA bundle, its time limit) must fail
    // rather than run otherwise than asked.
    CURLcode configure(std::string* reason);

    // Takes the status and final URL from libcurl and returns the error the
    // transfer ended with, given libcurl's verdict; nothing for a whole reply.
    std::optional<Error> conclude(CURLcode code);
};

}  // namespace brv::http
