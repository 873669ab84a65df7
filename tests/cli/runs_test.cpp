/*
 * Checks the run listing and the pipeline listing of the CLI. The text helpers are checked on
 * their own first. A fixture then builds an event store in a temporary project, appends events
 * with chosen timestamps, and reads them back both through load_runs and through runs_command,
 * whose standard output is captured. The pipelines test writes YAML files into a temporary
 * pipelines directory and compares the printed listing, the skip notice on standard error, and the
 * results for a missing and an empty directory.
 */
#include "cli/runs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "cli/pipelines.hpp"
#include "events/store/sqlite_store.hpp"

namespace kelo::cli {
namespace {

using namespace std::chrono_literals;

// Under a minute the result is seconds with three decimals, truncated rather than rounded
// (59999999 µs gives 59.999, 500 µs gives 0.000), and negative values clamp to zero. From 60 s it
// switches to m:ss and from 3600 s to h:mm:ss, and hours never wrap at 24.
TEST(RunsText, DurationsAndCuts) {
  EXPECT_EQ(format_duration(-1s), "0.000s");
  EXPECT_EQ(format_duration(0s), "0.000s");
  EXPECT_EQ(format_duration(500us), "0.000s");
  EXPECT_EQ(format_duration(4250ms), "4.250s");
  EXPECT_EQ(format_duration(59999999us), "59.999s");
  EXPECT_EQ(format_duration(60s), "1:00");
  EXPECT_EQ(format_duration(125s), "2:05");
  EXPECT_EQ(format_duration(3599s), "59:59");
  EXPECT_EQ(format_duration(3600s), "1:00:00");
  EXPECT_EQ(format_duration(3725s), "1:02:05");
  EXPECT_EQ(format_duration(90000s), "25:00:00");

  // The limit counts bytes, and the ellipsis is appended beyond it: 40 'a' pass unchanged, while
  // 41 keep 40 plus the ellipsis.
  EXPECT_EQ(truncate_with_ellipsis(std::string(40, 'a'), 40), std::string(40, 'a'));
  EXPECT_EQ(truncate_with_ellipsis(std::string(41, 'a'), 40), std::string(40, 'a') + "…");
  // Each 'é' is two bytes, so 41 of them make 82 bytes and a 40-byte cut keeps 20.
  std::string two_byte;
  for (int i = 0; i < 41; ++i) two_byte += "é";
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "é";
  EXPECT_EQ(truncate_with_ellipsis(two_byte, 40), twenty + "…");

  std::string id45;
  for (int i = 0; i < 45; ++i) id45 += static_cast<char>('a' + i % 26);
  // The ellipsis takes one place of the limit, and the head gets the smaller half of the rest. For
  // 40, that is 19 head + 1 + 20 tail (substr(25) of 45 characters). For 24, it is 11 + 1 + 12. An
  // id already at the limit is left alone.
  EXPECT_EQ(truncate_middle(id45, 40), id45.substr(0, 19) + "…" + id45.substr(25));
  EXPECT_EQ(truncate_middle(id45.substr(0, 40), 40), id45.substr(0, 40));
  EXPECT_EQ(truncate_middle(id45, 24), id45.substr(0, 11) + "…" + id45.substr(33));
}

// One store is opened for the whole test and shared with load_runs, so events appended through add
// are read back by the same store object; runs_command is given dir_ instead.
class RunsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-runs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / ".kelo");
    auto s = events::SqliteEventStore::open(dir_ / ".kelo" / "events.db");
    ASSERT_TRUE(s);
    store_ = std::make_shared<events::SqliteEventStore>(std::move(*s));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Overrides the timestamp that Event::create sets, so each case controls start times and
  // durations; events are appended in call order.
  void add(const std::string& stream, events::EventKind kind, time::Timestamp at) {
    auto e = events::Event::create(stream, std::move(kind), "t");
    e.timestamp = at;
    ASSERT_TRUE(store_->append(e));
  }
  std::pair<CommandResult, std::string> run(std::optional<std::string> p, std::uint64_t limit, bool raw) {
    // Flushing before the capture keeps earlier buffered output out of it, and flushing after the
    // command makes sure everything it printed is caught.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    auto r = runs_command(p, limit, raw, dir_);
    std::fflush(stdout);
    return {r, ::testing::internal::GetCapturedStdout()};
  }

