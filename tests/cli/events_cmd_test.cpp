/*
 * Runs `events_command` against a temporary project directory and compares what it prints on
 * stdout, ANSI style codes included. Events are appended straight into `.kelo/events.db`. `run`
 * captures stdout around one command call and returns its result next to the text. The cases cover
 * empty and missing stores, stream and kind filters, limits, raw JSON lines, the whole-log header
 * and sequence padding.
 */
#include "cli/events_cmd.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "events/store/sqlite_store.hpp"

namespace kelo::cli {
namespace {

class EventsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-events-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / ".kelo");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opens the store for every event, so each append goes through a fresh connection to the same
  // file.
  void append(const std::string& stream, events::EventKind kind) {
    auto store = events::SqliteEventStore::open(dir_ / ".kelo" / "events.db");
    ASSERT_TRUE(store.has_value());
    auto e = events::Event::create(stream, std::move(kind), "tester");
    ASSERT_TRUE(store->append(e).has_value());
  }

  // The first flush keeps earlier buffered output out of the capture. The second makes sure
  // everything the command printed is in it.
  std::pair<CommandResult, std::string> run(std::optional<std::string> stream, std::optional<std::string> kind,
                                            std::uint64_t limit, bool raw, bool verbose = false) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    CommandResult r = events_command(stream, kind, limit, raw, verbose, dir_);
    std::fflush(stdout);
    return {r, ::testing::internal::GetCapturedStdout()};
  }

  std::filesystem::path dir_;
};

TEST_F(EventsCommand, EmptyResultsAndMissingStore) {
  auto [r0, out0] = run(std::nullopt, std::nullopt, 50, false);
  ASSERT_FALSE(r0);
  // No project.yml either: the project is what is missing.
  EXPECT_EQ(r0.error(), "no project.yml found in " + dir_.string() + ". Run `kelo init` first.");
  // Once the store file exists, the command runs even without `project.yml`.
  append("s", events::WorkflowCompleted{.success = true});
  // A limit of 0 reports the stream as empty even though it holds an event.
  auto [r1, out1] = run("s", std::nullopt, 0, false);
  EXPECT_TRUE(r1);
  EXPECT_EQ(out1, "No events found in stream 's'.\n");
  auto [r2, out2] = run(std::nullopt, std::nullopt, 0, false);
  EXPECT_EQ(out2, "No events in the store.\n");
  // Raw mode prints nothing when there is nothing to list.
  auto [r3, out3] = run("nope", std::nullopt, 50, true);
  EXPECT_EQ(out3, "");
  // The filter is compared as given: the type name in this spelling matches none of the stored
  // events.
  auto [r4, out4] = run(std::nullopt, "WorkflowCompleted", 50, false);
  EXPECT_EQ(out4, "No events of kind 'WorkflowCompleted' in the store.\n");
}

TEST_F(EventsCommand, StreamListingWithFilterAndLimit) {
  // Three pairs give sequences 1 to 6, with tool calls at 2, 4 and 6. A limit of 2 keeps #2 and #4
  // and drops #6.
  for (int i = 0; i < 3; ++i) {
    events::ToolCallCompleted done;
    done.call_id = "c" + std::to_string(i);
    done.result_preview = "r";
    append("s", events::WorkflowStarted{"go", 1});
    append("s", done);
  }
  auto [r, out] = run("s", "tool_call_completed", 2, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(out.starts_with("\x1b[1mStream 's'\x1b[0m: 2 event(s) \x1b[2m(filtered: tool_call_completed)\x1b[0m\n\n"))
      << out;
  // Sequence 2 and 4 are the first two tool_call_completed events; indent 2 levels = 4 spaces.
  EXPECT_NE(out.find("    \x1b[2m#2    "), std::string::npos) << out;
  EXPECT_NE(out.find("    \x1b[2m#4    "), std::string::npos) << out;
  EXPECT_EQ(out.find("#6"), std::string::npos);
  // The result preview follows on a second line indented six spaces, after the duration "0ms".
  EXPECT_NE(out.find("\x1b[32m\x1b[1mtool_call_completed\x1b[0m \x1b[2msource=tester\x1b[0m\n      \x1b[2m0ms r\x1b[0m\n"),
            std::string::npos)
      << out;

  // In raw mode each event is one JSON object on its own line: six lines and no escape codes.
  auto [rr, raw] = run("s", std::nullopt, 50, true);
  ASSERT_TRUE(rr);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = raw.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 6u);
  EXPECT_TRUE(raw.starts_with("{\"id\":\""));
  EXPECT_EQ(raw.find("\x1b"), std::string::npos);
}

TEST_F(EventsCommand, WholeLogHeaderCountsEveryStream) {
  append("a", events::WorkflowCompleted{.success = true});
  append("b", events::WorkflowCompleted{.success = false});
  append("b", events::WorkflowCompleted{.success = true});
  // The header counts every stream, though only 2 events are shown. These are a's success and b's
  // failure. Verbose mode prints the `success` field, and b's later success is cut by the limit.
  auto [r, out] = run(std::nullopt, std::nullopt, 2, false, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(out.starts_with("\x1b[1mEvent store\x1b[0m: 2 stream(s), showing up to 2 event(s)\n"
                              "  \x1b[2ma\x1b[0m: 1 event(s)\n  \x1b[2mb\x1b[0m: 2 event(s)\n\n"))
      << out;
  EXPECT_NE(out.find("  \x1b[2msuccess: false\x1b[0m\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("success: true\x1b[0m\n", out.find("success: false")), std::string::npos);
}

// The sequence is padded to five characters plus a space. #7 gets four spaces, while #12345 gets
// only the separating one.
TEST(EventLine, SequencePadding) {
  auto e = events::Event::create("s", events::WorkflowCompleted{.success = true}, "x");
  e.sequence = 7;
  std::string out;
  format_event_line(out, e, false);
  EXPECT_TRUE(out.starts_with("\x1b[2m#7    ")) << out;
  e.sequence = 12345;
  out.clear();
  format_event_line(out, e, false);
  EXPECT_TRUE(out.starts_with("\x1b[2m#12345 ")) << out;
}

}  // namespace
}  // namespace kelo::cli
