/*
 * Converts between Timestamp (seconds and nanoseconds since the Unix epoch) and civil dates, and
 * writes them as RFC 3339 text or through strftime-like patterns. Civil dates come from day
 * numbers by the era arithmetic of civil_days and civil_from_days. to_civil applies that
 * arithmetic directly for UTC, and shifts by localtime_r's offset for local time. A leap second
 * travels as nanos of one billion or more on second 59, and civil_at shows it again as second 60.
 * format and the RFC 3339 writers all go through to_civil and share its handling of zones and leap
 * seconds.
 */
#include "platform/time/time.hpp"

#include <time.h>

#include <charconv>
#include <limits>

namespace kelo::time {

namespace {

constexpr int64_t kNs = 1'000'000'000;
constexpr int64_t kDay = 86400;

// C++ division truncates toward zero; this version rounds down instead. Example: floor_div(-1500,
// 1000) is -2, not -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void append_padded(std::string& out, uint64_t v, int width, char pad = '0') {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  int len = static_cast<int>(r.ptr - buf);
  // Pads on the left up to width; a longer number is written whole.
  for (int i = len; i < width; ++i) out += pad;
  out.append(buf, r.ptr);
}

void append_signed(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_year(std::string& out, int64_t year) {
  if (year >= 0 && year <= 9999) {
    append_padded(out, static_cast<uint64_t>(year), 4);
    return;
  }
  out += year < 0 ? '-' : '+';
  // Negating year+1 and then adding 1 avoids overflow at INT64_MIN. A year outside 0..9999 gets an
  // explicit sign: -1 is written -0001 and 10000 is written +10000.
  uint64_t mag = year < 0 ? static_cast<uint64_t>(-(year + 1)) + 1 : static_cast<uint64_t>(year);
  append_padded(out, mag, 4);
}

// The fraction as the fewest of 0/3/6/9 digits that keep it exact.
void append_auto_fraction(std::string& out, uint32_t n) {
  // A zero fraction writes nothing. Example: 500000000 is written .500 and 1500 is written
  // .000001500.
  if (n == 0) return;
  out += '.';
  if (n % 1'000'000 == 0) {
    append_padded(out, n / 1'000'000, 3);
  } else if (n % 1000 == 0) {
    append_padded(out, n / 1000, 6);
  } else {
    append_padded(out, n, 9);
  }
}

void append_rfc3339(std::string& out, Timestamp t, std::string_view offset) {
  CivilTime c = to_civil(t, Zone::Utc);
  append_year(out, c.year);
  out += '-';
  append_padded(out, c.month, 2);
  out += '-';
  append_padded(out, c.day, 2);
  out += 'T';
  append_padded(out, c.hour, 2);
  out += ':';
  append_padded(out, c.minute, 2);
  out += ':';
  append_padded(out, c.second, 2);
  append_auto_fraction(out, c.nanos);
  out += offset;
}

constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// ---------------------------------------------------------------- Timestamp

Timestamp Timestamp::now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

Timestamp Timestamp::from_unix_nanos(int64_t ns) {
  // floor_div keeps nanos in 0..999999999 for negative input: -1 ns is second -1 with nanos
  // 999999999.
  return Timestamp{floor_div(ns, kNs), static_cast<uint32_t>(ns - floor_div(ns, kNs) * kNs)};
}

Timestamp Timestamp::from_unix_millis(int64_t ms) {
  int64_t s = floor_div(ms, 1000);
  // Example: -1 ms gives second -1 with nanos 999000000.
  return Timestamp{s, static_cast<uint32_t>((ms - s * 1000) * 1'000'000)};
}

int64_t Timestamp::unix_nanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Seconds within two of the limit saturate instead of overflowing the multiply, which leaves
  // room for nanos below two billion.
  if (seconds > kMax / kNs - 2) return kMax;
  if (seconds < kMin / kNs + 2) return kMin;
  return seconds * kNs + static_cast<int64_t>(nanos);
}

int64_t Timestamp::unix_millis() const {
  // A leap mark adds its extra second here: nanos of 1.5e9 add 1500 ms.
  int64_t extra = nanos / 1'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / 1000 - 2) return kMax;
  if (seconds < kMin / 1000 + 2) return kMin;
  return seconds * 1000 + extra;
}

Timestamp Timestamp::operator+(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  int64_t add_s = floor_div(ns, kNs);
  int64_t add_n = ns - add_s * kNs;
  int64_t total_n = static_cast<int64_t>(nanos) + add_n;
  int64_t carry = total_n / kNs;  // 0, 1 or 2 (a leap mark plus a carry)
  Timestamp r;
  int64_t s = 0;
  // If the seconds overflow, positive durations saturate to the largest Timestamp and all others
  // to the smallest.
  if (__builtin_add_overflow(seconds, add_s, &s) || __builtin_add_overflow(s, carry, &s)) {
    return ns > 0 ? Timestamp{std::numeric_limits<int64_t>::max(), 999'999'999}
                  : Timestamp{std::numeric_limits<int64_t>::min(), 0};
  }
  r.seconds = s;
  // After the carry is removed, nanos is below one billion. A leap mark of 1.2e9 on second 59
  // therefore comes out as 0.2e9 on the next second, even when zero is added.
  r.nanos = static_cast<uint32_t>(total_n - carry * kNs);
  return r;
}

Timestamp Timestamp::operator-(std::chrono::nanoseconds d) const {
  // Negating INT64_MIN overflows, so that one duration is applied as INT64_MAX and then 1 more.
  if (d.count() == std::numeric_limits<int64_t>::min()) {
    return (*this + std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())) + std::chrono::nanoseconds(1);
  }
  return *this + std::chrono::nanoseconds(-d.count());
}