  std::filesystem::path dir_;
  std::shared_ptr<events::SqliteEventStore> store_;
};

TEST_F(RunsLog, SummariesFromStreams) {
  const time::Timestamp t0{1700000000, 0};
  // The inputs are given out of key order; the prompt lists them sorted by key as key=value pairs.
  add("r1", events::PipelineRequested{"main", {{"b", "x"}, {"a", "y"}}}, t0);
  // Despite this completion for another pipeline, r1 ends Ok with error "kept" and a 4250 ms
  // duration, the values of its later "main" completion.
  add("r1", events::PipelineCompleted{"other", true, std::nullopt, std::nullopt}, t0 + 1s);
  add("r1", events::PipelineCompleted{"main", true, "out", "kept"}, t0 + 4250ms);
  // A second request later in the stream leaves r1's pipeline as "main".
  add("r1", events::PipelineRequested{"second", {}}, t0 + 5s);
  add("r2", events::PipelineRequested{"main", {}}, t0 + 10s);
  add("r2", events::ResumeForked{"r1", uuid::Uuid::new_v4(), "step_b"}, t0 + 10s);
  // r3's completion is stamped 1 s before its request, so its duration comes out as -1000 ms. The
  // filter "main" later excludes this "Main" run, so pipeline matching is case-sensitive.
  add("r3", events::PipelineRequested{"Main", {}}, t0 + 10s);
  add("r3", events::PipelineCompleted{"Main", false, std::nullopt, "boom"}, t0 + 9s);
  // This stream holds only a node event and no pipeline request, and it does not appear among the
  // three runs.
  add("r1:step", events::WorkflowNodeStarted{"a", "d"}, t0);

  auto runs = load_runs(store_, std::nullopt);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  // Newest first; r2 and r3 start at the same instant and keep ascending stream order.
  EXPECT_EQ((*runs)[0].stream_id, "r2");
  EXPECT_EQ((*runs)[1].stream_id, "r3");
  EXPECT_EQ((*runs)[2].stream_id, "r1");
  const RunSummary& r1 = (*runs)[2];
  EXPECT_EQ(r1.pipeline, "main");
  EXPECT_EQ(r1.prompt, "a=y b=x");
  EXPECT_EQ(r1.status, RunStatus::Ok);
  EXPECT_EQ(r1.error, std::optional<std::string>("kept"));
  EXPECT_EQ(*r1.duration, 4250ms);
  EXPECT_EQ((*runs)[0].status, RunStatus::Running);
  EXPECT_EQ((*runs)[0].fork, (std::optional<RunFork>(RunFork{"r1", "step_b"})));
  EXPECT_EQ((*runs)[1].status, RunStatus::Failed);
  EXPECT_EQ(duration_millis(*(*runs)[1].duration), -1000);

  auto only = load_runs(store_, "main");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->size(), 2u);

  // Raw mode writes one JSON object per line with keys in alphabetical order; a running run has
  // null duration and error.
  auto [rr, raw] = run(std::nullopt, 50, true);
  ASSERT_TRUE(rr);
  EXPECT_NE(raw.find("{\"duration_ms\":null,\"error\":null,\"fork\":{\"fork_at_step\":\"step_b\",\"parent_stream_id\":"
                     "\"r1\"},\"pipeline\":\"main\",\"prompt\":\"\",\"started_at\":\"2023-11-14T22:13:30+00:00\","
                     "\"status\":\"running\",\"stream_id\":\"r2\"}\n"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("\"duration_ms\":-1000,\"error\":\"boom\",\"fork\":null"), std::string::npos) << raw;
  // This started_at is r1's request time t0, ten seconds before r2's.
  EXPECT_NE(raw.find("\"started_at\":\"2023-11-14T22:13:20+00:00\",\"status\":\"ok\""), std::string::npos) << raw;

  // Filtered to "main" with limit 1, the header counts both matching runs, but the table shows
  // only the newest, r2.
  auto [rt, table] = run("main", 1, false);
  ASSERT_TRUE(rt);
  EXPECT_TRUE(table.starts_with("\x1b[1mRuns\x1b[0m: 2 total, showing 1 \x1b[2m(pipeline=main)\x1b[0m\n\n  \x1b[2mstream  "
                                "pipeline  started              duration  status   prompt\x1b[0m\n"))
      << table;
  EXPECT_NE(table.find("  r2      main      "), std::string::npos) << table;
  // A running run shows a dash for its duration, an empty prompt cell, and a note naming the
  // parent stream and the step it was forked from.
  EXPECT_NE(table.find("  —         \x1b[33m◷ running\x1b[0m  \x1b[2m\x1b[0m  \x1b[2m↩ from r1:step_b\x1b[0m\n"),
            std::string::npos)
      << table;

  // A limit of 0 prints the no-runs message rather than an empty table; raw mode with a filter
  // that matches nothing prints nothing at all.
  auto [r0, none] = run(std::nullopt, 0, false);
  EXPECT_EQ(none, "No runs recorded yet.\n");
  auto [r0r, none_raw] = run("nope", 50, true);
  EXPECT_EQ(none_raw, "");
}

