/*
 * Parses RFC 3339 date-times left to right by consuming a string_view. Each helper takes the view
 * by reference, removes what it read, and on error returns one of the reason texts, which
 * parse_rfc3339 passes on unchanged. Fields are range-checked as they are read, but the day is
 * checked against its month only after the whole text is read. The fields then become seconds
 * since the epoch through days_from_civil, and the offset is subtracted.
 */
#include "platform/time/parse.hpp"

namespace kelo::time {
namespace {

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

using Fail = std::unexpected<std::string_view>;

// Length of the Unicode White_Space character at the start of s, or 0.
std::size_t space_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Matches White_Space by its UTF-8 bytes without decoding: one byte for tab..CR and space, two
  // for U+0085 and U+00A0, and three for the rest.
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                 // U+2000-200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

void skip_spaces(std::string_view& s) {
  while (std::size_t n = space_length(s)) s.remove_prefix(n);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Between min and max digits; fewer than min is "premature end" at the end, else "invalid".
std::expected<std::int64_t, std::string_view> number(std::string_view& s, std::size_t min, std::size_t max) {
  // Too few bytes left counts as premature end even if they are not digits; the min check after
  // the loop catches bytes that are not digits.
  if (s.size() < min) return Fail(kTooShort);
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < max && i < s.size(); ++i) {
    if (!is_digit(s[i])) break;
    // Stops before n*10+9 could pass INT64_MAX, so an endless signed year fails as out of range
    // instead of wrapping.
    if (n > (INT64_MAX - 9) / 10) return Fail(kOutOfRange);
    n = n * 10 + (s[i] - '0');
  }
  if (i < min) return Fail(kInvalid);
  s.remove_prefix(i);
  return n;
}

std::expected<void, std::string_view> literal(std::string_view& s, char c) {
  if (s.empty()) return Fail(kTooShort);
  if (s.front() != c) return Fail(kInvalid);
  s.remove_prefix(1);
  return {};
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_days(std::int64_t y, unsigned m) {
  static constexpr unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; parse_rfc3339 checks this before the call.
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

std::expected<std::int32_t, std::string_view> offset(std::string_view& s) {
  // Z and UTC mean offset zero; otherwise a sign is required.
  if (!s.empty() && (s.front() == 'Z' || s.front() == 'z')) {
    s.remove_prefix(1);
    return 0;
  }
  if (s.size() >= 3) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (lower(s[0]) == 'u' && lower(s[1]) == 't' && lower(s[2]) == 'c') {
      s.remove_prefix(3);
      return 0;
    }
  }
  bool negative = false;
  if (s.empty()) return Fail(kTooShort);
  if (s.front() == '+') {
    s.remove_prefix(1);
  } else if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  } else if (s.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
    negative = true;
    s.remove_prefix(3);
  } else {
    return Fail(kInvalid);
  }
  if (s.size() < 2) return Fail(kTooShort);
  if (!is_digit(s[0]) || !is_digit(s[1])) return Fail(kInvalid);
  std::int32_t hours = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  for (;;) {  // any run of colons and blanks
    if (!s.empty() && s.front() == ':') {
      s.remove_prefix(1);
    } else if (std::size_t n = space_length(s)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  // Example: "+05 : 30" reads hours 5, skips " : " and reads minutes 30, giving 19800 seconds.
  if (s.size() < 2) return Fail(kTooShort);
  if (!is_digit(s[0]) || !is_digit(s[1])) return Fail(kInvalid);
  // A first minute digit of 6 or more is out of range. Hours are checked only through the total
  // below: +23:59 gives 86340 and passes, +24:00 gives 86400 and fails.
  if (s[0] >= '6') return Fail(kOutOfRange);
  std::int32_t minutes = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  std::int32_t total = hours * 3600 + minutes * 60;
  if (total >= 86400) return Fail(kOutOfRange);
  return negative ? -total : total;
}

}  // namespace

// Counts years from March so that the leap day ends a year. Each 400-year era holds 146097 days,
// and 719468 shifts the count so that 1970-01-01 is 0. Example for 1970-01-01: y=1969, era 4, yoe
// 369, doy 306, doe 135080, and 584388+135080-719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::expected<Timestamp, std::string_view> parse_rfc3339(std::string_view s) {
  // Date.
  std::int64_t year = 0;
  // A signed year may have any number of digits; an unsigned one has at most four.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    bool negative = s.front() == '-';
    s.remove_prefix(1);
    auto v = number(s, 1, SIZE_MAX);
    if (!v) return Fail(v.error());
    year = negative ? -*v : *v;
  } else {
    // With at most four digits, "20240-" reads 2024 and leaves "0", which the '-' check then
    // rejects as invalid.
    auto v = number(s, 1, 4);
    if (!v) return Fail(v.error());
    year = *v;
  }
  // The calendar range that the rest of the system can write back.
  if (year < -262143 || year > 262142) return Fail(kOutOfRange);
  skip_spaces(s);
  if (auto r = literal(s, '-'); !r) return Fail(r.error());
  auto month = number(s, 1, 2);
  if (!month) return Fail(month.error());
  if (*month < 1 || *month > 12) return Fail(kOutOfRange);
  skip_spaces(s);
  if (auto r = literal(s, '-'); !r) return Fail(r.error());
  auto day = number(s, 1, 2);
  if (!day) return Fail(day.error());
  if (*day < 1 || *day > 31) return Fail(kOutOfRange);

