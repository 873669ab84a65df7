// The fork-resume popup's state and the message a fork worker sends back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/event.hpp"
#include "platform/time/time.hpp"

namespace kelo::cli::observe {

struct ForkConfirm {};
struct ForkRunning {};
struct ForkDone {
  std::string new_stream_id;
  std::string message;  // "Forked to new stream."
};
struct ForkFailed {
  std::string error;
};
using ForkPhase = std::variant<ForkConfirm, ForkRunning, ForkDone, ForkFailed>;

struct ForkPopup {
  std::string parent_stream_id;
  std::string from_step;
  std::vector<events::Event> live_events;
  std::optional<std::string> new_stream_id;
  ForkPhase phase = ForkConfirm{};
  time::Timestamp opened_at;
  // Which worker is this popup's: outcomes are matched by it, so a popup never takes the outcome
  // of an earlier fork of the same run and step.
  std::uint64_t fork_id = 0;
};

struct ForkOutcome {
  std::expected<std::string, std::string> result;  // the new stream id, or the error text
  std::string parent_stream_id;
  std::string from_step;
  std::uint64_t fork_id = 0;
};

}  // namespace kelo::cli::observe