// Only lowercase .yml and .yaml files count, so notes.txt and main.YML are ignored. Files are read
// in byte order, so "A.yaml" comes before "a.yml" and "b.yml".
TEST(PipelinesCommand, ListsFilesInByteOrderAndSkipsBrokenOnes) {
  char tmpl[] = "/tmp/kelo-pipes-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "pipelines");
  auto write = [&](const char* name, const char* text) { std::ofstream(dir / "pipelines" / name) << text; };
  write("b.yml",
        "name: b\ninputs:\n  - name: topic\n  - name: depth\nsteps:\n  - id: plan\n    agent: a\n    task: t\n"
        "  - id: gather\n    tool: web_search\n    depends_on: [plan]\noutput:\n  any_of: [plan, gather]\n");
  write("A.yaml", "name: A\ndescription: first\nsteps:\n  - id: s\n    agent: x\n    task: t\n");
  // This file does not parse. It is counted in the "3 found" header but appears only as a skip
  // line on standard error, and it has no entry in the listing.
  write("a.yml", "name: [broken\n");
  write("notes.txt", "ignored");
  write("main.YML", "ignored");
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = pipelines_command(dir);
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  const std::string pdir = (dir / "pipelines").string();
  // Agent steps show their agent in parentheses, tool steps show tool:<name>, and depends_on
  // follows an arrow. A pipeline without inputs shows [none], and one without output has no output
  // line.
  EXPECT_EQ(out,
            "\x1b[1mPipelines\x1b[0m: 3 found in " + pdir + "\n\n"
            "\x1b[1mA\x1b[0m\n  \x1b[2mdescription\x1b[0m: first\n  \x1b[2minputs\x1b[0m: [none]\n"
            "  \x1b[2msteps\x1b[0m: 1\n    \x1b[2m·\x1b[0m s \x1b[2m(x)\x1b[0m\n\n"
            "\x1b[1mb\x1b[0m\n  \x1b[2minputs\x1b[0m: [topic, depth]\n  \x1b[2msteps\x1b[0m: 2\n"
            "    \x1b[2m·\x1b[0m plan \x1b[2m(a)\x1b[0m\n"
            "    \x1b[2m·\x1b[0m gather \x1b[2m(tool:web_search)\x1b[0m ← [plan]\n"
            "  \x1b[2moutput\x1b[0m: any_of [plan, gather]\n\n");
  EXPECT_TRUE(err.starts_with("\x1b[2m[skip]\x1b[0m " + pdir + "/a.yml: failed to parse (")) << err;

  // Without the directory the command fails and points to kelo init; with an empty directory it
  // succeeds and says nothing was found.
  std::filesystem::remove_all(dir / "pipelines");
  auto missing = pipelines_command(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no pipelines/ directory in " + dir.string() + ". Run `kelo init` first.");
  std::filesystem::create_directories(dir / "pipelines");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(pipelines_command(dir));
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No pipelines found in " + pdir + ".\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelo::cli
