// Fault rules: what devserver does wrong on purpose, and when. A rule names one
// route and says which of its requests it hits (the Nth, every one, or every
// Nth), counting the requests to that route from the moment the rule was added.
//
// Text form (command line and control endpoint), comma-separated key=value:
//   route=NAME           required; the route name as in the request log
//   nth=N | every | every=N
//                        which requests: only the Nth; all; every Nth (N, 2N, ...)
//                        (default: every)
//   and exactly one kind:
//   status=CODE[,body=TEXT]  reply CODE with TEXT (body= takes the rest of the
//                            rule, commas included)
//   delay=MS             wait MS milliseconds, then handle the request normally
//   drop                 close the connection without any reply
//   truncate             announce the whole reply but send only half of its body
//   slow=MS              send the reply body in 1 KiB pieces, MS apart
//   result=false|empty   (SOAP routes) answer the call with a result of false,
//                        or with a reply that has no result element
//   hold=MS              handle the request normally (it is logged), then hold
//                        the reply MS milliseconds before it goes out
//   and optionally:
//   soapMethod=NAME      only requests whose SOAPAction names this method
//                        (counted among those requests only)
#pragma once

#include <QJsonObject>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

struct FaultRule {
    enum class Kind { Status, Delay, Drop, Truncate, Slow, Result, Hold };
    enum class When { Nth, Every, EveryNth };

    std::string route;
    std::string soapMethod;  // empty: every request of the route
    When when = When::Every;
    int n = 1;
    Kind kind = Kind::Status;
    int status = 500;
    std::string body;
    std::string result;  // "false" or "empty" for Kind::Result
    std::chrono::milliseconds delay{0};

    // The canonical text form, parseable again; what the request log shows.
    std::string text() const;
    QJsonObject toJson() const;
};

std::optional<FaultRule> parseFaultRule(const std::string& text, std::string* error);

// The rules in force, shared by every handler thread.
class FaultTable {
public:
    int add(FaultRule rule);  // returns the rule's id
    void clear();
    std::vector<std::pair<int, FaultRule>> list() const;

    // Counts this request against every rule of the route (and of its SOAP
    // method, for rules that name one) and returns the first rule (in the
    // order added) that hits it.
    std::optional<FaultRule> next(const std::string& route, const std::string& soapMethod = "");

private:
    struct Entry {
        int id;
        FaultRule rule;
        long long seen = 0;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    int nextId_ = 1;
};

}  // namespace devserver
