#include "Faults.h"

#include <charconv>

namespace devserver {

namespace {

bool parseNumber(const std::string& text, long long min, long long max, long long* out) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
    *out = value;
    return true;
}

std::optional<FaultRule> fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

}  // namespace

std::optional<FaultRule> parseFaultRule(const std::string& text, std::string* error) {
    FaultRule rule;
    bool haveKind = false, haveWhen = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        const size_t equals = text.find('=', start);
        std::string key = text.substr(start, std::min(end, equals) - start);
        std::string value;
        if (equals != std::string::npos && (end == std::string::npos || equals < end)) {
            // The body is free text: it runs to the end of the rule.
            if (key == "body") end = std::string::npos;
            value = text.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
        }
        start = end == std::string::npos ? text.size() : end + 1;

        long long number = 0;
        auto setKind = [&](FaultRule::Kind kind) {
            if (haveKind) return false;
            rule.kind = kind;
            haveKind = true;
            return true;
        };
        auto setWhen = [&](FaultRule::When when, long long n) {
            if (haveWhen) return false;
            rule.when = when;
            rule.n = static_cast<int>(n);
            haveWhen = true;
            return true;
        };
        if (key == "route") {
            if (value.empty()) return fail(error, "route= needs a route name");
            rule.route = value;
        } else if (key == "nth") {
            if (!parseNumber(value, 1, 1'000'000, &number) || !setWhen(FaultRule::When::Nth, number)) {
                return fail(error, "nth= needs one number from 1 and no other nth/every");
            }
        } else if (key == "every") {
            const bool ok =
                value.empty() ? setWhen(FaultRule::When::Every, 1)
                              : parseNumber(value, 1, 1'000'000, &number) && setWhen(FaultRule::When::EveryNth, number);
            if (!ok) return fail(error, "every takes no value or one number from 1, once");
        } else if (key == "status") {
            if (!parseNumber(value, 100, 599, &number) || !setKind(FaultRule::Kind::Status)) {
                return fail(error, "status= needs one code from 100 to 599 and no other kind");
            }
            rule.status = static_cast<int>(number);
        } else if (key == "soapMethod") {
            if (value.empty() || !rule.soapMethod.empty()) return fail(error, "soapMethod= needs one method name");
            rule.soapMethod = value;
        } else if (key == "result") {
            if ((value != "false" && value != "empty") || !setKind(FaultRule::Kind::Result))
                return fail(error, "result= needs false or empty and no other kind");
            rule.result = value;
        } else if (key == "body") {
            rule.body = value;
        } else if (key == "delay" || key == "slow" || key == "hold") {
            const auto kind = key == "delay"  ? FaultRule::Kind::Delay
                              : key == "slow" ? FaultRule::Kind::Slow
                                              : FaultRule::Kind::Hold;
            if (!parseNumber(value, 0, 600'000, &number) || !setKind(kind)) {
                return fail(error, key + "= needs milliseconds from 0 to 600000 and no other kind");
            }
            rule.delay = std::chrono::milliseconds(number);
        } else if (key == "drop" || key == "truncate") {
            if (!value.empty() || !setKind(key == "drop" ? FaultRule::Kind::Drop : FaultRule::Kind::Truncate)) {
                return fail(error, key + " takes no value and no other kind");
            }
        } else {
            return fail(error, "unknown fault key \"" + key + "\"");
        }
    }
    if (rule.route.empty()) return fail(error, "a fault rule needs route=");
    if (!haveKind)
        return fail(error, "a fault rule needs one of status=, delay=, drop, truncate, slow=, result=, hold=");
    if (!rule.body.empty() && rule.kind != FaultRule::Kind::Status) return fail(error, "body= goes with status=");
    return rule;
}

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
    const int id = nextId_++;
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
    for (const Entry& entry : entries_) out.emplace_back(entry.id, entry.rule);
    return out;
}

std::optional<FaultRule> FaultTable::next(const std::string& route, const std::string& soapMethod) {
    std::lock_guard lock(mutex_);
    std::optional<FaultRule> hit;
    for (Entry& entry : entries_) {
        if (entry.rule.route != route) continue;
        if (!entry.rule.soapMethod.empty() && entry.rule.soapMethod != soapMethod) continue;
        const long long number = ++entry.seen;
        bool applies = false;
        switch (entry.rule.when) {
        case FaultRule::When::Nth: applies = number == entry.rule.n; break;
        case FaultRule::When::Every: applies = true; break;
        case FaultRule::When::EveryNth: applies = number % entry.rule.n == 0; break;
        }
        if (applies && !hit) hit = entry.rule;
    }
    return hit;
}

}  // namespace devserver
