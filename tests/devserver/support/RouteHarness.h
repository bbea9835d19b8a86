// Routes requests to an endpoint group's handlers the way the server does
// (regular expression over the path, captures in `matches`, query decoded
// into `params`) so that handlers can be tested without sockets.
#pragma once

#include "devserver/Service.h"

#include <map>
#include <string>
#include <vector>

namespace devserver::test {

// Outcome of one send. An empty routeName beside status 404 separates a missing route from a
// handler that answered 404 itself.
struct Routed {
    std::string routeName;  // "" when no route matched
    Response response;
    Exchange exchange;
};

// Keeps the registered routes in one list and plays requests against it on the calling thread. The
// verb methods fill the list through add; send decodes the target and hands the request to the
// first entry whose method and pattern fit. An endpoint group therefore has to register its routes
// before the first send.
class RouteHarness : public Router {
public:
    void get(const std::string& pattern, const std::string& name, Handler handler) override {
        add("GET", pattern, name, std::move(handler));
    }
    void post(const std::string& pattern, const std::string& name, Handler handler) override {
        add("POST", pattern, name, std::move(handler));
    }
    void put(const std::string& pattern, const std::string& name, Handler handler) override {
        add("PUT", pattern, name, std::move(handler));
    }
    void del(const std::string& pattern, const std::string& name, Handler handler) override {
        add("DELETE", pattern, name, std::move(handler));
    }

    // `target` is the path with its query, as on the request line.
    Routed send(const std::string& method, const std::string& target, const std::string& body = {},
                const Headers& headers = {}) const {
        Request request;
        request.method = method;
        request.target = target;
        const std::size_t question = target.find('?');
        // The path is cut off at the first question mark before it is decoded, so an escaped %3F
        // stays part of the path. A plus sign remains a plus here, unlike in the query.
        request.path = decode(target.substr(0, question), false);
        if (question != std::string::npos) parseQuery(target.substr(question + 1), request.params);
        request.headers = headers;
        request.body = body;

        Routed routed;
        for (const RouteEntry& route : routes_) {
            // Registration order decides between overlapping patterns. The captures are in
            // request.matches before the handler runs.
            if (route.method != method || !matchRoute(route.pattern, request.path, &request.matches)) continue;
            routed.routeName = route.name;
            // Preset so that a handler which sets no status answers 200.
            routed.response.status = 200;
            route.handler(request, routed.response, routed.exchange);
            return routed;
        }
        routed.response.status = 404;
        return routed;
    }

private:
    struct RouteEntry {
        std::string method;
        std::string pattern;
        std::string name;
        Handler handler;
    };

    void add(const std::string& method, const std::string& pattern, const std::string& name, Handler handler) {
        routes_.push_back({method, pattern, name, std::move(handler)});
    }

    static std::string decode(const std::string& text, bool plusIsSpace) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Two characters must follow the percent sign: %41 becomes A, while a cut-off %4 at
            // the end is copied unchanged.
            if (text[i] == '%' && i + 2 < text.size()) {
                out.push_back(char(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else if (text[i] == '+' && plusIsSpace) {
                out.push_back(' ');
            } else {
                out.push_back(text[i]);
            }
        }
        return out;
    }

    static void parseQuery(const std::string& query, Params& params) {
        std::size_t begin = 0;
        // Splitting comes before decoding, so %26 and %3D inside a value do not divide it. In
        // a=1&&b the empty middle piece is dropped and b gets an empty value. After the last pair,
        // end is the size, so begin moves past it and the loop stops.
        while (begin <= query.size()) {
            const std::size_t end = std::min(query.find('&', begin), query.size());
            const std::string pair = query.substr(begin, end - begin);
            if (!pair.empty()) {
                const std::size_t equals = pair.find('=');
                params.emplace(decode(pair.substr(0, equals), true),
                               equals == std::string::npos ? "" : decode(pair.substr(equals + 1), true));
            }
            begin = end + 1;
        }
    }

    std::vector<RouteEntry> routes_;
};

}  // namespace devserver::test
