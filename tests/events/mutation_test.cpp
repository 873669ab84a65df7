// Damaged event texts never crash the reader: each either reads or fails with a positioned error.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "fixtures.hpp"

namespace kelo::events {
namespace {

TEST(EventReading, DamagedTextsFailCleanlyWithAPosition) {
  std::vector<std::string> texts;
  for (const auto& c : testing::all_kind_cases()) {
    Event e = Event::create("s", c.kind, "t");
    texts.push_back(e.to_json());
    // Also the payload-first form, which goes through the buffered path.
    std::string kind = c.kind.to_json();
    std::string name(c.kind.name());
    std::string swapped = "{\"data\":" + c.data + ",\"type\":\"" + name + "\"}";
    std::string text = e.to_json();
    texts.push_back(text.replace(text.find(kind), kind.size(), swapped));
  }
  const std::regex positioned(R"([\s\S]+ at line [0-9]+ column [0-9]+)");
  const std::string bytes = "{}[]\",:0123456789-.eE+ntfu\\ \n\x01\xff";
  std::mt19937 rng(12345);
  int failures = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string t = texts[rng() % texts.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !t.empty(); ++k) {
      std::size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, bytes[rng() % bytes.size()]); break;
        case 2: t[at] = bytes[rng() % bytes.size()]; break;
        default: t.resize(at); break;
      }
    }
    auto e = Event::from_json(t);
    if (!e) {
      ++failures;
      ASSERT_TRUE(std::regex_match(e.error().message, positioned)) << t << "\n" << e.error().message;
    } else {
      // What reads must write back to a text that reads to the same event.
      auto again = Event::from_json(e->to_json());
      ASSERT_TRUE(again) << t;
      EXPECT_EQ(*again, *e);
    }
  }
  EXPECT_GT(failures, 10000);
}

}  // namespace
}  // namespace kelo::events