std::chrono::nanoseconds operator-(const Timestamp& a, const Timestamp& b) {
  // The difference is computed in 128 bits and then clamped to the int64 nanosecond range.
  __int128 diff = (static_cast<__int128>(a.seconds) - b.seconds) * kNs + (static_cast<__int128>(a.nanos) - b.nanos);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (diff > kMax) return std::chrono::nanoseconds(kMax);
  if (diff < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(diff));
}

// ---------------------------------------------------------------- civil dates

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1..12 gives 0.
  if (m < 1 || m > 12) return 0;
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

namespace {
// Follows the same March-based counting as days_from_civil in parse.cpp, with floor_div for the
// era; the ranges of the intermediates are noted on each line.
int64_t civil_days(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                        // [0, 399]
  const int64_t mp = m > 2 ? m - 3 : m + 9;                                 // [0, 11]
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(d) - 1;     // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                // [0, 146096]
  return era * 146097 + doe - 719468;
}
}  // namespace

// Reverses civil_days. It shifts day 0 to 0000-03-01, splits the count into 400-year eras, finds
// the year of the era by correcting a 365-day division for leap days, then reads the month from
// the March-based day of the year. Example: z=0 gives era 4, doe 135080, yoe 369, doy 306, mp 10,
// and so 1970-01-01.
void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  year = y + (month <= 2 ? 1 : 0);
}

namespace {

CivilTime civil_at(int64_t local_seconds, uint32_t nanos) {
  CivilTime c;
  // A leap mark (nanos of one billion or more) is shown as second 60, keeping only the excess
  // nanos.
  bool leap = nanos >= kNs;
  int64_t secs = local_seconds;
  int64_t days = floor_div(secs, kDay);
  int64_t sod = secs - days * kDay;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = leap ? nanos - static_cast<uint32_t>(kNs) : nanos;
  if (leap) c.second += 1;  // second 60 of the minute ending at `secs`
  // days % 7 lies in -6..6; adding 11 keeps the result non-negative and sends day 0 to 4, with
  // Sunday as 0.
  c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // yearday counts from 0 for January 1.
  c.yearday = static_cast<unsigned>(days - civil_days(c.year, 1, 1));
  return c;
}

}  // namespace

CivilTime to_civil(Timestamp t, Zone zone) {
  if (zone == Zone::Utc) {
    CivilTime c = civil_at(t.seconds, t.nanos);
    c.zone_abbrev = "UTC";
    return c;
  }
  struct tm tm {};
  time_t tt = static_cast<time_t>(t.seconds);
  // If localtime_r fails, the UTC reading is returned with the abbreviation UTC.
  if (localtime_r(&tt, &tm) == nullptr) {
    CivilTime c = civil_at(t.seconds, t.nanos);
    c.zone_abbrev = "UTC";
    return c;
  }
  // tm_gmtoff, in seconds east of UTC, shifts the instant to local wall time before it is split
  // into fields.
  CivilTime c = civil_at(t.seconds + tm.tm_gmtoff, t.nanos);
  c.utc_offset = static_cast<int32_t>(tm.tm_gmtoff);
  c.zone_abbrev = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return c;
}

