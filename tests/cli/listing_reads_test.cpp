// The listings read the log a page at a time and print as they read. Their output must be what
// reading everything first gave: each case is compared with a listing that reads the whole stream
// (or the first `limit` events of the log) in one call, selects and then prints, on a log with
// streams longer than a page, several kinds and runs that end, fail, fork or never end.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

#include "cli/events_cmd.hpp"
#include "cli/logview/run_list.hpp"
#include "cli/style.hpp"
#include "events/store/sqlite_store.hpp"

namespace kelo::cli {
namespace {

using namespace style;

// The events listing as one read followed by printing.
CommandResult listed_at_once(events::EventStore& store, const std::optional<std::string>& stream,
                             const std::optional<std::string>& kind, std::uint64_t limit, bool raw, bool verbose,
                             std::string& out) {
  auto matches = [&](const events::Event& e) { return !kind || e.kind.kind_tag() == *kind; };
  std::vector<events::Event> selected;
  if (stream) {
    auto all = store.read_stream(*stream, 1);
    if (!all) return std::unexpected("failed to read stream: " + all.error().to_string());
    for (auto& e : *all) {
      if (selected.size() >= limit) break;
      if (matches(e)) selected.push_back(std::move(e));
    }
    if (selected.empty()) {
      // Nothing is read for a limit of 0.
      if (!raw && kind && limit > 0 && !all->empty())
        out += "No events of kind '" + *kind + "' in stream '" + *stream + "'.\n";
      else if (!raw) out += "No events found in stream '" + *stream + "'.\n";
      return {};
    }
    if (!raw)
      out += fmt::format("{}Stream '{}'{}: {} event(s){}\n\n", kBold, *stream, kReset, selected.size(),
                         kind ? fmt::format(" {}(filtered: {}){}", kDim, *kind, kReset) : std::string());
  } else {
    auto all = store.read_all(0, limit);
    if (!all) return std::unexpected("failed to read events: " + all.error().to_string());
    for (auto& e : *all)
      if (matches(e)) selected.push_back(std::move(e));
    if (selected.empty()) {
      if (!raw && kind && !all->empty())
        out += all->size() < limit ? "No events of kind '" + *kind + "' in the store.\n"
                                   : fmt::format("No events of kind '{}' among the first {} event(s) of the store.\n",
                                                 *kind, all->size());
      else if (!raw)
        out += "No events in the store.\n";
      return {};
    }
    if (!raw) {
      auto streams = store.list_streams();
      out += fmt::format("{}Event store{}: {} stream(s), showing up to {} event(s)\n", kBold, kReset, streams->size(),
                         limit);
      for (const auto& [id, count] : *streams) out += fmt::format("  {}{}{}: {} event(s)\n", kDim, id, kReset, count);
      out += "\n";
    }
  }
  for (const auto& e : selected) {
    if (raw) {
      e.write_json(out);
      out += '\n';
    } else {
      format_event_line(out, e, verbose);
    }
  }
  return {};
}

// The runs of the log from whole-stream reads.
std::expected<std::vector<RunSummary>, std::string> runs_at_once(events::EventStore& store,
                                                                 const std::optional<std::string>& pipeline) {
  std::vector<RunSummary> runs;
  const auto streams = store.list_streams();
  for (const auto& [stream_id, count] : *streams) {
    auto read = store.read_stream(stream_id, 1);
    if (!read) return std::unexpected(fmt::format("failed to read stream {}: {}", stream_id, read.error().to_string()));
    const events::Event* request = nullptr;
    for (const auto& e : *read)
      if (e.kind.get_if<events::PipelineRequested>() && !request) request = &e;
    if (!request) continue;
    const auto& req = *request->kind.get_if<events::PipelineRequested>();
    if (pipeline && *pipeline != req.pipeline) continue;
    RunSummary run;
    run.stream_id = stream_id;
    run.pipeline = req.pipeline;
    run.started_at = request->timestamp;
    for (const auto& e : *read) {
      auto* done = e.kind.get_if<events::PipelineCompleted>();
      if (!done || done->pipeline != req.pipeline) continue;
      run.duration = e.timestamp - request->timestamp;
      run.status = done->success ? RunStatus::Ok : RunStatus::Failed;
      run.error = done->error;
      break;
    }
    for (const auto& e : *read)
      if (auto* f = e.kind.get_if<events::ResumeForked>(); f && !run.fork) run.fork = RunFork{f->parent_stream_id, f->fork_at_step};
    std::vector<std::string> items;
    for (const auto& [k, v] : req.inputs) items.push_back(k + "=" + truncate_with_ellipsis(v, 40));
    std::sort(items.begin(), items.end());
    for (std::size_t i = 0; i < items.size(); ++i) run.prompt += (i ? " " : "") + items[i];
    runs.push_back(std::move(run));
  }
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  return runs;
}

std::string run_text(const std::expected<std::vector<RunSummary>, std::string>& runs) {
  if (!runs) return "error: " + runs.error();
  std::string out;
  for (const auto& r : *runs) {
    out += fmt::format("{} {} {} {} {} {} {} {}\n", r.stream_id, r.pipeline, time::format_rfc3339_utc(r.started_at),
                       r.duration ? std::to_string(r.duration->count()) : "-", status_word(r.status), r.prompt,
                       r.error.value_or("-"), r.fork ? r.fork->parent_stream_id + ":" + r.fork->fork_at_step : "-");
  }
  return out;
}

class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-listing-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / ".kelo");
    store_ = std::make_shared<events::SqliteEventStore>(std::move(*events::SqliteEventStore::open(db())));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path db() const { return dir_ / ".kelo" / "events.db"; }

