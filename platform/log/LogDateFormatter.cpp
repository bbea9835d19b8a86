#include "log/LogDateFormatter.h"

#include <cstdio>
#include <ctime>

namespace brv::log {

LogDateFormatter& LogDateFormatter::shared() {
    static LogDateFormatter formatter;
    return formatter;
}

LogDateFormatter::LogDateFormatter() {
    // Reads the time zone once, as a formatter made at start-up would.
    ::tzset();
}

std::string LogDateFormatter::stringFromDate(std::chrono::system_clock::time_point date) const {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(date.time_since_epoch()).count();
    // Floor division, so times before 1970 keep a positive millisecond field.
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    long millis = static_cast<long>(ms % 1000);
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return {};
    const long offsetMinutes = local.tm_gmtoff / 60;
    const char sign = offsetMinutes < 0 ? '-' : '+';
    const long absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld%c%02ld%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, sign,
                  absMinutes / 60, absMinutes % 60);
    return buf;
}

std::string LogDateFormatter::stringFromNow() const {
    const brv::Clock* clock = clock_.load();
    if (clock) return stringFromDate(clock->wallNow());
    // A program that logs before installing its clock is wrong; its lines
    // still go out, and the console says once why they carry no time.
    if (!toldNoClock_.exchange(true))
        std::fputs("LogDateFormatter: no clock installed; log lines carry no time\n", stderr);
    return {};
}

}  // namespace brv::log
