// Pipeline runs rebuilt from the event log: one summary per stream that holds a PipelineRequested.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/store/store.hpp"
#include "platform/time/time.hpp"

namespace kelo::cli {

enum class RunStatus : std::uint8_t { Running, Ok, Failed };

struct RunFork {
  std::string parent_stream_id;
  std::string fork_at_step;
  bool operator==(const RunFork&) const = default;
};

struct RunSummary {
  std::string stream_id;
  std::string pipeline;
  time::Timestamp started_at;
  std::optional<std::chrono::nanoseconds> duration;  // end minus start; may be negative
  RunStatus status = RunStatus::Running;
  std::string prompt;
  std::optional<std::string> error;
  std::optional<RunFork> fork;
};

// Every run of the log (optionally of one pipeline), newest first; ties keep ascending stream id.
std::expected<std::vector<RunSummary>, std::string> load_runs(const events::EventStorePtr& store,
                                                              const std::optional<std::string>& pipeline);

// "4.250s", "2:05", "1:02:05"; a negative span gives "0.000s".
std::string format_duration(std::chrono::nanoseconds span);

// Unchanged when at most `limit` characters, else at most `limit` bytes on a character boundary and "…".
std::string truncate_with_ellipsis(std::string_view value, std::size_t limit);

// The status words of `kelo runs` and of the run-observability tools, and the listing glyph.
std::string_view status_word(RunStatus status);
std::string_view status_tool_word(RunStatus status);
std::string_view status_glyph(RunStatus status);

// Total milliseconds, truncated toward zero.
std::int64_t duration_millis(std::chrono::nanoseconds span);

}  // namespace kelo::cli
