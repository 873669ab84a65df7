// Next fire times compared with an independent search on Python's zoneinfo (cron_peer.py) over
// random schedules and start times gathered around DST changes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/cron/schedule.hpp"

namespace kelo::cron {
namespace {

// One random case: the zone to evaluate in, the cron expression, and the Unix second to search
// after.
struct Draw {
  std::string zone, expr;
  std::int64_t after;
};

TEST(CronSchedule, AgreesWithZoneinfoPeer) {
  // The fixed seed makes the draws repeatable, and repeated "*" entries below make wildcards more
  // likely in those fields.
  std::mt19937_64 rng(102);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> zones = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "UTC"};
  // Instants near the 2025 DST changes of the zones above (UTC), and a quiet one.
  const std::vector<std::int64_t> anchors = {1743296400, 1761440400, 1741503600, 1762063200,
                                             1743869400, 1759591800, 1736000000};
  const std::vector<std::string> secs = {"0", "*/20", "15,45"};
  const std::vector<std::string> mins = {"*", "*/7", "0", "30", "15,45", "0-10/5", "59"};
  const std::vector<std::string> hours = {"*", "1", "2", "3", "1-3", "*/4", "23", "0", "2-4/2"};
  const std::vector<std::string> doms = {"*", "*", "1", "15", "L", "29", "1-7", "?"};
  const std::vector<std::string> months = {"*", "*", "3", "10", "11", "4", "2", "3-4,10-11"};
  const std::vector<std::string> dows = {"*", "*", "0", "1-5", "6", "?", "0,3"};

  std::vector<Draw> draws;
  for (int i = 0; i < 300; ++i) {
    std::string expr = fmt::format("{} {} {} {} {}", pick(mins), pick(hours), pick(doms), pick(months), pick(dows));
    // One draw in four gets a leading seconds field, turning it into a six-field expression.
    if (rng() % 4 == 0) expr = pick(secs) + " " + expr;
    // rng() % 14400 − 7200 places the start anywhere within two hours before or after an anchor.
    std::int64_t after = anchors[rng() % anchors.size()] + static_cast<std::int64_t>(rng() % 14400) - 7200;
    draws.push_back({pick(zones), expr, after});
  }

  // The process id in the file names keeps concurrent test runs from sharing files.
  std::string in = ::testing::TempDir() + std::to_string(::getpid()) + "-cron_peer_in.jsonl";
  std::string out = ::testing::TempDir() + std::to_string(::getpid()) + "-cron_peer_out.jsonl";
  {
    std::ofstream f(in);
    for (const auto& d : draws)
      f << fmt::format(R"({{"zone": "{}", "expr": "{}", "after": {}}})", d.zone, d.expr, d.after) << "\n";
  }
  // The peer reads one JSON object per line and writes one answer line per draw in the same order:
  // a Unix second, or "null".
  std::string cmd = fmt::format("'{}' '{}/cron_peer.py' < '{}' > '{}'", KELO_PYTHON, KELO_TEST_DIR, in, out);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out);
  std::string line;
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  for (const auto& d : draws) {
    ASSERT_TRUE(std::getline(f, line));
    // The schedule reads its zone from TZ, so each draw switches TZ before searching.
    setenv("TZ", d.zone.c_str(), 1);
    auto s = Schedule::parse(d.expr);
    ASSERT_TRUE(s.has_value()) << d.expr;
    auto next = s->next_after(time::Timestamp{d.after, 0});
    // "null" matches the peer's answer when no fire time is found.
    std::string got = next ? std::to_string(next->seconds) : "null";
    EXPECT_EQ(got, line) << d.zone << " '" << d.expr << "' after " << d.after;
  }
  // TZ is restored only after the loop, so a failing ASSERT above returns early and leaves the
  // last draw's zone set.
  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace
}  // namespace kelo::cron