  // Exactly one T, t or blank joins the date and the time.
  if (s.empty()) return Fail(kTooShort);
  if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return Fail(kInvalid);
  s.remove_prefix(1);

  // Time.
  auto hour = number(s, 1, 2);
  if (!hour) return Fail(hour.error());
  if (*hour > 23) return Fail(kOutOfRange);
  skip_spaces(s);
  if (auto r = literal(s, ':'); !r) return Fail(r.error());
  auto minute = number(s, 1, 2);
  if (!minute) return Fail(minute.error());
  if (*minute > 59) return Fail(kOutOfRange);
  skip_spaces(s);
  if (auto r = literal(s, ':'); !r) return Fail(r.error());
  auto second = number(s, 1, 2);
  if (!second) return Fail(second.error());
  // 60 is allowed for a leap second and folded into second 59 below.
  if (*second > 60) return Fail(kOutOfRange);
  std::int64_t nanos = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    std::size_t before = s.size();
    // Up to nine digits are read and scaled; any further digits are skipped. Example: ".5" reads 5
    // from one digit and becomes 500000000 nanoseconds.
    auto v = number(s, 1, 9);
    if (!v) return Fail(v.error());
    std::size_t digits = before - s.size();
    nanos = *v;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    while (!s.empty() && is_digit(s.front())) s.remove_prefix(1);
  }
  skip_spaces(s);
  auto off = offset(s);
  if (!off) return Fail(off.error());
  skip_spaces(s);
  if (!s.empty()) return Fail(kTooLong);

  // The day check waits until the year and month are both known; 2023-02-29 fails here as out of
  // range.
  if (static_cast<unsigned>(*day) > month_days(year, static_cast<unsigned>(*month))) return Fail(kOutOfRange);
  std::int64_t sec = *second;
  // Second 60 becomes second 59 with nanos of one billion or more, the form in which Timestamp
  // carries a leap second.
  if (sec == 60) {
    sec = 59;
    nanos += 1'000'000'000;
  }
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  Timestamp out;
  // Subtracting the offset turns local time into UTC: 12:00+02:00 becomes 10:00 UTC.
  out.seconds = days * 86400 + *hour * 3600 + *minute * 60 + sec - *off;
  out.nanos = static_cast<std::uint32_t>(nanos);
  return out;
}

}  // namespace kelo::time
