#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "config/decode.hpp"

namespace kelo::config::testing {

// The display text of a failed decoding, or "ok".
template <class T>
std::string outcome(const Decoded<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

struct ErrorRow {
  std::string yaml;
  std::string display;  // expected display text, or "ok"
};

template <class F>
void expect_rows(const std::vector<ErrorRow>& rows, F decode) {
  for (const auto& row : rows) {
    auto r = [&] {
      // The file decoders also take where to put the keys no record reads.
      if constexpr (std::is_invocable_v<F, const std::string&>) return decode(row.yaml);
      else return decode(row.yaml, nullptr);
    }();
    EXPECT_EQ(outcome(r), row.display) << "input:\n" << row.yaml;
  }
}

}  // namespace kelo::config::testing
