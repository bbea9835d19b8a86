// The request and reply an endpoint handler sees. devserver's own types, so
// that the endpoint groups and their tests never include the HTTP server's
// header; the core converts from and to the server's types around each handler
// (core/HttpRouter.cpp). Member names follow cpp-httplib's, whose semantics
// they keep: header names compare without regard to case, a header or value
// holding CR or LF is never set, and the first of repeated names wins.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

struct ssl_st;

namespace devserver {

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

struct Request {
    std::string method;
    std::string path;    // without the query, percent-decoded
    std::string target;  // path and query as received
    Headers headers;
    std::string body;
    Params params;  // the query, decoded
    // What the route's pattern matched: [0] the whole path, then each group.
    std::vector<std::string> matches;

    // The connection the request came on, for the core alone (dropping it,
    // noticing a client that has gone): the TLS session, or the two ports of
    // a plain connection.
    const ssl_st* ssl = nullptr;
    int local_port = -1;
    int remote_port = -1;

    bool has_header(const std::string& key) const;
    std::string get_header_value(const std::string& key, std::size_t id = 0) const;
    std::size_t get_header_value_count(const std::string& key) const;
    void set_header(const std::string& key, const std::string& value);

    bool has_param(const std::string& key) const;
    std::string get_param_value(const std::string& key, std::size_t id = 0) const;
    std::size_t get_param_value_count(const std::string& key) const;
};

struct Response {
    int status = -1;  // -1 until a handler sets it; the core then sends 200
    Headers headers;
    std::string body;

    bool has_header(const std::string& key) const;
    std::string get_header_value(const std::string& key, std::size_t id = 0) const;
    std::size_t get_header_value_count(const std::string& key) const;
    void set_header(const std::string& key, const std::string& value);
    // The body and its Content-Type (replacing any earlier one).
    void set_content(const std::string& body, const std::string& contentType);
};

// Whether `path` matches a route pattern the way the server matches it (the
// pattern is an ECMAScript regular expression over the whole path); fills
// `matches` like Request::matches when given.
bool matchRoute(const std::string& pattern, const std::string& path, std::vector<std::string>* matches = nullptr);

}  // namespace devserver
