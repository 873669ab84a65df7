/*
 * Parses cron expressions into bit sets per field plus markers for the special day forms, tests
 * calendar times against them, and searches forward in local time for the next matching second.
 * `parse` trims the text, expands `@` aliases, checks characters, then splits and uppercases the
 * fields and replaces month and weekday names with numbers. `parse_field` turns each plain field
 * into bits through a callback; the two day fields first set aside their `L`, `W` and `#` parts.
 * `day_matches` joins the two day fields under the wildcard rule, and both `matches` and
 * `next_after` rely on it.
 */
#include "platform/cron/schedule.hpp"

#include <cctype>
#include <charconv>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace kelo::cron {
namespace {

constexpr const char* kFieldCount =
    "Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, month, day of week, and "
    "optional second).";

// Bounds are inclusive and only used for validation and error text; the day of week allows 7,
// which callers fold to 0 (Sunday) with `% 7`.
struct Field {
  const char* name;
  unsigned lo, hi;
};
constexpr Field kSecond{"second", 0, 59}, kMinute{"minute", 0, 59}, kHour{"hour", 0, 23},
    kDay{"day of month", 1, 31}, kMonth{"month", 1, 12}, kWeekday{"day of week", 0, 7};

// The cast to unsigned char keeps `toupper` defined for bytes above 127.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Replaces month or weekday names by their numbers.
std::string replace_names(std::string s, const char* const* names, int count, int first) {
  for (int i = 0; i < count; ++i) {
    std::string n = names[i];
    for (std::size_t p; (p = s.find(n)) != std::string::npos;) s.replace(p, n.size(), std::to_string(first + i));
  }
  return s;
}

// Accepts only a non-empty run of digits that is fully consumed and lies in the field's range; a
// sign, trailing text or overflow all give the "Invalid value" error.
std::expected<unsigned, Error> number(std::string_view t, const Field& f) {
  unsigned v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
    return std::unexpected(Error{fmt::format("Invalid value '{}' in the {} field.", t, f.name)});
  if (v < f.lo || v > f.hi)
    return std::unexpected(
        Error{fmt::format("Value {} out of range {}-{} in the {} field.", v, f.lo, f.hi, f.name)});
  return v;
}

// Sets the bits of one field; `set(v)` receives each selected value.
template <class Set>
std::expected<void, Error> parse_field(std::string_view text, const Field& f, Set&& set) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Catches "1,,2", a leading comma and a trailing comma.
    if (part.empty()) return std::unexpected(Error{fmt::format("Empty list element in the {} field.", f.name)});
    unsigned step = 1;
    bool has_step = false;
    if (auto slash = part.find('/'); slash != std::string_view::npos) {
      std::string_view s = part.substr(slash + 1);
      unsigned v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::unexpected(Error{fmt::format("Invalid step '{}' in the {} field.", s, f.name)});
      if (v == 0) return std::unexpected(Error{fmt::format("Step 0 in the {} field.", f.name)});
      step = v;
      has_step = true;
      part = part.substr(0, slash);
    }
    unsigned a, b;
    if (part == "*" || part == "?") {
      a = f.lo;
      b = f.hi;
    } else if (auto dash = part.find('-'); dash != std::string_view::npos) {
      auto x = number(part.substr(0, dash), f);
      if (!x) return std::unexpected(x.error());
      auto y = number(part.substr(dash + 1), f);
      if (!y) return std::unexpected(y.error());
      if (*x > *y)
        return std::unexpected(Error{fmt::format("Invalid range {}-{} in the {} field.", *x, *y, f.name)});
      a = *x;
      b = *y;
    } else {
      auto x = number(part, f);
      if (!x) return std::unexpected(x.error());
      a = *x;
      // Without a step a single value selects only itself.
      b = has_step ? f.hi : *x;
    }
    for (unsigned v = a; v <= b; v += step) set(v);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

bool is_wild(std::string_view t) { return t == "*" || t == "?"; }

}  // namespace

