// Time conventions of the HTTP API: decimal Unix milliseconds in strings, relative day
// texts and week-day texts in Chinese, and device-token time ticks. Calendar fields are
// read in the process's local time zone (TZ). No state shared between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace larimo::utils {

// The system's own epoch, 2018-09-09 01:46:40 UTC, that TimeTick counts from.
inline constexpr WallTime kTickEpoch{std::chrono::seconds(1536457600)};

// Whole seconds from kTickEpoch to now, as signed decimal text.
std::string TimeTick(Clock& clock = SystemClock());

// `t` as decimal Unix milliseconds, the fraction cut off downward.
std::string TimeToString(WallTime t);
// The inverse. A text that is not a signed decimal 64-bit integer fails with the number
// parser's error; one beyond the clock's range (years 1678 to 2261) fails with
// "time out of range".
Result<WallTime> StringToTime(std::string_view text);
// `t` cut down to whole milliseconds, the API's precision.
WallTime NormalizeTime(WallTime t);

// "N秒前", "N分前", "今天HH:MM", "昨天HH:MM", "MM月DD日" or "YYYY年MM月DD日", relative to the
// clock's now.
std::string TimeToDayString(WallTime t, Clock& clock = SystemClock());
// "MM月DD日 周X" in the current year, "YYYY年MM月DD日 周X" otherwise.
std::string TimeToWeekString(WallTime t, Clock& clock = SystemClock());

// "YYYY-MM-DD HH:MM:SS" in local time, the modification time of listings. Remembers the
// last text of its thread, since the files of one folder tend to share their second.
std::string ModifiedTimeText(WallTime t);

}  // namespace larimo::utils