  void add(const std::string& stream, events::EventKind kind, time::Timestamp at = time::Timestamp::now()) {
    auto e = events::Event::create(stream, std::move(kind), "t");
    e.timestamp = at;
    ASSERT_TRUE(store_->append(e));
  }
  void sql(const std::string& statement) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
  }

  // Events of a long run interleaved with a second stream, so that streams cross page ends.
  void fill() {
    const auto t0 = time::Timestamp::now();
    add("run-a", events::PipelineCompleted{"main", false, std::nullopt, "an earlier end"}, t0);
    add("run-a", events::PipelineRequested{"main", {{"topic", std::string(50, 't')}, {"a-b", "x"}}}, t0);
    for (int i = 0; i < 300; ++i) {
      add("run-a:step:s", events::ToolCallCompleted{"c" + std::to_string(i), "r", "r\nsecond line", i % 7 == 0, 3, false});
      if (i % 3 == 0) add("run-a", events::WorkflowNodeStarted{"s", "step " + std::to_string(i)});
      if (i % 50 == 0) add("run-b", events::LlmCallStarted{static_cast<std::uint64_t>(i), 2, 3000});
    }
    add("run-a", events::PipelineCompleted{"main", true, "done", std::nullopt}, t0 + std::chrono::seconds(2));
    add("run-b", events::PipelineRequested{"other", {}}, t0 + std::chrono::seconds(1));
    add("run-b", events::ResumeForked{"run-a", uuid::Uuid::new_v4(), "s"});
    add("run-c", events::PipelineRequested{"main", {}}, t0 - std::chrono::seconds(1));
    add("run-c", events::PipelineCompleted{"main", false, std::nullopt, "boom"}, t0);
  }

  // The command's output and outcome next to those of the listing that reads everything first.
  void expect_same(const std::optional<std::string>& stream, const std::optional<std::string>& kind,
                   std::uint64_t limit, bool raw, bool verbose) {
    SCOPED_TRACE(fmt::format("stream={} kind={} limit={} raw={} verbose={}", stream.value_or("-"),
                             kind.value_or("-"), limit, raw, verbose));
    std::string want;
    CommandResult want_result = listed_at_once(*store_, stream, kind, limit, raw, verbose, want);
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    CommandResult got = events_command(stream, kind, limit, raw, verbose, dir_);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, want);
    EXPECT_EQ(got, want_result);
  }

  std::filesystem::path dir_;
  std::shared_ptr<events::SqliteEventStore> store_;
};