std::expected<Schedule, Error> Schedule::parse(std::string_view expression) {
  std::string expr(expression);
  // Both ends are trimmed so an input of only whitespace is reported as empty and `expr[0]` below
  // is a real character.
  std::size_t b = expr.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string::npos) return std::unexpected(Error{"Pattern cannot be empty."});
  std::size_t e = expr.find_last_not_of(" \t\n\r\v\f");
  expr = expr.substr(b, e - b + 1);

  if (expr[0] == '@') {
    // Aliases are case-insensitive and expand to five fields, so they always fire at second 0.
    std::string a = upper(expr);
    if (a == "@YEARLY" || a == "@ANNUALLY") expr = "0 0 1 1 *";
    else if (a == "@MONTHLY") expr = "0 0 1 * *";
    else if (a == "@WEEKLY") expr = "0 0 * * 0";
    else if (a == "@DAILY") expr = "0 0 * * *";
    else if (a == "@HOURLY") expr = "0 * * * *";
    else return std::unexpected(Error{fmt::format("Unknown alias '{}'.", expr)});
  }
  // Checked before splitting so every other punctuation is rejected early; letters pass here and
  // are checked per field after name replacement.
  for (char c : expr) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '*' || c == '/' || c == ',' || c == '-' ||
              c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!ok) return std::unexpected(Error{fmt::format("Illegal character '{}' in pattern.", c)});
  }
  std::vector<std::string> fields;
  for (std::size_t p = 0; p < expr.size();) {
    while (p < expr.size() && std::isspace(static_cast<unsigned char>(expr[p]))) ++p;
    std::size_t q = p;
    while (q < expr.size() && !std::isspace(static_cast<unsigned char>(expr[q]))) ++q;
    // Uppercasing makes names and the `L`/`W` markers case-insensitive.
    if (q > p) fields.push_back(upper(std::string_view(expr).substr(p, q - p)));
    p = q;
  }
  // A five-field expression gets a seconds field of "0" in front, so the fields are always second,
  // minute, hour, day of month, month, day of week.
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  if (fields.size() != 6) return std::unexpected(Error{kFieldCount});

  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  fields[4] = replace_names(fields[4], kMonths, 12, 1);
  fields[5] = replace_names(fields[5], kDays, 7, 0);
  for (int i = 0; i < 6; ++i) {
    for (char c : fields[static_cast<std::size_t>(i)]) {
      bool letter = std::isalpha(static_cast<unsigned char>(c));
      // After name replacement any letter left must be `L` in either day field or `W` in the day
      // of month; `#` is not a letter, so it is rejected outside the day of week separately.
      bool allowed = !letter || (c == 'L' && (i == 3 || i == 5)) || (c == 'W' && i == 3);
      if (!allowed || (c == '#' && i != 5))
        return std::unexpected(Error{fmt::format("Illegal character '{}' in pattern.", c)});
    }
  }

  Schedule s;
  // The two day fields are skipped here because their special parts must be split off before
  // `parse_field` sees them.
  if (auto r = parse_field(fields[0], kSecond, [&](unsigned v) { s.seconds_.set(v); }); !r) return std::unexpected(r.error());
  if (auto r = parse_field(fields[1], kMinute, [&](unsigned v) { s.minutes_.set(v); }); !r) return std::unexpected(r.error());
  if (auto r = parse_field(fields[2], kHour, [&](unsigned v) { s.hours_.set(v); }); !r) return std::unexpected(r.error());
  if (auto r = parse_field(fields[4], kMonth, [&](unsigned v) { s.months_.set(v); }); !r) return std::unexpected(r.error());

  // Day of month: values, ranges and `L`.
  {
    // Special parts set their own markers and the rest is rejoined for `parse_field`; "1,15W,L"
    // sets day 1, nearest-weekday 15 and the last-day flag. When every part is special, `days_`
    // stays empty.
    std::string plain;
    std::string_view f = fields[3];
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = f.find(',', start);
      std::string_view part = f.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (part == "L") {
        s.last_day_ = true;
      } else if (part.size() > 1 && part.back() == 'W') {
        auto d = number(part.substr(0, part.size() - 1), kDay);
        if (!d) return std::unexpected(d.error());
        s.nearest_weekday_.set(*d);
      } else {
        if (part.find('L') != std::string_view::npos || part.find('W') != std::string_view::npos)
          return std::unexpected(Error{"Invalid use of 'L' or 'W' in the day of month field."});
        plain += (plain.empty() ? "" : ",") + std::string(part);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (!plain.empty())
      if (auto r = parse_field(plain, kDay, [&](unsigned v) { s.days_.set(v); }); !r) return std::unexpected(r.error());
    s.dom_wild_ = is_wild(fields[3]);
  }

  // Day of week: values, ranges, `xL` and `x#n`.
  {
    std::string plain;
    std::string_view f = fields[5];
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = f.find(',', start);
      std::string_view part = f.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      // "x#n" marks the n-th weekday x of the month, n from 1 to 5; "5#2" is the second Friday.
      // Weekday 7 is stored as 0.
      if (auto hash = part.find('#'); hash != std::string_view::npos) {
        auto d = number(part.substr(0, hash), kWeekday);
        if (!d) return std::unexpected(d.error());
        std::string_view nt = part.substr(hash + 1);
        unsigned n = 0;
        auto r = std::from_chars(nt.data(), nt.data() + nt.size(), n);
        if (nt.empty() || r.ec != std::errc() || r.ptr != nt.data() + nt.size() || n < 1 || n > 5)
          return std::unexpected(Error{fmt::format("Invalid occurrence '#{}' in the day of week field.", nt)});
        s.nth_weekday_[n].set(*d % 7);
      } else if (!part.empty() && part.back() == 'L') {
        auto d = number(part.substr(0, part.size() - 1), kWeekday);
        if (!d) return std::unexpected(d.error());
        s.last_weekday_.set(*d % 7);
      } else {
        if (part.find('L') != std::string_view::npos)
          return std::unexpected(Error{"Invalid use of 'L' in the day of week field."});
        plain += (plain.empty() ? "" : ",") + std::string(part);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (!plain.empty())
      if (auto r = parse_field(plain, kWeekday, [&](unsigned v) { s.weekdays_.set(v % 7); }); !r)
        return std::unexpected(r.error());
    s.dow_wild_ = is_wild(fields[5]);
  }
  return s;
}

// `weekday` uses the `tm_wday` convention, 0 for Sunday, and must belong to the given date.
bool Schedule::day_matches(int year, unsigned month, unsigned day, unsigned weekday) const {
  unsigned last = time::days_in_month(year, month);
  bool dom = days_[day] || (last_day_ && day == last);
  // A nearest weekday can only fall on Monday to Friday, so other days skip the search.
  if (!dom && nearest_weekday_.any() && weekday >= 1 && weekday <= 5) {
    // `nW`: n itself on a weekday; a Saturday moves to Friday, a Sunday to Monday, but never
    // across the month's ends (1st on a Saturday -> Monday 3rd; last on a Sunday -> Friday).
    for (unsigned n = 1; n <= 31 && !dom; ++n) {
      if (!nearest_weekday_[n] || n > last) continue;
      // Derives day n's weekday from the current one: on Wednesday the 10th, n = 15 gives (3 + 7 +
      // 1 - 3) % 7 = 1, Monday.
      unsigned wd_n = (weekday + 7 + (n % 7) - (day % 7)) % 7;  // weekday of day n
      unsigned target = n;
      if (wd_n == 6) target = n == 1 ? 3 : n - 1;
      else if (wd_n == 0) target = n == last ? n - 2 : n + 1;
      dom = target == day;
    }
  }
  // A last-x match is any x within the month's final seven days; the occurrence number comes from
  // the day, so days 8 to 14 are occurrence 2.
  bool dow = weekdays_[weekday] || (last_weekday_[weekday] && day + 7 > last) ||
             ((day - 1) / 7 + 1 <= 5 && nth_weekday_[(day - 1) / 7 + 1][weekday]);
  // When both day fields are restricted, either one matching suffices ("0 0 13 * FRI" fires on
  // every 13th and every Friday); a wild field defers to the other.
  if (dom_wild_ && dow_wild_) return true;
  if (dom_wild_) return dow;
  if (dow_wild_) return dom;
  return dom || dow;
}

// Each unit indexes its bit set directly, so values must lie in the fields' ranges.
bool Schedule::matches(int year, unsigned month, unsigned day, unsigned weekday, unsigned hour, unsigned minute,
                       unsigned second) const {
  return months_[month] && day_matches(year, month, day, weekday) && hours_[hour] && minutes_[minute] &&
         seconds_[second];
}

// Fractional seconds of `after` are ignored; the result is the earliest matching whole second the
// scan reaches, or an error when none occurs before the end of the twelfth following year.
std::expected<time::Timestamp, Error> Schedule::next_after(time::Timestamp after) const {
  tzset();  // pick up a changed TZ
  // Candidates are whole seconds strictly after `after`.
  const std::int64_t first = after.seconds + 1;
  time_t ft = static_cast<time_t>(first);
  struct tm now_tm {};
  if (!localtime_r(&ft, &now_tm)) return std::unexpected(Error{"Time is out of range."});
  // The start is split into local civil fields so the scan can walk calendar days rather than
  // seconds.
  int year = now_tm.tm_year + 1900;
  unsigned month = static_cast<unsigned>(now_tm.tm_mon + 1);
  unsigned day = static_cast<unsigned>(now_tm.tm_mday);
  unsigned weekday = static_cast<unsigned>(now_tm.tm_wday);
  const int first_hour = now_tm.tm_hour;
  const int last_year = year + 12;

  for (bool first_day = true; year <= last_year; first_day = false) {
    if (months_[month] && day_matches(year, month, day, weekday)) {
      for (unsigned h = 0; h < 24; ++h) {
        // Local times more than three hours before the start cannot be later than it.
        if (!hours_[h] || (first_day && static_cast<int>(h) + 3 < first_hour)) continue;
        for (unsigned m = 0; m < 60; ++m) {
          if (!minutes_[m]) continue;
          struct tm tm {};
          tm.tm_year = year - 1900;
          tm.tm_mon = static_cast<int>(month) - 1;
          tm.tm_mday = static_cast<int>(day);
          tm.tm_hour = static_cast<int>(h);
          tm.tm_min = static_cast<int>(m);
          tm.tm_isdst = -1;  // the earlier instant of a repeated local time
          time_t t0 = mktime(&tm);
          // A local time skipped by a DST change comes back moved: it does not occur. Zone
          // changes fall on whole minutes, so the minute's seconds follow its first one.
          if (tm.tm_year != year - 1900 || tm.tm_mon != static_cast<int>(month) - 1 ||
              tm.tm_mday != static_cast<int>(day) || tm.tm_hour != static_cast<int>(h) ||
              tm.tm_min != static_cast<int>(m) || tm.tm_sec != 0)
            continue;
          const std::int64_t base = static_cast<std::int64_t>(t0);
          // Skips a minute whose last second is already before the start; otherwise the first
          // enabled second not before `first` is the answer.
          if (base + 59 < first) continue;
          for (unsigned sec = 0; sec < 60; ++sec)
            if (seconds_[sec] && base + sec >= first) return time::Timestamp{base + sec, 0};
        }
      }
    }
    // Next civil day.
    weekday = (weekday + 1) % 7;
    if (++day > time::days_in_month(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  return std::unexpected(Error{"No occurrence within the search limit."});
}

}  // namespace kelo::cron
