/*
 * Gathers a program's log lines for a span of time, from the systemd journal or from a log file,
 * as one block of text. Both readers take the same inclusive bounds, stop once the text reaches a
 * shared size limit and answer none rather than an empty string, so a caller can try one and fall
 * back to the other. The file reader relies on the time stamp parser to decide which lines lie
 * inside the span.
 */
#include "recorder/App/CrashReportSystemLog.h"

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string_view>

#include "log/LogDateFormatter.h"

namespace brivaro::app {

namespace {

// Enough for an hour of a busy program; a report is mailed, not archived.
constexpr std::size_t kExcerptLimit = 16 * 1024 * 1024;

}  // namespace

std::optional<std::string> journalExcerpt(const std::string& identifier, std::chrono::system_clock::time_point from,
                                          std::chrono::system_clock::time_point to) {
    using namespace std::chrono;
    sd_journal* opened = nullptr;
    if (sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY) < 0) return std::nullopt;
    std::unique_ptr<sd_journal, decltype(&sd_journal_close)> journal(opened, sd_journal_close);
    std::string identifierMatch = "SYSLOG_IDENTIFIER=" + identifier;
    std::string userMatch = "_UID=" + std::to_string(::getuid());
    // Matches on different fields must both hold, so only this user's entries under that
    // identifier pass. A size of 0 makes the journal take the length from the terminating null.
    if (sd_journal_add_match(opened, identifierMatch.data(), 0) < 0 ||
        sd_journal_add_match(opened, userMatch.data(), 0) < 0 ||
        sd_journal_seek_realtime_usec(opened, duration_cast<microseconds>(from.time_since_epoch()).count()) < 0) {
        return std::nullopt;
    }
    const auto last = static_cast<uint64_t>(duration_cast<microseconds>(to.time_since_epoch()).count());
    std::string text;
    // The limit is tested before an entry is added, so the text can exceed it by one entry.
    while (text.size() < kExcerptLimit && sd_journal_next(opened) > 0) {
        uint64_t when = 0;
        const void* data = nullptr;
        size_t length = 0;
        if (sd_journal_get_realtime_usec(opened, &when) < 0) continue;
        // Entries come in time order after the seek, so the first one past the end finishes the
        // search.
        if (when > last) break;
        if (sd_journal_get_data(opened, "MESSAGE", &data, &length) < 0) continue;
        std::string_view message(static_cast<const char*>(data), length);
        // The journal hands back the whole field, "MESSAGE=" included, with a length and no
        // promised terminating null.
        message.remove_prefix(std::string_view("MESSAGE=").size());
        system_clock::time_point stamp{duration_cast<system_clock::duration>(microseconds(when))};
        text += brv::log::LogDateFormatter::shared().stringFromDate(stamp);
        text += ' ';
        text += message;
        text += '\n';
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::chrono::system_clock::time_point> logLineTime(const std::string& line) {
    // "2021-03-04 15:06:07.089-0800"
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, offsetHours = 0, offsetMinutes = 0;
    char sign = 0;
    char end = 0;
    // A bare stamp is 28 characters and fills ten fields; text after it fills the eleventh, so ten
    // or more is a match.
    if (line.size() < 28 ||
        std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d%c%2d%2d%c", &year, &month, &day, &hour, &minute, &second,
                    &millis, &sign, &offsetHours, &offsetMinutes, &end) < 10 ||
        (sign != '+' && sign != '-')) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    long long utc = static_cast<long long>(::timegm(&parts));
    // Local time minus offset gives UTC: 15:06:07 at -0800 has offset -28800, so subtracting it
    // yields 23:06:07.
    long long offset = (offsetHours * 3600LL + offsetMinutes * 60LL) * (sign == '-' ? -1 : 1);
    return std::chrono::system_clock::time_point(std::chrono::seconds(utc - offset) +
                                                 std::chrono::milliseconds(millis));
}

std::optional<std::string> logFileExcerpt(const std::string& path, std::chrono::system_clock::time_point from,
                                          std::chrono::system_clock::time_point to) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text;
    std::string line;
    bool keeping = false;
    while (text.size() < kExcerptLimit && std::getline(in, line)) {
        // Only a stamped line changes the state, so continuation lines share the fate of the
        // stamped line above them. Those ahead of the first stamp are dropped.
        if (auto stamp = logLineTime(line)) keeping = *stamp >= from && *stamp <= to;
        if (!keeping) continue;
        text += line;
        text += '\n';
    }
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace brivaro::app