TEST_F(Listings, EventsAsWhenReadWhole) {
  fill();
  const std::optional<std::string> none;
  const std::optional<std::string> streams[] = {none, "run-a:step:s", "run-a", "run-b", "nope"};
  const std::optional<std::string> kinds[] = {none, "tool_call_completed", "pipeline_completed", "ToolCallCompleted"};
  for (const auto& stream : streams)
    for (const auto& kind : kinds)
      for (std::uint64_t limit : {0u, 1u, 50u, 256u, 257u, 1000u})
        for (bool raw : {false, true}) expect_same(stream, kind, limit, raw, !raw && limit == 50);
  expect_same(none, none, UINT64_MAX, true, false);  // a bound the store refuses fails as before
  expect_same("run-a:step:s", none, UINT64_MAX, false, false);
}

TEST_F(Listings, BadRowsInsideWhatIsShown) {
  fill();
  sql("UPDATE events SET data = 'not json' WHERE stream_id = 'run-a:step:s' AND sequence = 40");
  // Within the listed events the read fails as the whole read did, before anything is printed.
  expect_same("run-a:step:s", std::nullopt, 50, false, false);
  expect_same("run-a:step:s", "tool_call_completed", 50, false, false);
  expect_same(std::nullopt, std::nullopt, 30, false, false);   // the bad row lies after the first 30 events
  expect_same(std::nullopt, std::nullopt, 100, false, false);  // and among the first 100
  // Beyond the listed events nothing is read, so nothing fails.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  CommandResult r = events_command(std::string("run-a:step:s"), std::nullopt, 39, true, false, dir_);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 39);
  // A raw listing whose first page holds the bad row prints nothing before the error, as before.
  expect_same("run-a:step:s", std::nullopt, 100, true, false);
  expect_same(std::nullopt, std::nullopt, 100, true, false);
}

// A raw listing prints page by page: when a later page holds a row that does not decode, the lines
// of the pages before it stay printed, ahead of the error a whole read gives.
TEST_F(Listings, RawListingKeepsThePagesBeforeABadRow) {
  fill();
  auto capture = [&](const std::optional<std::string>& stream, std::string& out) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    CommandResult r = events_command(stream, std::nullopt, 1000, true, false, dir_);
    std::fflush(stdout);
    out = ::testing::internal::GetCapturedStdout();
    return r;
  };
  const std::optional<std::string> streams[] = {std::string("run-a:step:s"), std::nullopt};
  std::string whole[2];
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(capture(streams[i], whole[i]));
  sql("UPDATE events SET data = 'not json' WHERE stream_id = 'run-a:step:s' AND sequence = 290");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(streams[i].value_or("-"));
    std::string want;
    const CommandResult want_result = listed_at_once(*store_, streams[i], std::nullopt, 1000, true, false, want);
    ASSERT_FALSE(want_result);
    std::string partial;
    const CommandResult got = capture(streams[i], partial);
    EXPECT_EQ(got, want_result);
    // Whole lines of the intact listing, from its start, ending before the bad row's line.
    const std::size_t bad_line = whole[i].find("\"c289\"");
    ASSERT_NE(bad_line, std::string::npos);
    EXPECT_FALSE(partial.empty());  // the pages are far shorter than the 289 events before the bad row
    EXPECT_TRUE(partial.empty() || partial.back() == '\n');
    EXPECT_LE(partial.size(), whole[i].rfind('\n', bad_line) + 1);
    EXPECT_EQ(whole[i].substr(0, partial.size()), partial);
  }
}

