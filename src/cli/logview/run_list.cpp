#include "cli/logview/run_list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "events/store/stream_pager.hpp"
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

namespace {

// Streams are read a page at a time, so only one page of one stream is held.
constexpr std::uint64_t kRunPage = 512;

struct Completion {
  std::string pipeline;
  time::Timestamp at;
  bool success = false;
  std::optional<std::string> error;
};

// The run of one stream, or nothing when the stream holds no request (or another pipeline's).
// Every event is read, as a whole-stream read would: an event that does not decode fails the call.
std::expected<std::optional<RunSummary>, std::string> summarize_stream(events::EventStore& store,
                                                                       const std::string& stream_id,
                                                                       const std::optional<std::string>& pipeline) {
  std::optional<events::PipelineRequested> request;
  time::Timestamp requested_at{};
  std::vector<Completion> early;  // completions before the request, in order
  std::optional<Completion> end;
  std::optional<RunFork> fork;
  for (events::StreamPager pages(store, stream_id); !pages.done();) {
    auto page = pages.next(kRunPage);
    if (!page) return std::unexpected(fmt::format("failed to read stream {}: {}", stream_id, page.error().to_string()));
    for (auto& e : *page) {
      if (auto* req = e.kind.get_if<events::PipelineRequested>(); req && !request) {
        request = std::move(*req);
        requested_at = e.timestamp;
        for (auto& c : early)
          if (c.pipeline == request->pipeline) {
            end = std::move(c);
            break;
          }
        early.clear();
      } else if (auto* done = e.kind.get_if<events::PipelineCompleted>()) {
        if (!request) early.push_back({done->pipeline, e.timestamp, done->success, done->error});
        else if (!end && done->pipeline == request->pipeline)
          end = Completion{done->pipeline, e.timestamp, done->success, done->error};
      } else if (auto* f = e.kind.get_if<events::ResumeForked>(); f && !fork) {
        fork = RunFork{f->parent_stream_id, f->fork_at_step};
      }
    }
  }
  if (!request || (pipeline && *pipeline != request->pipeline)) return std::nullopt;

  RunSummary run;
  run.stream_id = stream_id;
  run.pipeline = request->pipeline;
  run.started_at = requested_at;
  if (end) {
    run.duration = end->at - requested_at;
    run.status = end->success ? RunStatus::Ok : RunStatus::Failed;
    run.error = end->error;
  }
  run.fork = std::move(fork);
  std::vector<std::string> items;
  for (const auto& [k, v] : request->inputs) items.push_back(k + "=" + truncate_with_ellipsis(v, 40));
  std::sort(items.begin(), items.end());
  for (std::size_t i = 0; i < items.size(); ++i) run.prompt += (i ? " " : "") + items[i];
  return run;
}

}  // namespace

std::expected<std::vector<RunSummary>, std::string> load_runs(const events::EventStorePtr& store,
                                                              const std::optional<std::string>& pipeline) {
  auto streams = store->list_streams();
  if (!streams) return std::unexpected("failed to list streams: " + streams.error().to_string());
  std::vector<RunSummary> runs;
  for (const auto& [stream_id, count] : *streams) {
    (void)count;
    auto run = summarize_stream(*store, stream_id, pipeline);
    if (!run) return std::unexpected(std::move(run.error()));
    if (*run) runs.push_back(std::move(**run));
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const RunSummary& a, const RunSummary& b) { return a.started_at > b.started_at; });
  return runs;
}

}  // namespace kelo::cli
