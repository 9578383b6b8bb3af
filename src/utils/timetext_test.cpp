/*
 * Pins the exact texts and rounding of the time functions. The fixture sets the process's zone to
 * Shanghai for each test and restores it afterwards, Cst builds instants from Shanghai wall time,
 * and FakeClock fixes the current time, so results depend on neither the machine's zone nor the
 * date of the run.
 */
#include "utils/timetext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace larimo::utils {
namespace {

using namespace std::chrono;

// TZ belongs to the whole process, so tests that change it must not run in parallel threads with
// others that read local time.
class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old) oldTz_ = old;
    // Tells an unset TZ from one set to an empty text, so that TearDown can restore either state.
    hadTz_ = old != nullptr;
    setenv("TZ", "Asia/Shanghai", 1);
    // localtime_r is not required to look at TZ again by itself, so each change of the variable is
    // followed by tzset.
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string oldTz_;
  bool hadTz_ = false;
};

// A wall time given in Shanghai local time (UTC+8 all year).
WallTime Cst(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
             nanoseconds frac = 0ns) {
  // The fields are first taken as UTC, then moved back 8 hours: Cst(2026, 6, 15, 12) is 04:00 UTC.
  // This does not depend on TZ, so expected instants stay put when a test switches zones.
  return WallTime(sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) +
                  minutes(mi) + seconds(s) + frac - hours(8));
}

// The rows sit on both sides of each limit: 59.9 s against 60 s, 59 min 59 s against 61 min, and
// midnight against the minute before it. Future times and changes of month and year have rows of
// their own.
TEST_F(TimeTextTest, DayStrings) {
  struct {
    WallTime now, t;
    const char* want;
  } cases[] = {
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 15, 12), "0秒前"},
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 15, 11, 59, 0, 100ms), "59秒前"},
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 15, 12, 0, 5, 500ms), "-5秒前"},
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 17, 12), "-172800秒前"},
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 15, 11, 59), "1分前"},
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 15, 11, 0, 1), "59分前"},
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 15, 10, 59), "今天10:59"},
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 15, 0, 0), "今天00:00"},
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 14, 23, 59), "昨天23:59"},
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 14, 6, 0), "昨天06:00"},  // 30 hours old
      {Cst(2026, 6, 15, 1), Cst(2026, 6, 13, 19, 0), "06月13日"},   // 30 hours, two days back
      {Cst(2026, 6, 15, 12), Cst(2026, 6, 13, 12, 0), "06月13日"},
      {Cst(2026, 6, 15, 12), Cst(2026, 1, 2, 8, 5), "01月02日"},
      {Cst(2024, 3, 1, 0, 30), Cst(2024, 2, 29, 23, 30), "昨天23:30"},  // leap year
      {Cst(2026, 3, 1, 0, 30), Cst(2026, 2, 28, 23, 30), "昨天23:30"},
      {Cst(2026, 1, 1, 0, 1), Cst(2025, 12, 31, 23, 59), "2025年12月31日"},
      {Cst(2026, 6, 15, 12), Cst(2031, 7, 4, 9, 0), "2031年07月04日"},
  };
  for (const auto& c : cases) {
    FakeClock clock(c.now);
    EXPECT_EQ(TimeToDayString(c.t, clock), c.want) << c.want;
  }
}

TEST_F(TimeTextTest, DayStringsFollowTheLocalZone) {
  // 2026-06-14 17:00 UTC is already the 15th in Shanghai.
  FakeClock clock(Cst(2026, 6, 15, 12));
  // 17:00 UTC plus 8 hours is 01:00 on the 15th, the same local day as the clock.
  WallTime t = WallTime(sys_days(year(2026) / 6 / 14).time_since_epoch() + 17h);
  EXPECT_EQ(TimeToDayString(t, clock), "今天01:00");
  // Neither instant changes, only the zone. In UTC the clock reads 04:00 on the 15th and `t` 17:00
  // on the 14th, so the 11 hours between them now cross midnight. TearDown undoes the switch.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(TimeToDayString(t, clock), "昨天17:00");
}

