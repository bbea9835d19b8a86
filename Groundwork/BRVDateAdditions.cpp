/*
 * Splits an instant into a calendar day and a time of day with chrono arithmetic alone, then
 * prints both parts as one text.
 */
#include "Groundwork/BRVDateAdditions.h"

#include <cstdio>

namespace groundwork {

std::string descriptionInUTCMilliseconds(std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    // floor, not duration_cast: instants before 1970 must round towards the past.
    const auto milliseconds = floor<std::chrono::milliseconds>(date);
    // Floored too, so that the remainder below is never negative: 1 ms before 1970 gives day -1
    // and 86399999 ms, printed as 1969-12-31T23:59:59.999Z.
    const auto day = floor<days>(milliseconds);
    const year_month_day ymd{day};
    const hh_mm_ss<std::chrono::milliseconds> time{milliseconds - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

}  // namespace groundwork
