/*
 * Tests cron Schedule parsing and next_after against hand-written cases. Zone sets TZ for one case
 * and restores it afterwards. instant() turns offset-qualified text into a UTC Timestamp, and
 * local() formats the result in the current zone with its offset. That lets each expectation read
 * as local wall time and also pins which side of a DST change the fire time lands on.
 */
#include "platform/cron/schedule.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "platform/time/time.hpp"

namespace kelo::cron {
namespace {

// Sets TZ for the test and restores it after.
class Zone {
public:
  explicit Zone(const char* tz) {
    // The comma operator stores the old value and records that TZ was set, so an empty TZ is still
    // restored rather than unset.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

private:
  std::string old_;
  bool had_ = false;
};

// "YYYY-MM-DDTHH:MM:SS+HH:MM" (or "Z") as an instant.
time::Timestamp instant(const char* text) {
  int y, mo, d, h, mi, s;
  char sign = 'Z';
  int oh = 0, om = 0;
  // "...Z" converts 7 fields and "...+HH:MM" 9; fewer than 6 means the date or time itself did not
  // parse.
  int n = std::sscanf(text, "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om);
  EXPECT_GE(n, 6) << text;
  time::Timestamp t = time::from_civil_utc(y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                                           static_cast<unsigned>(h), static_cast<unsigned>(mi),
                                           static_cast<unsigned>(s));
  // Local time minus its offset gives UTC: 03:00+01:00 is 02:00Z; a minus sign makes the offset
  // negative.
  std::int64_t off = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  if (sign == 'Z') off = 0;
  t.seconds -= off;
  return t;
}

std::string local(time::Timestamp t) { return time::format(t, "%Y-%m-%dT%H:%M:%S%:z", time::Zone::Local); }

struct Case {
  const char* zone;
  const char* expr;
  const char* after;
  // "ERR" stands for next_after returning no value.
  const char* next;  // local time with offset, or "ERR"
};

TEST(CronSchedule, NextOccurrenceByZone) {
  // The DST cases show that a wall time inside a spring-forward gap is skipped to the next day,
  // while one repeated at fall-back fires only at its first occurrence. When both day of month and
  // day of week are restricted, either one matching is enough, and W moves to the nearest weekday
  // without leaving the month.
  const Case cases[] = {
      // Europe/Berlin: 02:00 -> 03:00 on 2025-03-30, 03:00 -> 02:00 on 2025-10-26.
      {"Europe/Berlin", "30 2 * * *", "2025-03-29T03:00:00+01:00", "2025-03-31T02:30:00+02:00"},
      {"Europe/Berlin", "0 * * * *", "2025-03-30T01:30:00+01:00", "2025-03-30T03:00:00+02:00"},
      {"Europe/Berlin", "30 2 * * *", "2025-10-25T12:00:00+02:00", "2025-10-26T02:30:00+02:00"},
      {"Europe/Berlin", "30 2 * * *", "2025-10-26T02:40:00+02:00", "2025-10-27T02:30:00+01:00"},
      {"Europe/Berlin", "*/20 * * * *", "2025-10-26T02:50:00+01:00", "2025-10-26T03:00:00+01:00"},
      {"Europe/Berlin", "0 9 * * *", "2025-06-01T09:00:00+02:00", "2025-06-02T09:00:00+02:00"},
      // America/New_York: 02:00 -> 03:00 on 2025-03-09, 02:00 -> 01:00 on 2025-11-02.
      {"America/New_York", "0 2 * * *", "2025-03-08T12:00:00-05:00", "2025-03-10T02:00:00-04:00"},
      {"America/New_York", "30 1 * * *", "2025-11-01T12:00:00-04:00", "2025-11-02T01:30:00-04:00"},
      {"America/New_York", "30 1 * * *", "2025-11-02T01:10:00-05:00", "2025-11-03T01:30:00-05:00"},
      {"America/New_York", "0 0 * * *", "2025-12-31T23:59:59-05:00", "2026-01-01T00:00:00-05:00"},
      // Australia/Lord_Howe: half-hour shifts, 02:00 -> 02:30 on 2025-10-05, 02:00 -> 01:30 on 2025-04-06.
      {"Australia/Lord_Howe", "15 2 * * *", "2025-10-04T12:00:00+10:30", "2025-10-06T02:15:00+11:00"},
      {"Australia/Lord_Howe", "45 2 * * *", "2025-10-04T12:00:00+10:30", "2025-10-05T02:45:00+11:00"},
      {"Australia/Lord_Howe", "45 1 * * *", "2025-04-05T12:00:00+11:00", "2025-04-06T01:45:00+11:00"},
      // UTC: calendar rules.
      {"UTC", "0 0 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00+00:00"},
      {"UTC", "0 0 29 2 *", "2023-06-01T00:00:00Z", "2024-02-29T00:00:00+00:00"},
      {"UTC", "*/15 * * * * *", "2025-01-01T00:00:07Z", "2025-01-01T00:00:15+00:00"},
      {"UTC", "30 * * * * *", "2025-01-01T00:00:30Z", "2025-01-01T00:01:30+00:00"},
      {"UTC", "* * * * *", "2025-01-01T00:00:59Z", "2025-01-01T00:01:00+00:00"},
      {"UTC", "0 0 * * MON", "2025-01-01T00:00:00Z", "2025-01-06T00:00:00+00:00"},
      {"UTC", "0 0 1,15 * FRI", "2025-01-01T00:00:00Z", "2025-01-03T00:00:00+00:00"},
      {"UTC", "0 0 15 * *", "2025-01-01T00:00:00Z", "2025-01-15T00:00:00+00:00"},
      {"UTC", "0 0 * * 7", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00+00:00"},
      {"UTC", "0 0 L * *", "2025-02-10T00:00:00Z", "2025-02-28T00:00:00+00:00"},
      {"UTC", "0 0 L 2 *", "2024-01-10T00:00:00Z", "2024-02-29T00:00:00+00:00"},
      {"UTC", "0 0 * * 5L", "2025-01-01T00:00:00Z", "2025-01-31T00:00:00+00:00"},
      // 2025-03-01 is a Saturday, 2025-06-15 a Sunday, 2025-08-31 a Sunday.
      {"UTC", "0 0 1W * *", "2025-02-10T00:00:00Z", "2025-03-03T00:00:00+00:00"},
      {"UTC", "0 0 15W * *", "2025-06-01T00:00:00Z", "2025-06-16T00:00:00+00:00"},
      {"UTC", "0 0 31W * *", "2025-08-01T00:00:00Z", "2025-08-29T00:00:00+00:00"},
      {"UTC", "0 0 14W * *", "2025-06-01T00:00:00Z", "2025-06-13T00:00:00+00:00"},
      {"UTC", "0 0 10W * *", "2025-06-01T00:00:00Z", "2025-06-10T00:00:00+00:00"},
      {"UTC", "0 0 * * 1#2", "2025-01-01T00:00:00Z", "2025-01-13T00:00:00+00:00"},
      {"UTC", "@weekly", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00+00:00"},
      {"UTC", "@YEARLY", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00+00:00"},
      {"UTC", "@Hourly", "2025-01-01T00:00:00Z", "2025-01-01T01:00:00+00:00"},
      {"UTC", "0 12 * JAN,jul ?", "2025-02-01T00:00:00Z", "2025-07-01T12:00:00+00:00"},
      {"UTC", "5/15 * * * *", "2025-01-01T00:06:00Z", "2025-01-01T00:20:00+00:00"},
      {"UTC", "0 10-16/3 * * *", "2025-01-01T10:00:00Z", "2025-01-01T13:00:00+00:00"},
      {"UTC", "  0   0 * * *  ", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00+00:00"},
      {"UTC", "0 0 30 2 *", "2025-01-01T00:00:00Z", "ERR"},
  };
  for (const auto& c : cases) {
    // Zone is created inside the loop, so each case's TZ is restored before the next one starts.
    Zone z(c.zone);
    auto s = Schedule::parse(c.expr);
    // s.error() is only read when the assertion fails, that is, when parse returned an error.
    ASSERT_TRUE(s.has_value()) << c.expr << ": " << s.error().message;
    auto next = s->next_after(instant(c.after));
    std::string got = next ? local(*next) : "ERR";
    EXPECT_EQ(got, c.next) << c.zone << " " << c.expr << " after " << c.after;
  }
}

TEST(CronSchedule, StrictlyAfterAFractionOfASecond) {
  Zone z("UTC");
  auto s = Schedule::parse("* * * * * *");
  ASSERT_TRUE(s.has_value());
  time::Timestamp t = instant("2025-01-01T00:00:00Z");
  t.nanos = 500'000'000;
  // Half a second past a whole second, the next match is the following second, not the current
  // one.
  EXPECT_EQ(local(*s->next_after(t)), "2025-01-01T00:00:01+00:00");
  // Successive searches never repeat an instant.
  time::Timestamp cur = instant("2025-01-01T00:00:00Z");
  for (int i = 0; i < 5; ++i) {
    auto n = s->next_after(cur);
    ASSERT_TRUE(n.has_value());
    // Feeding each result back in moves exactly one second forward, so the search is strictly
    // after its input.
    EXPECT_EQ(n->seconds, cur.seconds + 1);
    cur = *n;
  }
}

// Messages are compared character for character. An illegal 'a' is reported as 'A', so the input
// is uppercased before it is checked. W is accepted in day of month but rejected as an illegal
// character in day of week.
TEST(CronSchedule, ParseErrors) {
  const char* count = "Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, month, day of "
                      "week, and optional second).";
  struct E {
    const char* expr;
    const char* message;
  };
  const E cases[] = {
      {"", "Pattern cannot be empty."},
      {"   ", "Pattern cannot be empty."},
      {"* * * *", count},
      {"* * * * * * *", count},
      {"60 * * * *", "Value 60 out of range 0-59 in the minute field."},
      {"* 24 * * *", "Value 24 out of range 0-23 in the hour field."},
      {"* * 0 * *", "Value 0 out of range 1-31 in the day of month field."},
      {"* * * 13 *", "Value 13 out of range 1-12 in the month field."},
      {"* * * * 8", "Value 8 out of range 0-7 in the day of week field."},
      {"60 * * * * *", "Value 60 out of range 0-59 in the second field."},
      {"*/0 * * * *", "Step 0 in the minute field."},
      {"5-1 * * * *", "Invalid range 5-1 in the minute field."},
      {"1,,2 * * * *", "Empty list element in the minute field."},
      {"* * * * * $", "Illegal character '$' in pattern."},
      {"a * * * *", "Illegal character 'A' in pattern."},
      {"* * * * 1#6", "Invalid occurrence '#6' in the day of week field."},
      {"@every", "Unknown alias '@every'."},
      {"* * * * 1W", "Illegal character 'W' in pattern."},
      {"* * 1-5W * *", "Invalid value '1-5' in the day of month field."},
      {"* * L5 * *", "Invalid use of 'L' or 'W' in the day of month field."},
  };
  for (const auto& c : cases) {
    auto s = Schedule::parse(c.expr);
    ASSERT_FALSE(s.has_value()) << c.expr;
    EXPECT_EQ(s.error().message, c.message) << c.expr;
  }
}

}  // namespace
}  // namespace kelo::cron
