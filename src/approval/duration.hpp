#pragma once
// Approval time limits as configured: unsigned seconds plus nanoseconds, wider than the clocks'
// own durations, with saturating conversion to a monotonic deadline.
#include <cstdint>

#include "platform/task/task.hpp"

namespace kelo::approval {

struct ApprovalTimeout {
  std::uint64_t secs = 300;
  std::uint32_t nanos = 0;

  static ApprovalTimeout seconds(std::uint64_t s) { return {s, 0}; }
  static ApprovalTimeout millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
  }
  // `now + this`, or no deadline when the sum would not fit the clock.
  task::Deadline deadline_after(task::Deadline now) const;
};

}  // namespace kelo::approval
