#pragma once

// The time stamps of log-file lines: local time, "yyyy-MM-dd HH:mm:ss.SSSZ",
// for example "2021-03-04 15:06:07.089-0800".

#include <atomic>
#include <chrono>
#include <string>

#include "base/Clock.h"

namespace brv::log {

class LogDateFormatter {
public:
    // The shared formatter; made on first use and never replaced.
    static LogDateFormatter& shared();

    // The calendar year ("yyyy"), not the week-based year: a line written on
    // 31 December must not carry next year's number.
    static constexpr const char* kFormat = "yyyy-MM-dd HH:mm:ss.SSSZ";

    // Formats in the process's time zone (TZ / the system zone).
    std::string stringFromDate(std::chrono::system_clock::time_point date) const;
    // The time stamp of the current wall time of the formatter's clock.
    std::string stringFromNow() const;

    // Lets tests fix the time of log lines; nullptr restores the system clock.
    void setClock(brv::Clock* clock);

private:
    LogDateFormatter();
    std::atomic<brv::Clock*> clock_;
};

}  // namespace brv::log