Timestamp from_civil_utc(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                         uint32_t nanos) {
  // No field is range-checked; an hour of 25 simply adds its seconds.
  int64_t s = civil_days(year, month, day) * kDay + hour * 3600 + minute * 60;
  if (second >= 60) {
    // Leap second: the mark sits on the last regular second of the minute.
    return Timestamp{s + 59, nanos + static_cast<uint32_t>(kNs)};
  }
  return Timestamp{s + second, nanos};
}

bool from_civil_local(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                      Timestamp& out) {
  // A year that would not fit tm_year, an int counted from 1900, is refused.
  if (year < std::numeric_limits<int>::min() + 1900 || year > std::numeric_limits<int>::max()) return false;
  struct tm tm {};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // A tm_isdst of -1 lets mktime decide whether daylight time applies.
  tm.tm_isdst = -1;
  errno = 0;
  time_t t = mktime(&tm);
  // -1 is also a real time, one second before the epoch, so it counts as failure only when errno,
  // cleared above, was set.
  if (t == static_cast<time_t>(-1) && errno != 0) return false;
  // Nanoseconds are 0 because the local fields carry no fraction.
  out = Timestamp{static_cast<int64_t>(t), 0};
  return true;
}

// ---------------------------------------------------------------- RFC 3339

void append_rfc3339_z(std::string& out, Timestamp t) { append_rfc3339(out, t, "Z"); }
// The same text as the Z form, with the offset written as a number.
void append_rfc3339_utc(std::string& out, Timestamp t) { append_rfc3339(out, t, "+00:00"); }

std::string format_rfc3339_z(Timestamp t) {
  std::string s;
  s.reserve(32);
  append_rfc3339_z(s, t);
  return s;
}

std::string format_rfc3339_utc(Timestamp t) {
  std::string s;
  s.reserve(36);
  append_rfc3339_utc(s, t);
  return s;
}

// ---------------------------------------------------------------- strftime-style

std::string format(Timestamp t, std::string_view pattern, Zone zone) {
  return format_civil(to_civil(t, zone), pattern, t.seconds);
}