TEST_F(Listings, RunsAsWhenReadWhole) {
  fill();
  for (const std::optional<std::string>& filter : {std::optional<std::string>(), std::optional<std::string>("main"),
                                                   std::optional<std::string>("other"), std::optional<std::string>("x")})
    EXPECT_EQ(run_text(load_runs(store_, filter)), run_text(runs_at_once(*store_, filter)));
  auto runs = load_runs(store_, std::nullopt);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[1].stream_id, "run-a");
  EXPECT_EQ((*runs)[1].error, "an earlier end");  // the first completion of the pipeline, before the request

  // An event of another kind is not read for the listing: one that does not decode changes nothing.
  const std::string intact = run_text(load_runs(store_, std::nullopt));
  sql("UPDATE events SET data = 'not json' WHERE stream_id = 'run-a:step:s' AND sequence = 290");
  EXPECT_EQ(run_text(load_runs(store_, std::nullopt)), intact);
  // A run event that does not decode fails the listing as the whole reads do: at the first stream (in
  // stream order) that cannot be read, here the step stream before the run whose end is broken.
  sql("UPDATE events SET data = 'not json' WHERE stream_id = 'run-c' AND kind_tag = 'pipeline_completed'");
  EXPECT_EQ(run_text(load_runs(store_, std::nullopt)), run_text(runs_at_once(*store_, std::nullopt)));
  EXPECT_EQ(run_text(load_runs(store_, std::nullopt)),
            "error: failed to read stream run-a:step:s: serialization error: expected ident at line 1 column 2");
}

// The events a summary is made of, placed where only their stream order tells the first one: a stream
// whose sequences run against its append order, repeated requests and forks, another pipeline's end.
TEST_F(Listings, RunsFollowStreamOrder) {
  fill();
  const auto t0 = time::Timestamp::now();
  add("run-b", events::PipelineCompleted{"main", true, "not mine", std::nullopt}, t0);
  add("run-b", events::PipelineRequested{"main", {{"late", "y"}}}, t0);
  add("run-b", events::ResumeForked{"run-c", uuid::Uuid::new_v4(), "late"});
  add("run-d", events::PipelineRequested{"main", {{"n", "1"}}}, t0 + std::chrono::seconds(5));
  add("run-d", events::PipelineCompleted{"main", true, "first appended", std::nullopt}, t0 + std::chrono::seconds(6));
  add("run-d", events::PipelineCompleted{"main", false, std::nullopt, "first in the stream"}, t0 + std::chrono::seconds(7));
  add("run-d", events::PipelineRequested{"main", {{"n", "2"}}}, t0 + std::chrono::seconds(8));
  // run-d's sequences reversed: its last appended request and end come first in the stream.
  sql("UPDATE events SET sequence = 5 - sequence WHERE stream_id = 'run-d'");
  // Sequence 0 is not part of a stream read.
  add("run-e", events::WorkflowStarted{"pipeline: main", 1});
  add("run-e", events::PipelineRequested{"main", {}});
  sql("UPDATE events SET sequence = 0 WHERE stream_id = 'run-e' AND kind_tag = 'pipeline_requested'");
  for (const std::optional<std::string>& filter :
       {std::optional<std::string>(), std::optional<std::string>("main"), std::optional<std::string>("other")})
    EXPECT_EQ(run_text(load_runs(store_, filter)), run_text(runs_at_once(*store_, filter)));
  auto runs = load_runs(store_, std::nullopt);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 4u);
  EXPECT_EQ((*runs)[0].stream_id, "run-d");
  EXPECT_EQ((*runs)[0].prompt, "n=2");
  EXPECT_EQ((*runs)[0].error, "first in the stream");
  const auto& b = *std::find_if(runs->begin(), runs->end(), [](const RunSummary& r) { return r.stream_id == "run-b"; });
  EXPECT_EQ(b.status, RunStatus::Running);  // the end of "main" is not the end of "other"
  EXPECT_EQ(b.fork, (RunFork{"run-a", "s"}));
}

}  // namespace
}  // namespace kelo::cli
