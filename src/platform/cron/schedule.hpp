// Cron schedules evaluated in the machine's local time zone.
//
//   auto s = Schedule::parse("*/15 9-17 * * MON-FRI");   // five fields: seconds fixed at 0
//   auto s = Schedule::parse("30 * * * * *");            // six fields: seconds first
//   auto next = s->next_after(time::Timestamp::now());   // strictly later instant, or an error
//
// Fields: [second] minute hour day-of-month month day-of-week. Each is a list of `*` (or `?`),
// values and ranges `a-b`, each optionally with a step (`*/5`, `10-40/10`, `5/15` = 5 to the
// field's end); months JAN-DEC and weekdays SUN-SAT by name in any letter case; weekdays 0-7 (0 and
// 7 are Sunday). Day of month also takes `L` (the month's last day) and `15W` (the weekday, Monday to
// Friday, nearest the 15th within its month); day of week `5L` (the
// month's last Friday) and `1#2` (its second Monday). When both day fields are restricted a day
// matches either (the classic cron rule); when one is `*` or `?` only the other decides.
// Aliases (any letter case): @yearly, @annually, @monthly, @weekly, @daily, @hourly.
//
// Local time: a time skipped by a daylight-saving change does not occur; a repeated local time
// occurs once, at its earlier instant. The search looks up to twelve years ahead (so 29 February
// is found across 2100) and then gives up.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/time/time.hpp"

namespace kelo::cron {

struct Error {
  std::string message;
};

class Schedule {
public:
  static std::expected<Schedule, Error> parse(std::string_view expression);

  // The first occurrence strictly after `after`, in the local zone of the process (TZ is re-read).
  std::expected<time::Timestamp, Error> next_after(time::Timestamp after) const;

  // Whether a local civil date and time is an occurrence (weekday 0 = Sunday).
  bool matches(int year, unsigned month, unsigned day, unsigned weekday, unsigned hour, unsigned minute,
               unsigned second) const;

private:
  bool day_matches(int year, unsigned month, unsigned day, unsigned weekday) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;        // 1..31
  std::bitset<13> months_;      // 1..12
  std::bitset<7> weekdays_;     // 0..6
  std::bitset<7> last_weekday_; // `xL`
  std::bitset<7> nth_weekday_[6];  // `x#n`, n = 1..5
  std::bitset<32> nearest_weekday_;  // `nW`
  bool last_day_ = false;       // `L`
  bool dom_wild_ = true;
  bool dow_wild_ = true;
};

}  // namespace kelo::cron
