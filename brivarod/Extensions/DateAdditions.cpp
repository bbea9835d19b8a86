/*
 * Converts between whole-second UTC dates and ISO 8601 text, and from milliseconds. Reading checks
 * the fixed-width part first, then an optional fraction, which is dropped, and then the zone,
 * which is required.
 */
#include "brivarod/Extensions/DateAdditions.h"

#include <cstdio>

namespace brivarod {

using namespace std::chrono;

std::string iso8601String(Date date) {
    // Rounding down keeps the time of day from going negative before 1970: one second before the
    // epoch gives 1969-12-31T23:59:59Z.
    const auto day = floor<days>(date);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{date - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return text;
}

namespace {

bool digits(const std::string& text, std::size_t at, std::size_t count, int* value) {
    if (at + count > text.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

}  // namespace

std::optional<Date> dateFromIso8601(const std::string& text) {
    int y, mo, d, h, mi, s;
    // The length check comes before the fixed positions are indexed; 20 is the 19 characters up to
    // the seconds plus at least a zone character.
    if (!digits(text, 0, 4, &y) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, &mo) || text[7] != '-' ||
        !digits(text, 8, 2, &d) || text[10] != 'T' || !digits(text, 11, 2, &h) || text[13] != ':' ||
        !digits(text, 14, 2, &mi) || text[16] != ':' || !digits(text, 17, 2, &s))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Second 60 is let through for leap seconds and carries over in the sum below, so 23:59:60
    // becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;

    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        if (!digits(text, at + 1, 2, &oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, &om) || oh > 23 || om > 59)
            return std::nullopt;
        // Local time is ahead of UTC for a plus sign, so the offset is subtracted at the end:
        // 12:00:00+02:00 gives 120 minutes and 10:00:00 UTC.
        offsetMinutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    return Date{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes};
}

Date dateFromMilliseconds(long long milliseconds) {
    // Rounds down, not towards zero, so -1 ms becomes -1 s.
    return floor<seconds>(sys_time<std::chrono::milliseconds>{std::chrono::milliseconds{milliseconds}});
}

}  // namespace brivarod
