#include "cli/logview/run_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <map>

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

// Kind-index reads are paged, so a page of these events is held at a time beside the runs found.
constexpr std::uint64_t kRunPage = 512;

constexpr std::string_view kRunKinds[] = {"pipeline_requested", "pipeline_completed", "resume_forked"};

// Where an event stands in its stream's order (the order of a stream read): sequence, then global id.
struct StreamPlace {
  std::uint64_t sequence = 0;
  std::uint64_t global_id = 0;
  auto operator<=>(const StreamPlace&) const = default;
};

struct Completion {
  StreamPlace place;
  time::Timestamp at;
  bool success = false;
  std::optional<std::string> error;
};

// What a stream's run summary needs, each the first of its kind in stream order.
struct StreamRun {
  std::optional<StreamPlace> request_place;
  events::PipelineRequested request;
  time::Timestamp requested_at{};
  std::map<std::string, Completion> completions;  // the first of each pipeline
  std::optional<StreamPlace> fork_place;
  std::optional<RunFork> fork;
};

// Keeps the event if it comes before the one held. A stream read starts at sequence 1, so events
// numbered 0 are not part of it.
void take(StreamRun& run, events::StoredEvent& row) {
  const StreamPlace place{row.event.sequence, row.global_id};
  if (place.sequence == 0) return;
  events::Event& e = row.event;
  if (auto* req = e.kind.get_if<events::PipelineRequested>()) {
    if (run.request_place && *run.request_place < place) return;
    run.request_place = place;
    run.request = std::move(*req);
    run.requested_at = e.timestamp;
  } else if (auto* done = e.kind.get_if<events::PipelineCompleted>()) {
    auto [it, fresh] = run.completions.try_emplace(done->pipeline);
    if (!fresh && it->second.place < place) return;
    it->second = Completion{place, e.timestamp, done->success, done->error};
  } else if (auto* f = e.kind.get_if<events::ResumeForked>()) {
    if (run.fork_place && *run.fork_place < place) return;
    run.fork_place = place;
    run.fork = RunFork{f->parent_stream_id, f->fork_at_step};
  }
}

RunSummary summarize(const std::string& stream_id, StreamRun& found) {
  RunSummary run;
  run.stream_id = stream_id;
  run.pipeline = found.request.pipeline;
  run.started_at = found.requested_at;
  if (auto end = found.completions.find(found.request.pipeline); end != found.completions.end()) {
    run.duration = end->second.at - found.requested_at;
    run.status = end->second.success ? RunStatus::Ok : RunStatus::Failed;
    run.error = std::move(end->second.error);
  }
  run.fork = std::move(found.fork);
  std::vector<std::string> items;
  for (const auto& [k, v] : found.request.inputs) items.push_back(k + "=" + truncate_with_ellipsis(v, 40));
  std::sort(items.begin(), items.end());
  for (std::size_t i = 0; i < items.size(); ++i) run.prompt += (i ? " " : "") + items[i];
  return run;
}

// One summary per stream that holds a request (of `pipeline`, when given), newest first; ties keep
// ascending stream id.
std::vector<RunSummary> finish(std::map<std::string, StreamRun>& streams, const std::optional<std::string>& pipeline) {
  std::vector<RunSummary> runs;
  for (auto& [stream_id, found] : streams) {
    if (!found.request_place || (pipeline && *pipeline != found.request.pipeline)) continue;
    runs.push_back(summarize(stream_id, found));
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const RunSummary& a, const RunSummary& b) { return a.started_at > b.started_at; });
  return runs;
}

// The listing from every stream read whole, a page at a time: what a failed kind read falls back to, so
// that its error names the stream whose event could not be read, as it always has.
std::expected<std::vector<RunSummary>, std::string> load_runs_by_streams(events::EventStore& store,
                                                                         const std::optional<std::string>& pipeline) {
  auto listed = store.list_streams();
  if (!listed) return std::unexpected(listed.error().after("failed to list streams: "));
  std::map<std::string, StreamRun> streams;
  for (const auto& [stream_id, count] : *listed) {
    (void)count;
    StreamRun& run = streams[stream_id];
    std::uint64_t read = 0;  // stands in for the global id: pages come in stream order
    for (events::StreamPager pages(store, stream_id); !pages.done();) {
      auto page = pages.next(kRunPage);
      if (!page)
        return std::unexpected(page.error().after(fmt::format("failed to read stream {}: ", stream_id)));
      for (auto& e : *page) {
        events::StoredEvent row{++read, stream_id, std::move(e)};
        take(run, row);
      }
    }
  }
  return finish(streams, pipeline);
}

}  // namespace

// A stream's run is its first PipelineRequested, the first PipelineCompleted of that request's pipeline
// (wherever it stands in the stream) and its first ResumeForked: those three kinds are read through the
// store's kind index, and no other event is decoded.
std::expected<std::vector<RunSummary>, std::string> load_runs(const events::EventStorePtr& store,
                                                              const std::optional<std::string>& pipeline) {
  std::map<std::string, StreamRun> streams;  // ascending stream id, bytewise
  std::uint64_t after = 0;
  for (;;) {
    auto page = store->read_kinds(kRunKinds, after, kRunPage);
    if (!page) return load_runs_by_streams(*store, pipeline);
    for (auto& row : *page) take(streams[row.stream_id], row);
    if (page->size() < kRunPage) break;
    after = page->back().global_id;
  }
  return finish(streams, pipeline);
}

}  // namespace kelo::cli
