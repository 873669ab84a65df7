// Wall-clock instants, civil dates, RFC 3339 text and strftime-style formatting.
//
//   auto t = Timestamp::now();                 // UTC, nanosecond resolution
//   format_rfc3339_z(t)    -> "2025-03-01T12:00:00.123456700Z"
//   format_rfc3339_utc(t)  -> "2025-03-01T12:00:00.123456700+00:00"
//   format(t, "%H:%M:%S%.3f")          -> "12:00:00.123"
//   format(t, "%Y-%m-%d %H:%M", Zone::Local)
//
// The RFC 3339 writers pick the fraction width as the fewest of 0, 3, 6 or 9 digits that keep
// every nonzero digit. Years outside 0..9999 are written signed with at least four digits
// (+10000, -0001). Parsing lives in platform/time/parse.hpp.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::time {

// An instant: whole seconds since 1970-01-01T00:00:00Z plus nanoseconds. `nanos` is below 1e9,
// except that 1e9..2e9-1 marks a leap second (written as second 60, the fraction taken from the
// part beyond 1e9), which only parsed text produces.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  // The current UTC time (CLOCK_REALTIME) at full resolution.
  static Timestamp now();
  static Timestamp from_unix_nanos(int64_t ns);
  static Timestamp from_unix_millis(int64_t ms);

  // Saturate instead of overflowing; a leap-second mark is folded into the next second.
  int64_t unix_nanos() const;
  int64_t unix_millis() const;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

  Timestamp operator+(std::chrono::nanoseconds d) const;
  Timestamp operator-(std::chrono::nanoseconds d) const;
  Timestamp& operator+=(std::chrono::nanoseconds d) { return *this = *this + d; }
  Timestamp& operator-=(std::chrono::nanoseconds d) { return *this = *this - d; }
  // a - b, saturating at the nanoseconds type's range.
  friend std::chrono::nanoseconds operator-(const Timestamp& a, const Timestamp& b);
};

// A broken-down date and time in some zone.
struct CivilTime {
  int64_t year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..60 (60: leap second)
  uint32_t nanos = 0;   // 0..999999999
  unsigned weekday = 4;     // 0 = Sunday
  unsigned yearday = 0;     // 0..365
  int32_t utc_offset = 0;   // seconds east of UTC
  std::string zone_abbrev;  // "UTC", or the local zone's abbreviation ("CET")
};

enum class Zone { Utc, Local };

CivilTime to_civil(Timestamp t, Zone zone = Zone::Utc);

// The proleptic Gregorian date of a day count since 1970-01-01 (the inverse of
// `days_from_civil` in parse.hpp).
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);
bool is_leap_year(int64_t year);
unsigned days_in_month(int64_t year, unsigned month);

// The UTC instant of a civil time read as UTC (second 60 becomes the leap-second mark).
Timestamp from_civil_utc(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                         uint32_t nanos = 0);

// The instant of a civil time in the machine's local zone (mktime rules: a time skipped by a
// DST change moves forward, an ambiguous one takes the earlier offset). Fails (false) when the
// C library cannot represent it.
bool from_civil_local(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                      Timestamp& out);

// RFC 3339 with "Z", and with "+00:00" (`format_rfc3339_offset` is the same as `_utc`).
std::string format_rfc3339_z(Timestamp t);
std::string format_rfc3339_utc(Timestamp t);
inline std::string format_rfc3339_offset(Timestamp t) { return format_rfc3339_utc(t); }
void append_rfc3339_z(std::string& out, Timestamp t);
void append_rfc3339_utc(std::string& out, Timestamp t);

// strftime-style formatting. Supported specifiers:
//   %Y year (signed when outside 0..9999)  %C century  %y 2-digit year  %m month  %d day
//   %e day space-padded  %j day of year  %H %M %S  %I 12-hour  %k %l space-padded hours
//   %p AM/PM  %P am/pm  %a %A weekday names  %b %h %B month names  %u (1..7, Monday 1)
//   %w (0..6, Sunday 0)  %s Unix seconds  %z +hhmm  %:z +hh:mm  %Z zone abbreviation
//   %F = %Y-%m-%d  %T = %H:%M:%S  %R = %H:%M  %D = %m/%d/%y  %n %t %%
//   %f nanoseconds (9 digits)  %3f %6f %9f fixed digits  %.3f %.6f %.9f the same with a point
//   %.f a point and 3, 6 or 9 digits as needed (nothing when zero)
// Any other specifier is written as it stands.
std::string format(Timestamp t, std::string_view pattern, Zone zone = Zone::Utc);
std::string format_civil(const CivilTime& c, std::string_view pattern, int64_t unix_seconds);

}  // namespace kelo::time
