// The JSON-lines log of every request devserver receives, written so that a
// test can read it while the server runs (one line per request, flushed at
// once). Secrets never reach it: signature, token and password values in the
// query are masked and Authorization/Cookie are only marked as present.
#pragma once

#include "devserver/Service.h"

#include "base/Clock.h"

#include <QJsonObject>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace devserver {

struct LogLine {
    std::string method;
    std::string target;  // path and query as received
    const Headers* headers = nullptr;
    std::string_view body;  // only its size and SHA-256 are logged
    // For a body that was streamed through instead of held: its size and
    // SHA-256 (lower-case hex), which then replace `body`.
    std::optional<std::pair<std::uint64_t, std::string>> streamedBody;
    std::string route;  // "" when no route matched
    int status = 0;     // 0 when the connection was dropped without a reply
    std::map<std::string, std::string> notes;
    std::string fault;  // the applied fault rule in its text form, "" for none
};

// Size and SHA-256 of a body that passes through in pieces.
class BodyDigest {
public:
    BodyDigest();
    ~BodyDigest();
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;
    void update(const char* data, size_t length);
    std::pair<std::uint64_t, std::string> finish();  // size, lower-case hex

private:
    ::evp_md_ctx_st* context_;
    std::uint64_t size_ = 0;
};

class RequestLog {
public:
    explicit RequestLog(brv::Clock& clock) : clock_(clock) {}
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Opens the file (made 0600 when new), emptied first unless `append`.
    bool open(const std::string& path, bool append, std::string* error);
    const std::string& path() const { return path_; }

    void append(const LogLine& line);
    QJsonObject entry(const LogLine& line) const;

    // The query with every secret value replaced by "***" (keys kept, order kept).
    static std::string maskQuery(const std::string& query);
    // "2026-12-17T02:01:12.345Z"
    static std::string isoTime(std::chrono::system_clock::time_point time);

private:
    brv::Clock& clock_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::string path_;
};

}  // namespace devserver
