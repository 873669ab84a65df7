#pragma once
// Reading RFC 3339 date-times, leniently.
//
// Accepted: YYYY-MM-DD, then 'T', 't' or one blank, then HH:MM:SS, an optional fraction ('.' and
// digits; digits past the ninth are ignored), then the offset: 'Z', 'z', "UTC" in any case, or a sign
// ('+', '-', U+2212) with two-digit hours and two-digit minutes, separated by ':', blanks or
// nothing. Blanks may stand before each '-' and ':' of the date and time, before the offset and
// after it. The year may carry a sign and then more than four digits (+10000, -0001). Second 60 is
// a leap second: the instant is second 59 with 1e9 added to the nanoseconds.
// Failure reasons: "input is out of range", "no possible date and time matching input",
// "input is not enough for unique date and time", "input contains invalid characters",
// "premature end of input", "trailing input".

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/time/time.hpp"

namespace kelo::time {

// The instant in UTC (a leap second carries nanos of 1e9 or more), or the reason text.
std::expected<Timestamp, std::string_view> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31, not validated).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace kelo::time