// Walks the pattern once. A '%' and the next byte select a field; an unknown or incomplete
// sequence is copied as written, and a '%' at the very end is copied as it is. unix_seconds is
// used only by %s.
std::string format_civil(const CivilTime& c, std::string_view p, int64_t unix_seconds) {
  std::string out;
  out.reserve(p.size() + 16);
  auto offset = [&](bool colon) {
    int32_t off = c.utc_offset;
    out += off < 0 ? '-' : '+';
    // Seconds of the offset are dropped: an offset of -3730 prints -0102.
    uint32_t mag = static_cast<uint32_t>(off < 0 ? -off : off);
    append_padded(out, mag / 3600, 2);
    if (colon) out += ':';
    append_padded(out, mag / 60 % 60, 2);
  };
  // On the 12-hour clock, hours 0 and 12 both show as 12.
  auto hour12 = [&] { return c.hour % 12 == 0 ? 12u : c.hour % 12; };
  for (std::size_t i = 0; i < p.size(); ++i) {
    char ch = p[i];
    if (ch != '%' || i + 1 >= p.size()) {
      out += ch;
      continue;
    }
    std::size_t start = i;
    char s = p[++i];
    switch (s) {
      case 'Y':
        append_year(out, c.year);
        break;
      case 'C':
        // A negative year has century 00.
        append_padded(out, static_cast<uint64_t>(floor_div(c.year, 100) < 0 ? 0 : floor_div(c.year, 100)), 2);
        break;
      case 'y':
        // floor_div keeps the two digits in 0..99 for negative years: year -1 gives 99.
        append_padded(out, static_cast<uint64_t>(c.year - floor_div(c.year, 100) * 100), 2);
        break;
      case 'm':
        append_padded(out, c.month, 2);
        break;
      case 'd':
        append_padded(out, c.day, 2);
        break;
      case 'e':
        append_padded(out, c.day, 2, ' ');
        break;
      case 'j':
        // yearday counts from 0, while %j counts from 1.
        append_padded(out, c.yearday + 1, 3);
        break;
      case 'H':
        append_padded(out, c.hour, 2);
        break;
      case 'k':
        append_padded(out, c.hour, 2, ' ');
        break;
      case 'I':
        append_padded(out, hour12(), 2);
        break;
      case 'l':
        append_padded(out, hour12(), 2, ' ');
        break;
      case 'p':
        out += c.hour < 12 ? "AM" : "PM";
        break;
      case 'P':
        out += c.hour < 12 ? "am" : "pm";
        break;
      case 'M':
        append_padded(out, c.minute, 2);
        break;
      case 'S':
        append_padded(out, c.second, 2);
        break;
      case 'a':
        // The abbreviations are the first three letters of the full names.
        out.append(kWeekdays[c.weekday % 7], 3);
        break;
      case 'A':
        out += kWeekdays[c.weekday % 7];
        break;
      case 'b':
      case 'h':
        // (month + 11) % 12 maps 1..12 to 0..11 and keeps any other value inside the table.
        out.append(kMonths[(c.month + 11) % 12], 3);
        break;
      case 'B':
        out += kMonths[(c.month + 11) % 12];
        break;
      case 'u':
        // %u counts Monday as 1 and Sunday as 7.
        append_padded(out, c.weekday == 0 ? 7 : c.weekday, 1);
        break;
      case 'w':
        append_padded(out, c.weekday, 1);
        break;
      case 's':
        append_signed(out, unix_seconds);
        break;
      case 'z':
        offset(false);
        break;
      case 'Z':
        out += c.zone_abbrev;
        break;
      case 'F':
        append_year(out, c.year);
        out += '-';
        append_padded(out, c.month, 2);
        out += '-';
        append_padded(out, c.day, 2);
        break;
      case 'T':
      case 'R':
        append_padded(out, c.hour, 2);
        out += ':';
        append_padded(out, c.minute, 2);
        if (s == 'T') {
          out += ':';
          append_padded(out, c.second, 2);
        }
        break;
      case 'D':
        append_padded(out, c.month, 2);
        out += '/';
        append_padded(out, c.day, 2);
        out += '/';
        append_padded(out, static_cast<uint64_t>(c.year - floor_div(c.year, 100) * 100), 2);
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '%':
        out += '%';
        break;
      case 'f':
        append_padded(out, c.nanos, 9);
        break;
      case ':':
        // %:z is the offset with a colon; '%:' followed by anything else is copied as written.
        if (i + 1 < p.size() && p[i + 1] == 'z') {
          ++i;
          offset(true);
        } else {
          out.append(p.substr(start, i - start + 1));
        }
        break;
      case '3':
      case '6':
      case '9':
        if (i + 1 < p.size() && p[i + 1] == 'f') {
          ++i;
          int digits = s - '0';
          // %3f, %6f and %9f truncate nanos to that many digits: 1234567 nanos gives 001 for %3f.
          uint32_t div = digits == 3 ? 1'000'000 : digits == 6 ? 1000 : 1;
          append_padded(out, c.nanos / div, digits);
        } else {
          out.append(p.substr(start, i - start + 1));
        }
        break;
      case '.':
        if (i + 1 < p.size() && p[i + 1] == 'f') {
          ++i;
          // %.f writes the shortest exact fraction with its dot, or nothing when nanos is 0; %.3f,
          // %.6f and %.9f always write the dot.
          append_auto_fraction(out, c.nanos);
        } else if (i + 2 < p.size() && (p[i + 1] == '3' || p[i + 1] == '6' || p[i + 1] == '9') && p[i + 2] == 'f') {
          int digits = p[i + 1] - '0';
          i += 2;
          uint32_t div = digits == 3 ? 1'000'000 : digits == 6 ? 1000 : 1;
          out += '.';
          append_padded(out, c.nanos / div, digits);
        } else {
          out.append(p.substr(start, i - start + 1));
        }
        break;
      default:
        // An unknown specifier is copied with its '%'.
        out.append(p.substr(start, i - start + 1));
    }
  }
  return out;
}

}  // namespace kelo::time
