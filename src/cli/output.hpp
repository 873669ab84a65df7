// Small helpers shared by the commands' human-readable output.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::cli {

// The items joined by ", ".
inline std::string join_comma(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// Writes to standard output and flushes, so later lines on standard error come after it.
inline void print_flushed(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelo::cli
