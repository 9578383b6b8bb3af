/*
 * Converts instants to and from the API's texts: decimal milliseconds, relative day and weekday
 * texts, and second counts from kTickEpoch. The calendar texts read their fields through Local,
 * except ModifiedTimeText, which converts for itself so that it can keep its last result per
 * thread. StringToTime reverses TimeToString to the millisecond, because TimeToString and
 * NormalizeTime both round towards the past.
 */
#include "utils/timetext.h"

#include <fmt/core.h>

#include <charconv>
#include <ctime>
#include <limits>

#include "base/error.h"

namespace larimo::utils {
namespace {

// Indexed by tm_wday, where 0 is Sunday, so the order must stay.
constexpr const char* kWeekdays[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};

// Local fills this by position, so the order of the members matters. The year is the full one and
// the month runs from 1 to 12.
struct LocalFields {
  int year, month, day, hour, minute, weekday;
};

// Flooring puts an instant before 1970 into the second that contains it: -500 ms becomes second
// -1, where truncation would give 0.
LocalFields Local(WallTime t) {
  time_t secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_wday};
}

}  // namespace

std::string TimeTick(Clock& clock) {
  // The cast truncates towards zero, so 1500 ms before kTickEpoch gives "-1", not "-2".
  auto since = clock.WallNow() - kTickEpoch;
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string TimeToString(WallTime t) {
  return std::to_string(
      std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

Result<WallTime> StringToTime(std::string_view text) {
  // Signed decimal as the peers' parser reads it: an optional sign, then digits only.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The digits are read unsigned, so that 2^63, the magnitude of the smallest int64, still fits.
  // An unsigned from_chars takes no sign either, which makes "--1" a syntax error.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // On overflow from_chars still moves `end` past all the digits, so a long number followed by a
  // letter is reported as bad syntax and not as out of range.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Errorf("strconv.ParseInt: parsing \"{}\": value out of range", text);
  }
  // Subtracting in unsigned arithmetic wraps, so magnitude 2^63 becomes the smallest int64.
  // Negating it as a signed value would overflow.
  int64_t ms = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  // The clock counts nanoseconds in 64 bits.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  // Checked before the conversion to WallTime, whose multiplication by 1,000,000 would overflow
  // beyond 9223372036854 ms either way.
  if (ms > kMaxMs || ms < -kMaxMs) return NewError("time out of range");
  return WallTime(std::chrono::milliseconds(ms));
}

WallTime NormalizeTime(WallTime t) {
  return WallTime(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()));
}

// The order of the tests decides the text. A different year wins over any age, so at 00:01 on 1
// January a time two minutes old is shown as a full date. A future time in the same year has a
// negative age and ends in the seconds branch: five seconds ahead gives "-5秒前".
std::string TimeToDayString(WallTime t, Clock& clock) {
  const WallTime now = clock.WallNow();
  const LocalFields tf = Local(t);
  const LocalFields nf = Local(now);
  if (nf.year != tf.year) return fmt::format("{}年{:02d}月{:02d}日", tf.year, tf.month, tf.day);
  const auto age = now - t;
  if (age < std::chrono::seconds(60)) {
    return fmt::format("{}秒前", std::chrono::duration_cast<std::chrono::seconds>(age).count());
  }
  if (age < std::chrono::seconds(3600)) {
    return fmt::format("{}分前", std::chrono::duration_cast<std::chrono::minutes>(age).count());
  }
  // A day of the month recurs, so the age limit is what ties an equal number to today.
  if (age < std::chrono::hours(24) && nf.day == tf.day) {
    return fmt::format("今天{:02d}:{:02d}", tf.hour, tf.minute);
  }
  // Age alone cannot tell yesterday: 30 hours before noon is yesterday, 30 hours before 01:00 is
  // two days back. Hence the day is compared with that of 24 hours ago, which also handles month
  // ends and leap days.
  if (age < std::chrono::hours(48) && tf.day == Local(now - std::chrono::hours(24)).day) {
    return fmt::format("昨天{:02d}:{:02d}", tf.hour, tf.minute);
  }
  return fmt::format("{:02d}月{:02d}日", tf.month, tf.day);
}

std::string TimeToWeekString(WallTime t, Clock& clock) {
  const LocalFields tf = Local(t);
  const LocalFields nf = Local(clock.WallNow());
  if (nf.year == tf.year) {
    return fmt::format("{:02d}月{:02d}日 {}", tf.month, tf.day, kWeekdays[tf.weekday]);
  }
  return fmt::format("{}年{:02d}月{:02d}日 {}", tf.year, tf.month, tf.day, kWeekdays[tf.weekday]);
}

std::string ModifiedTimeText(WallTime t) {
  time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // duration_cast truncates towards zero, which is too late for a fraction before 1970: -1.5 s
  // becomes -1 and is corrected to -2.
  if (t.time_since_epoch().count() < 0 && std::chrono::duration_cast<std::chrono::seconds>(
                                              t.time_since_epoch()) > t.time_since_epoch()) {
    --secs;  // floor towards the past
  }
  // Files of one folder tend to share their second; the zone conversion is the slow part.
  thread_local time_t lastSecs = 0;
  thread_local std::string lastText;
  // The empty text marks a cache not yet filled. Comparing seconds alone would not do, since
  // lastSecs starts at 0, a valid second.
  if (!lastText.empty() && secs == lastSecs) return lastText;
  struct tm tm {};
  localtime_r(&secs, &tm);
  lastSecs = secs;
  lastText = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return lastText;
}

}  // namespace larimo::utils
