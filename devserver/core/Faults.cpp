/*
 * Reads fault rules from text, writes them back as text, and decides which rule a request meets.
 * parseFaultRule cuts the text into items with nextItem and hands each to a RuleReader, which
 * builds up one FaultRule, refuses clashes and at the end checks that nothing is lacking.
 * FaultTable holds the rules in the order they were added, each with its own count of matching
 * requests. next() advances those counts under the mutex and returns a copy of the rule that is
 * due; carrying it out is up to the caller.
 */
#include "devserver/core/Faults.h"

#include <charconv>

namespace devserver {

namespace {

bool parseNumber(const std::string& text, long long min, long long max, long long* out) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses empty text, trailing characters such as "3x", overflow and values out of range,
    // leaving *out as it was.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
    *out = value;
    return true;
}

std::optional<FaultRule> refuseRule(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

// The key=value pairs of a rule's text, one at a time.
struct RuleItem {
    std::string key;
    // Empty for a bare key and for `key=` alike, so `every` and `every=` read the same.
    std::string value;
};

// The item at `*start`, moving `*start` past it.
RuleItem nextItem(const std::string& text, size_t* start) {
    size_t end = text.find(',', *start);
    const size_t equals = text.find('=', *start);
    // npos is the largest size_t, so min picks whichever comes first of the comma, the equals sign
    // and the end of the text.
    RuleItem item{text.substr(*start, std::min(end, equals) - *start), {}};
    // An equals sign past the comma belongs to a later item: in "drop,route=a" the comma is at 4
    // and the equals sign at 10, so `drop` gets no value.
    if (equals != std::string::npos && (end == std::string::npos || equals < end)) {
        // The body is free text: it runs to the end of the rule.
        if (item.key == "body") end = std::string::npos;
        // For "body=a,b=c" the value is "a,b=c", which is why body= has to be the last item.
        item.value = text.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
    }
    *start = end == std::string::npos ? text.size() : end + 1;
    return item;
}

// A rule being read: each item either fits what is there or says why not.
class RuleReader {
public:
    // Empty when the item was taken, else the problem.
    std::string take(const RuleItem& item) {
        if (item.key == "route" || item.key == "soapMethod" || item.key == "body") return takeText(item);
        if (item.key == "nth" || item.key == "every") return takeWhen(item);
        if (item.key == "status" || item.key == "result") return takeAnswer(item);
        if (item.key == "delay" || item.key == "slow" || item.key == "hold") return takeWait(item);
        if (item.key == "drop" || item.key == "truncate") {
            if (!item.value.empty() || !setKind(item.key == "drop" ? FaultRule::Kind::Drop : FaultRule::Kind::Truncate))
                return item.key + " takes no value and no other kind";
            return {};
        }
        return "unknown fault key \"" + item.key + "\"";
    }

    // Empty when the rule is whole, else what it lacks.
    std::string finish() const {
        // These checks wait for the end because route and kind may come in either order.
        // "route=a,body=x,status=500" fails on the missing kind, as the body has swallowed the
        // status.
        if (rule.route.empty()) return "a fault rule needs route=";
        if (!haveKind) return "a fault rule needs one of status=, delay=, drop, truncate, slow=, result=, hold=";
        if (!rule.body.empty() && rule.kind != FaultRule::Kind::Status) return "body= goes with status=";
        return {};
    }

    // Without nth or every, `when` and `n` keep FaultRule's own defaults.
    FaultRule rule;

private:
    // Claims the rule's single kind as a side effect. Callers test the value first and call this
    // last, so a refused value claims nothing.
    bool setKind(FaultRule::Kind kind) {
        if (haveKind) return false;
        rule.kind = kind;
        haveKind = true;
        return true;
    }
    // nth and every share one slot, so "nth=2,every" is refused at its second item. Callers cap
    // `n` at 1,000,000, which fits an int.
    bool setWhen(FaultRule::When when, long long n) {
        if (haveWhen) return false;
        rule.when = when;
        rule.n = static_cast<int>(n);
        haveWhen = true;
        return true;
    }

    std::string takeText(const RuleItem& item) {
        if (item.key == "route") {
            if (item.value.empty()) return "route= needs a route name";
            rule.route = item.value;
        } else if (item.key == "soapMethod") {
            if (item.value.empty() || !rule.soapMethod.empty()) return "soapMethod= needs one method name";
            rule.soapMethod = item.value;
        } else {
            rule.body = item.value;
        }
        return {};
    }

    std::string takeWhen(const RuleItem& item) {
        long long number = 0;
        if (item.key == "nth") {
            if (!parseNumber(item.value, 1, 1'000'000, &number) || !setWhen(FaultRule::When::Nth, number))
                return "nth= needs one number from 1 and no other nth/every";
            return {};
        }
        // `every` and `every=1` are stored differently but fire alike. The lower bound of 1
        // matters: next() takes a remainder by `n`, and zero would divide by zero.
        const bool ok = item.value.empty() ? setWhen(FaultRule::When::Every, 1)
                                           : parseNumber(item.value, 1, 1'000'000, &number) &&
                                                 setWhen(FaultRule::When::EveryNth, number);
        return ok ? std::string() : "every takes no value or one number from 1, once";
    }

    std::string takeAnswer(const RuleItem& item) {
        if (item.key == "status") {
            long long number = 0;
            if (!parseNumber(item.value, 100, 599, &number) || !setKind(FaultRule::Kind::Status))
                return "status= needs one code from 100 to 599 and no other kind";
            rule.status = static_cast<int>(number);
            return {};
        }
        if ((item.value != "false" && item.value != "empty") || !setKind(FaultRule::Kind::Result))
            return "result= needs false or empty and no other kind";
        rule.result = item.value;
        return {};
    }

    std::string takeWait(const RuleItem& item) {
        // The three waiting kinds share the `delay` field; only `kind` tells them apart. Zero is
        // accepted, and the limit is ten minutes.
        const auto kind = item.key == "delay"  ? FaultRule::Kind::Delay
                          : item.key == "slow" ? FaultRule::Kind::Slow
                                               : FaultRule::Kind::Hold;
        long long number = 0;
        if (!parseNumber(item.value, 0, 600'000, &number) || !setKind(kind))
            return item.key + "= needs milliseconds from 0 to 600000 and no other kind";
        rule.delay = std::chrono::milliseconds(number);
        return {};
    }

    bool haveKind = false;
    bool haveWhen = false;
};

}  // namespace

std::optional<FaultRule> parseFaultRule(const std::string& text, std::string* error) {
    RuleReader reader;
    size_t start = 0;
    // nextItem moves `start` forward each time, so the loop ends. Empty text goes straight to
    // finish(), which asks for route=. One trailing comma is tolerated, but a doubled comma makes
    // an empty key, which take() refuses.
    while (start < text.size()) {
        std::string problem = reader.take(nextItem(text, &start));
        if (!problem.empty()) return refuseRule(error, problem);
    }
    if (std::string problem = reader.finish(); !problem.empty()) return refuseRule(error, problem);
    return reader.rule;
}

// Writes a form that parseFaultRule reads back, with the when part spelled out even if the
// original text left it to the default.
std::string FaultRule::text() const {
    std::string out = "route=" + route;
    if (!soapMethod.empty()) out += ",soapMethod=" + soapMethod;
    switch (when) {
    case When::Nth: out += ",nth=" + std::to_string(n); break;
    case When::Every: out += ",every"; break;
    case When::EveryNth: out += ",every=" + std::to_string(n); break;
    }
    switch (kind) {
    case Kind::Status:
        out += ",status=" + std::to_string(status);
        // Must stay last, since the reader takes everything after body= as the body.
        if (!body.empty()) out += ",body=" + body;
        break;
    case Kind::Delay: out += ",delay=" + std::to_string(delay.count()); break;
    case Kind::Drop: out += ",drop"; break;
    case Kind::Truncate: out += ",truncate"; break;
    case Kind::Slow: out += ",slow=" + std::to_string(delay.count()); break;
    case Kind::Result: out += ",result=" + result; break;
    case Kind::Hold: out += ",hold=" + std::to_string(delay.count()); break;
    }
    return out;
}

QJsonObject FaultRule::toJson() const { return QJsonObject{{"rule", QString::fromStdString(text())}}; }

int FaultTable::add(FaultRule rule) {
    std::lock_guard lock(mutex_);
    // clear() leaves nextId_ alone, so ids handed out before it are not reused.
    const int id = nextId_++;
    // Counting starts at zero here: requests served before the rule was added do not count towards
    // its nth.
    entries_.push_back({id, std::move(rule), 0});
    return id;
}

void FaultTable::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::vector<std::pair<int, FaultRule>> FaultTable::list() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int, FaultRule>> out;
    // Copies, so the caller can use the list without holding the lock.
    for (const Entry& entry : entries_) out.emplace_back(entry.id, entry.rule);
    return out;
}

// Call it once per request, as each call counts as one. A rule with no soapMethod matches whatever
// method is passed.
std::optional<FaultRule> FaultTable::next(const std::string& route, const std::string& soapMethod) {
    std::lock_guard lock(mutex_);
    std::optional<FaultRule> hit;
    for (Entry& entry : entries_) {
        if (entry.rule.route != route) continue;
        if (!entry.rule.soapMethod.empty() && entry.rule.soapMethod != soapMethod) continue;
        // Counts even when an earlier rule has already hit, so the loop must not stop at the first
        // hit. With nth=1 and nth=2 rules on one route, request 1 takes the first and request 2
        // the second; stopping early would put the second off to request 3.
        const long long number = ++entry.seen;
        bool applies = false;
        switch (entry.rule.when) {
        case FaultRule::When::Nth: applies = number == entry.rule.n; break;
        case FaultRule::When::Every: applies = true; break;
        // every=3 fires on matching requests 3, 6, 9 and so on.
        case FaultRule::When::EveryNth: applies = number % entry.rule.n == 0; break;
        }
        // When several rules are due, the one added first wins. It is copied, so a clear() on
        // another thread cannot pull it away from the caller.
        if (applies && !hit) hit = entry.rule;
    }
    return hit;
}

}  // namespace devserver
