#include "cli/logview/run_list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/utf8.hpp"

namespace kelo::cli {

std::string_view status_word(RunStatus s) {
  switch (s) {
    case RunStatus::Running: return "running";
    case RunStatus::Ok: return "ok";
    case RunStatus::Failed: return "FAIL";
  }
  return "running";
}

std::string_view status_tool_word(RunStatus s) { return s == RunStatus::Failed ? "failed" : status_word(s); }

std::string_view status_glyph(RunStatus s) {
  switch (s) {
    case RunStatus::Running: return "◷";
    case RunStatus::Ok: return "✓";
    case RunStatus::Failed: return "✗";
  }
  return "◷";
}

std::int64_t duration_millis(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

std::string format_duration(std::chrono::nanoseconds span) {
  if (span.count() < 0) return "0.000s";
  std::int64_t s = span.count() / 1000000000;
  std::int64_t ms = (span.count() % 1000000000) / 1000000;
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
  if (s >= 60) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}.{:03}s", s, ms);
}

std::string truncate_with_ellipsis(std::string_view value, std::size_t limit) {
  if (text::char_count(value) <= limit) return std::string(value);
  return std::string(text::truncate_utf8(value, limit)) + "…";
}

std::expected<std::vector<RunSummary>, std::string> load_runs(const events::EventStorePtr& store,
                                                              const std::optional<std::string>& pipeline) {
  auto streams = store->list_streams();
  if (!streams) return std::unexpected("failed to list streams: " + streams.error().to_string());
  std::vector<RunSummary> runs;
  for (const auto& [stream_id, count] : *streams) {
    (void)count;
    auto read = store->read_stream(stream_id, 1);
    if (!read) return std::unexpected(fmt::format("failed to read stream {}: {}", stream_id, read.error().to_string()));
    const std::vector<events::Event>& evs = *read;
    const events::Event* request = nullptr;
    for (const auto& e : evs)
      if (e.kind.get_if<events::PipelineRequested>()) {
        request = &e;
        break;
      }
    if (!request) continue;
    const auto& req = *request->kind.get_if<events::PipelineRequested>();
    if (pipeline && *pipeline != req.pipeline) continue;

    RunSummary run;
    run.stream_id = stream_id;
    run.pipeline = req.pipeline;
    run.started_at = request->timestamp;
    for (const auto& e : evs) {
      auto* done = e.kind.get_if<events::PipelineCompleted>();
      if (!done || done->pipeline != req.pipeline) continue;
      run.duration = e.timestamp - request->timestamp;
      run.status = done->success ? RunStatus::Ok : RunStatus::Failed;
      run.error = done->error;
      break;
    }
    for (const auto& e : evs)
      if (auto* fork = e.kind.get_if<events::ResumeForked>()) {
        run.fork = RunFork{fork->parent_stream_id, fork->fork_at_step};
        break;
      }
    std::vector<std::string> items;
    for (const auto& [k, v] : req.inputs) items.push_back(k + "=" + truncate_with_ellipsis(v, 40));
    std::sort(items.begin(), items.end());
    for (std::size_t i = 0; i < items.size(); ++i) run.prompt += (i ? " " : "") + items[i];
    runs.push_back(std::move(run));
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const RunSummary& a, const RunSummary& b) { return a.started_at > b.started_at; });
  return runs;
}

}  // namespace kelo::cli
