#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/Headers.h"
#include "http/RequestBody.h"

namespace brv::http {

struct Request {
    std::string method = "GET";
    std::string url;  // http or https only
    Headers headers;
    RequestBody body;

    // The transfer fails when no byte moves in either direction for this long
    // (connecting included): a long upload that keeps moving is never cut off.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // An upper bound for the whole transfer, when one is wanted.
    std::optional<std::chrono::milliseconds> totalTimeout;

    // Certificates of trusted authorities (PEM file). Replaces the process-wide
    // default of setDefaultCaBundlePath() for this request; the system's trust
    // store stays trusted either way.
    std::optional<std::string> caBundlePath;

    // SHA-256 of the DER form of a leaf certificate (hex, any case, colons
    // allowed) that the user chose to trust for this request's host. It only
    // rescues a chain that does not verify; host name checks stay on.
    std::optional<std::string> pinnedCertificateSha256;

    // Replies with a longer body fail instead of filling memory.
    std::uint64_t maxResponseBytes = 64ull * 1024 * 1024;

    // Redirects are followed (at most 5) only when asked, and never from
    // https to http.
    bool followRedirects = false;

    // Transfers of one connection group (see newConnectionGroup()) to one host
    // and port run at most maxConnectionsPerHost at a time. The others wait in
    // the order they were started and start as soon as one of the running ones
    // ends, however it ends. Their time-outs count from when they start.
    // Group 0 or a limit of 0: no bound.
    std::uint64_t connectionGroup = 0;
    int maxConnectionsPerHost = 0;

    // Size of libcurl's send buffer (its default when unset). Larger buffers
    // move large bodies faster over TLS; libcurl keeps it within 16 KiB-2 MiB.
    std::optional<long> uploadBufferSize;

    // Called on the transfer thread with bytes sent so far and the body size.
    // Must be quick and must not call back into the client.
    std::function<void(std::uint64_t sent, std::uint64_t total)> uploadProgress;
};

struct Response {
    long status = 0;  // 0 when no reply arrived
    Headers headers;  // of the final reply
    std::string url;  // where the final reply came from (after redirects)
    std::string body;
};

}  // namespace brv::http
