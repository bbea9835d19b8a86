// The JSON-lines log of every request devserver receives, written so that a
// test can read it while the server runs (one line per request, flushed at
// once). Secrets never reach it: signature, token and password values in the
// query are masked and Authorization/Cookie are only marked as present.
#pragma once

#include "Service.h"

#include "base/Clock.h"

#include <QJsonObject>

#include <cstdio>
#include <mutex>
#include <string>

namespace devserver {

struct LogLine {
    std::string method;
    std::string target;  // path and query as received
    const httplib::Headers* headers = nullptr;
    std::string body;    // only its size and SHA-256 are logged
    std::string route;   // "" when no route matched
    int status = 0;      // 0 when the connection was dropped without a reply
    std::map<std::string, std::string> notes;
    std::string fault;   // the applied fault rule in its text form, "" for none
};

class RequestLog {
public:
    explicit RequestLog(brv::Clock& clock = brv::Clock::system()) : clock_(clock) {}
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Appends to the file (made 0600 when new).
    bool open(const std::string& path, std::string* error);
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
