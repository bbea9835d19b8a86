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
    // The time stamp of the current wall time of the formatter's clock. Before
    // a program has installed its clock there is no time to tell: the stamp
    // is empty, and the first such line says so on the console.
    std::string stringFromNow() const;

    // The program's one clock, installed by its main() before the first log
    // line; it must outlive every line logged after. Tests put theirs in and
    // give back the one they found.
    void setClock(brv::Clock& clock) { clock_.store(&clock); }
    brv::Clock* clock() const { return clock_.load(); }

private:
    LogDateFormatter();
    std::atomic<brv::Clock*> clock_{nullptr};
    mutable std::atomic<bool> toldNoClock_{false};
};

}  // namespace brv::log
