/*
 * Tests RFC 3339 and strftime-like formatting, civil-date conversion, Timestamp arithmetic and
 * random UUID generation. ScopedTz sets TZ and calls tzset for tests that read the local zone,
 * then restores the previous value. The civil test checks this code against Python's datetime run
 * as a child through process::run: seconds go in on stdin and the formatted lines come back on
 * stdout. Timestamp holds whole seconds plus nanoseconds, and the arithmetic tests check that
 * nanoseconds stay in [0, 1e9), except for the leap-second mark.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/uuid.hpp"

using namespace kelo::time;
using kelo::uuid::Uuid;

namespace {

// Sets TZ for the scope of a test and restores it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // old_ stays empty when TZ was unset, so the destructor unsets TZ instead of setting it to an
    // empty string.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library re-read TZ; without it, later local-time calls could keep the old
    // zone.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

// The fraction is printed with 3, 6 or 9 digits, the fewest that hold it exactly: 7,000,000 ns →
// .007, 70,000 → .000070, 1,501,000 → .001501. Years past 9999 get a plus sign, years before 0 a
// minus sign, and nanos of 1e9 or more show second 60.
TEST(Rfc3339, FractionWidthsYearsAndLeapSecond) {
  struct Case {
    Timestamp t;
    const char* z;
  };
  const int64_t base = 1740830400;  // 2025-03-01T12:00:00Z
  const std::vector<Case> cases = {
      {{base, 0}, "2025-03-01T12:00:00Z"},
      {{base, 7'000'000}, "2025-03-01T12:00:00.007Z"},
      {{base, 250'000'000}, "2025-03-01T12:00:00.250Z"},
      {{base, 70'000}, "2025-03-01T12:00:00.000070Z"},
      {{base, 1'500'000 + 1000}, "2025-03-01T12:00:00.001501Z"},
      {{base, 1'500'000}, "2025-03-01T12:00:00.001500Z"},
      {{base, 123'456'700}, "2025-03-01T12:00:00.123456700Z"},
      {{base, 1}, "2025-03-01T12:00:00.000000001Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 999'999'999}, "1969-12-31T23:59:59.999999999Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
      {{-62198755200, 0}, "-0001-01-01T00:00:00Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      // Leap-second mark on 2016-12-31T23:59:59.
      {{1483228799, 1'000'000'000}, "2016-12-31T23:59:60Z"},
      {{1483228799, 1'500'000'000}, "2016-12-31T23:59:60.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_z(c.t), c.z);
    std::string offset = c.z;
    // The _utc and _offset forms match the Z form with the trailing Z replaced by +00:00.
    offset.replace(offset.size() - 1, 1, "+00:00");
    EXPECT_EQ(format_rfc3339_utc(c.t), offset);
    EXPECT_EQ(format_rfc3339_offset(c.t), offset);
  }
  // Second 60 folds into the previous second with 1e9 added to the nanoseconds.
  EXPECT_EQ(from_civil_utc(2016, 12, 31, 23, 59, 60, 5), (Timestamp{1483228799, 1'000'000'005}));
  EXPECT_EQ(from_civil_utc(10000, 1, 1, 0, 0, 0), (Timestamp{253402300800, 0}));
}

TEST(Civil, AgreesWithPythonDatetime) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int64_t> dist(-62135596800, 253402300799);  // years 1..9999
  std::vector<int64_t> secs = {0, -1, 951782399, 951782400, 4107542400, -2208988800};
  // The fixed seed makes the 300 random instants the same on every run.
  for (int i = 0; i < 300; ++i) secs.push_back(dist(rng));
  // The script adds a timedelta to the epoch and pads the year to 4 digits itself, then prints the
  // same fields requested from format below.
  std::string script =
      "import sys, datetime\n"
      "for l in sys.stdin:\n"
      "  d = datetime.datetime(1970,1,1) + datetime.timedelta(seconds=int(l))\n"
      "  print(f'{d.year:04d}' + d.strftime('-%m-%d %H:%M:%S %j %w %a %b'))\n";
  std::string input, expected;
  for (auto s : secs) {
    input += std::to_string(s) + "\n";
    auto c = format(Timestamp{s, 0}, "%Y-%m-%d %H:%M:%S %j %w %a %b");
    expected += c + "\n";
  }
  kelo::process::SpawnOptions o;
  o.argv = {KELO_PYTHON, "-c", script};
  // Child output is capped at 1 MiB (1 << 20 bytes) and the run at 30 s.
  auto out = kelo::process::run(o, input, 1 << 20, nullptr, kelo::task::deadline_after(std::chrono::seconds(30)));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->status.success()) << out->stderr_text;
  EXPECT_EQ(out->stdout_text, expected);
  // Round trip through the day count.
  for (auto s : secs) {
    // This is floor division for negative seconds: s=-1 gives -((1+86399)/86400) = -1, so one
    // second before the epoch falls on day -1.
    int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    EXPECT_EQ(from_civil_utc(y, m, d, 0, 0, 0).seconds, days * 86400);
  }
}

TEST(Format, Specifiers) {
  // 2025-03-01T09:05:03.042000000Z, a Saturday.
  Timestamp t{1740819903, 42'000'000};
  struct Case {
    const char* pattern;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"%H:%M:%S%.3f", "09:05:03.042"},
      {"%H:%M:%S%.6f|%.9f|%.f|%3f|%f", "09:05:03.042000|.042000000|.042|042|042000000"},
      {"%Y-%m-%d %H:%M", "2025-03-01 09:05"},
      {"%m-%d %H:%M", "03-01 09:05"},
      {"%F %T %R %D", "2025-03-01 09:05:03 09:05 03/01/25"},
      {"%a %A %b %B %h %e %j %u %w", "Sat Saturday Mar March Mar  1 060 6 6"},
      {"%I %l %k %p %P", "09  9  9 AM am"},
      {"%s %z %:z %Z %% %C %y", "1740819903 +0000 +00:00 UTC % 20 25"},
      {"100%% %q %", "100% %q %"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(t, c.pattern), c.out) << c.pattern;
  // With zero nanoseconds, %.f prints nothing at all.
  EXPECT_EQ(format(Timestamp{1740819903, 0}, "%S%.f"), "03");
  EXPECT_EQ(format(Timestamp{-62167219201, 0}, "%Y"), "-0001");
}

TEST(Format, LocalZone) {
  // A POSIX rule string gives both offsets and the switch rules directly, without a zone database.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2025-07-01T12:00:00Z is 14:00 summer time; 2025-01-01T12:00:00Z is 13:00 winter time.
  EXPECT_EQ(format(Timestamp{1751371200, 0}, "%Y-%m-%d %H:%M %z %Z", Zone::Local), "2025-07-01 14:00 +0200 CEST");
  EXPECT_EQ(format(Timestamp{1735732800, 0}, "%H:%M %:z %Z", Zone::Local), "13:00 +01:00 CET");
  Timestamp back;
  // from_civil_local reports success and writes the instant into `back`.
  ASSERT_TRUE(from_civil_local(2025, 7, 1, 14, 0, 0, back));
  EXPECT_EQ(back.seconds, 1751371200);
}

TEST(TimestampTest, ArithmeticOrderAndNow) {
  using namespace std::chrono;
  Timestamp a{10, 900'000'000};
  // Nanoseconds carry into seconds: 10.9 s + 0.2 s = 11 s + 100,000,000 ns, and 10.9 s − 11 s = −1
  // s + 900,000,000 ns.
  EXPECT_EQ(a + milliseconds(200), (Timestamp{11, 100'000'000}));
  EXPECT_EQ(a - seconds(11), (Timestamp{-1, 900'000'000}));
  EXPECT_EQ((Timestamp{11, 100'000'000}) - a, milliseconds(200));
  EXPECT_LT(a, (Timestamp{11, 0}));
  EXPECT_LT((Timestamp{10, 1}), a);
  EXPECT_EQ(Timestamp::from_unix_nanos(-1), (Timestamp{-1, 999'999'999}));
  // Negative milliseconds floor: −1500 ms becomes −2 s plus 500,000,000 ns, and converts back to
  // −1500.
  EXPECT_EQ(Timestamp::from_unix_millis(-1500), (Timestamp{-2, 500'000'000}));
  EXPECT_EQ((Timestamp{-2, 500'000'000}).unix_millis(), -1500);
  EXPECT_EQ(Timestamp::from_unix_nanos(1234567890123).unix_nanos(), 1234567890123);
  // Saturation instead of wrap-around.
  Timestamp top{INT64_MAX, 0};
  EXPECT_GT(top + seconds(5), top);
  // unix_nanos clamps to INT64_MAX when seconds × 1e9 cannot fit.
  EXPECT_EQ(top.unix_nanos(), INT64_MAX);

  struct timespec before {};
  clock_gettime(CLOCK_REALTIME, &before);
  Timestamp now = Timestamp::now();
  EXPECT_GE(now.seconds, before.tv_sec);
  EXPECT_LT(now.nanos, 1'000'000'000u);
  // A 5-second tolerance allows for a slow machine between the two clock reads.
  EXPECT_LE(now.seconds - before.tv_sec, 5);
}

TEST(UuidTest, FormatVersionAndVariant) {
  std::set<std::string> seen;
  std::unordered_set<Uuid> hashed;
  for (int i = 0; i < 2000; ++i) {
    Uuid u = Uuid::new_v4();
    std::string s = u.to_string();
    // Canonical text is 36 characters: lowercase hex with hyphens at 8, 13, 18 and 23.
    ASSERT_EQ(s.size(), 36u);
    for (int p = 0; p < 36; ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(s[p], '-') << s;
      } else {
        ASSERT_TRUE((s[p] >= '0' && s[p] <= '9') || (s[p] >= 'a' && s[p] <= 'f')) << s;
      }
    }
    // Position 14 holds the version nibble, and position 19 the variant, whose top bits 10 allow
    // only 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(u.version(), 4u);
    EXPECT_TRUE(u.is_rfc4122_variant());
    seen.insert(s);
    hashed.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 2000 distinct values in the unordered_set also exercise std::hash<Uuid> together with
  // equality.
  EXPECT_EQ(hashed.size(), 2000u);
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid::nil().is_nil());
  // Byte 6 is 0x46, which puts the version digit 4 in the text at position 14.
  Uuid::Bytes b{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  Uuid fixed(b);
  EXPECT_EQ(fixed.to_string(), "00112233-4455-4677-8899-aabbccddeeff");
  // Ordering is bytewise: the text order of lowercase hex.
  Uuid::Bytes c = b;
  // Changing only the last byte lowers the value in both byte order and text order.
  c[15] = 0x00;
  EXPECT_LT(Uuid(c), fixed);
  EXPECT_LT(Uuid(c).to_string(), fixed.to_string());
}