// The last two rows lie in the year before and the year after the clock's, and both get the long
// form.
TEST_F(TimeTextTest, WeekStrings) {
  FakeClock clock(Cst(2026, 6, 15, 12));
  EXPECT_EQ(TimeToWeekString(Cst(2026, 6, 14, 0, 30), clock), "06月14日 周日");
  EXPECT_EQ(TimeToWeekString(Cst(2026, 6, 13, 23, 59), clock), "06月13日 周六");
  EXPECT_EQ(TimeToWeekString(Cst(2026, 6, 15), clock), "06月15日 周一");
  EXPECT_EQ(TimeToWeekString(Cst(2025, 12, 31, 23), clock), "2025年12月31日 周三");
  EXPECT_EQ(TimeToWeekString(Cst(2027, 1, 1), clock), "2027年01月01日 周五");
}

TEST_F(TimeTextTest, MillisecondTexts) {
  const WallTime epoch{};
  EXPECT_EQ(TimeToString(epoch + 999ms), "999");
  EXPECT_EQ(TimeToString(epoch - 500ms), "-500");
  // One nanosecond before the epoch floors to -1; truncation would give "0".
  EXPECT_EQ(TimeToString(epoch - 1ns), "-1");
  EXPECT_EQ(TimeToString(epoch + 1999999ns), "1");
  EXPECT_EQ(TimeToString(Cst(2026, 6, 15, 12)), "1781496000000");

  EXPECT_EQ(StringToTime("-1").value(), epoch - 1ms);
  EXPECT_EQ(StringToTime("+5").value(), epoch + 5ms);
  EXPECT_EQ(StringToTime("1781496000000").value(), Cst(2026, 6, 15, 12));
  // The last two texts are one beyond the largest and one below the smallest 64-bit integer. The
  // others break the syntax.
  for (const char* bad : {"", "1e3", " 1", "1 ", "0x10", "-", "+", "--1", "1.5",
                          "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_FALSE(StringToTime(bad).ok()) << "'" << bad << "'";
  }
  EXPECT_EQ(StringToTime("1e3").error().message(),
            "strconv.ParseInt: parsing \"1e3\": invalid syntax");
  // The largest int64 passes the number parser and is then refused by the clock's limit, hence the
  // other message.
  EXPECT_EQ(StringToTime("9223372036854775807").error().message(), "time out of range");
}

TEST_F(TimeTextTest, NormalizeMatchesTheMillisecondText) {
  WallTime t = Cst(2026, 6, 15, 12, 0, 0, 123456789ns);
  EXPECT_EQ(NormalizeTime(t), Cst(2026, 6, 15, 12, 0, 0, 123ms));
  // The samples lie on both sides of the epoch: -1500001 ns must become -2 ms on both paths, and 7
  // ns must become 0. If only one function floored, the negative sample would differ.
  for (WallTime x : {t, WallTime{} - 1500001ns, WallTime{} + 7ns, Cst(1990, 1, 1, 0, 0, 0, 1ns)}) {
    EXPECT_EQ(StringToTime(TimeToString(x)).value(), NormalizeTime(x));
  }
}

TEST_F(TimeTextTest, TimeTickCountsFromTheSystemEpoch) {
  FakeClock clock(kTickEpoch + 100s + 900ms);
  EXPECT_EQ(TimeTick(clock), "100");
  // 1.5 seconds early counts as -1, because ticks are truncated towards zero, unlike the
  // millisecond texts.
  FakeClock before(kTickEpoch - 1500ms);
  EXPECT_EQ(TimeTick(before), "-1");
  FakeClock later(WallTime(seconds(1536457600 + 86400)));
  EXPECT_EQ(TimeTick(later), "86400");
}

}  // namespace
}  // namespace larimo::utils
