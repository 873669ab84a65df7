// Small helpers shared by the commands' human-readable output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "events/store/effect_barrier.hpp"
#include "platform/stdout/checked_output.hpp"

namespace kelo::cli {

// The items joined by ", ".
inline std::string join_comma(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// Writes to standard output at once (checked: stdoutput::write), so later lines on standard error
// come after it; what the log holds so far is on the disk first.
inline void print_flushed(std::string_view text) {
  (void)events::sync_before_effect();
  stdoutput::write(text);
}

}  // namespace kelo::cli
