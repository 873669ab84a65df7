/*
 * Tests the registry that builds and starts connector and output sections from YAML entries in a
 * temporary Project. The cases check the errors a section can give, that a failed start leaves the
 * others running, the order of the returned handles, and that outputs subscribe before inputs
 * start. They also check that a section that fails to build starts nothing and that stop_all
 * reports tasks outliving its timeout. The cursor store's persistence, concurrent first opens and
 * open errors are covered last.
 */
#include "connectors/registry.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "connectors/cursor_store.hpp"
#include "events/event_kind.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "support.hpp"

namespace kelo::connectors {
namespace {

using testing::Project;

// Each malformed entry fails its whole section, matched by message prefix. stdout exists only as
// an output and stdin only as an input. An unnamed entry takes its type as its name, so two stdin
// entries collide.
TEST(Registry, SectionErrors) {
  Project p("reg");
  struct Case {
    bool outputs;
    const char* yaml;
    const char* error;
  } cases[] = {
      {false, "[{type: stdout, template: x}]", "unknown plugin type 'stdout'"},
      {true, "[{type: stdin}]", "unknown plugin type 'stdin'"},
      {false, "[[1, 2]]", "plugin entry must be a YAML mapping"},
      {false, "[text]", "plugin entry must be a YAML mapping"},
      {false, "[{name: x}]", "plugin entry is missing the 'type' discriminator"},
      {false, "[{type: stdin}, {type: stdin}]", "duplicate plugin name 'stdin' in section"},
      {false, "[{type: file_read, path: a}, {type: file_read, name: b}]",
       "invalid config for 'b' (type 'file_read'): missing field `path`"},
      {true, "[{type: stdout, name: out, template: '{{ x'}]",
       "invalid config for 'out' (type 'stdout'): template: syntax error"},
  };
  for (const auto& c : cases) {
    auto entries = testing::entries_of(c.yaml);
    auto r = c.outputs ? start_outputs(entries, p.ctx()) : start_inputs(entries, p.ctx());
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  // An empty section is a success with no handles.
  auto empty = start_inputs({}, p.ctx());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->handles.empty());
}

// A start failure, here a missing file, is recorded with its name and message while the remaining
// entries still start.
TEST(Registry, FailedStartsAreRecordedAndTheRestStart) {
  Project p("reg2");
  testing::write_file(p.root / "b.txt", "b\n");
  auto entries = testing::entries_of(
      "[{type: file_read, name: a, path: missing.txt}, {type: file_read, name: b, path: b.txt}]");
  auto r = start_inputs(entries, p.ctx());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->handles.size(), 1u);
  EXPECT_EQ(r->handles[0].name, "b");
  EXPECT_EQ(r->handles[0].kind, "file_read");
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].first, "a");
  EXPECT_TRUE(r->failures[0].second.starts_with("invalid configuration: file_read 'a': cannot read "));
  // stop_all returns the names still running after the timeout, so an empty result means
  // everything stopped.
  EXPECT_TRUE(stop_all(r->handles, std::chrono::seconds(5)).empty());
}

// Handles list connectors before outputs, and each error is prefixed with its section, "outputs: "
// or "connectors: ".
TEST(Registry, BothSectionsAndAFailingOutputsSection) {
  Project p("reg3");
  auto ok = start_connectors_and_outputs(testing::entries_of("[{type: cron, cron: '@yearly'}]"),
                                         testing::entries_of("[{type: file_append, path: o.log, template: x}]"),
                                         p.ctx());
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->handles.size(), 2u);
  EXPECT_EQ(ok->handles[0].kind, "cron");
  EXPECT_EQ(ok->handles[1].kind, "file_append");
  EXPECT_TRUE(stop_all(ok->handles, std::chrono::seconds(5)).empty());

  auto bad = start_connectors_and_outputs(testing::entries_of("[{type: cron, cron: '@yearly'}]"),
                                          testing::entries_of("[{type: cron, cron: '@yearly'}]"), p.ctx());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "outputs: unknown plugin type 'cron'");
  auto bad_in = start_connectors_and_outputs(testing::entries_of("[{type: cron, name: nightly, cron: '* * * * *', "
                                                                 "inputs: {a: b}, content: c}]"),
                                             {}, p.ctx());
  ASSERT_FALSE(bad_in);
  EXPECT_EQ(bad_in.error(),
            "connectors: invalid config for 'nightly' (type 'cron'): invalid configuration: cron: set either "
            "'inputs:' or legacy 'content:', not both");
}

// An input that publishes as soon as it starts (file_read) reaches every output, however long the
// outputs take to build (a large template here): the outputs subscribe before any input starts.
TEST(Registry, OutputsSeeWhatInputsPublishAtTheirStart) {
  Project p("reg4");
  testing::write_file(p.root / "in.txt", "one\ntwo\nthree\n");
  std::string slow;
  // 100000 copies of the 19-character template give a template of 1.9 million characters to build.
  for (int i = 0; i < 100000; ++i) slow += "{{ event.content }}";
  auto outputs = testing::entries_of(
      "[{type: file_append, name: slow, path: never.log, on: [PipelineCompleted], template: '" + slow + "'},"
      " {type: file_append, name: log, path: out.log, on: [UserMessageReceived], template: '{{ event.content }}'}]");
  auto sub = p.bus->subscribe();
  auto started =
      start_connectors_and_outputs(testing::entries_of("[{type: file_read, name: lines, path: in.txt}]"), outputs,
                                   p.ctx());
  ASSERT_TRUE(started) << started.error();
  // inputs counts the connector handles, which come first; outputs follow in section order.
  ASSERT_EQ(started->handles.size(), 3u);
  EXPECT_EQ(started->inputs, 1u);
  EXPECT_EQ(started->handles[0].name, "lines");
  EXPECT_EQ(started->handles[1].name, "slow");
  EXPECT_EQ(started->handles[2].name, "log");
  std::size_t delivered = 0;
  // Expected are three UserMessageReceived, one per line, and the three outcomes from "log";
  // "slow" listens only for PipelineCompleted.
  for (const auto& e : testing::take(sub, 6, std::chrono::seconds(60))) {
    if (const auto* d = e->kind.get_if<events::OutboundDispatched>()) delivered += d->sink == "log" ? 1 : 0;
  }
  EXPECT_EQ(delivered, 3u);
  EXPECT_TRUE(stop_all(started->handles, std::chrono::seconds(5)).empty());
  EXPECT_EQ(testing::read_file(p.root / "out.log"), "one\ntwo\nthree\n");
}

// A section that does not build starts nothing of either: no connector publishes, and none whose
// start would fail reports it.
TEST(Registry, ASectionThatDoesNotBuildStartsNothing) {
  // The connectors include an entry whose start would fail and print. Empty stderr and an empty
  // events table show that neither section started anything.
  Project p("reg5");
  testing::write_file(p.root / "in.txt", "one\n");
  struct Case {
    const char* outputs;
    const char* connectors_tail;
    const char* error;
  } cases[] = {
      {"[{type: cron, cron: '@yearly'}]", "", "outputs: unknown plugin type 'cron'"},
      {"[{type: file_append, path: o.log, template: x}]", ", {type: stdout}", "connectors: unknown plugin type 'stdout'"},
      // Both bad: the connectors' error, as they come first.
      {"[{type: cron}]", ", {type: stdout}", "connectors: unknown plugin type 'stdout'"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = start_connectors_and_outputs(
        testing::entries_of(std::string("[{type: file_read, name: gone, path: missing.txt},"
                                        " {type: file_read, name: lines, path: in.txt}") +
                            c.connectors_tail + "]"),
        testing::entries_of(c.outputs), p.ctx());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.outputs;
    ASSERT_FALSE(r) << c.outputs;
    EXPECT_EQ(r.error(), c.error);
  }
  // Checks the Project's event store after all three cases: no row was ever published.
  auto conn = sqlite::Connection::open((p.root / "events.db").string());
  ASSERT_TRUE(conn);
  auto st = conn->prepare("SELECT count(*) FROM events");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->column_i64(0).value(), 0);
}

// The task waits on its own release token and ignores the handle's token, so the 50 ms stop
// reports it. Cancelling release afterwards lets it finish.
TEST(Registry, StopAllLeavesAStubbornTaskAfterItsTimeout) {
  std::vector<ConnectorHandle> handles;
  task::CancelToken release;
  auto t = task::Task::spawn([release] { release.wait_for(std::chrono::seconds(5)); });
  ASSERT_TRUE(t);
  handles.push_back(ConnectorHandle{"stubborn", "test", task::CancelToken(), std::move(*t)});
  auto left = stop_all(handles, std::chrono::milliseconds(50));
  EXPECT_EQ(left, std::vector<std::string>{"stubborn"});
  release.cancel();
}

// The store lives in root/.kelo/connectors.db even when the events database is elsewhere. Keys are
// case-sensitive, set overwrites, and an empty cursor differs from a missing one. Values survive a
// reopen.
TEST(CursorStore, GetSetAndReopen) {
  auto root = testing::fresh_dir("cur");
  events::StoreBackend backend{events::StoreBackend::Sqlite{root / "elsewhere" / "events.db"}};
  {
    auto store = open_cursor_store(root, backend);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ((*store)->get("p").value(), std::nullopt);
    ASSERT_TRUE((*store)->set("p", "1"));
    ASSERT_TRUE((*store)->set("p", "2"));
    ASSERT_TRUE((*store)->set("P", ""));
    EXPECT_EQ((*store)->get("p").value(), "2");
    EXPECT_EQ((*store)->get("P").value(), "");
  }
  auto again = open_cursor_store(root, backend);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("p").value(), "2");

  auto conn = sqlite::Connection::open((root / ".kelo" / "connectors.db").string());
  ASSERT_TRUE(conn);
  auto st = conn->prepare("SELECT count(*), max(updated_at) FROM connector_cursors");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->column_i64(0).value(), 2);
  std::string updated(st->column_text(1).value());
  // updated_at is an ISO-8601 UTC time: 'T' at index 10 and a +00:00 offset.
  EXPECT_TRUE(updated.ends_with("+00:00")) << updated;
  EXPECT_EQ(updated[10], 'T');
  auto schema = conn->prepare("SELECT sql FROM sqlite_master WHERE name = 'connector_cursors'");
  ASSERT_TRUE(schema && schema->step().value());
  EXPECT_NE(std::string(schema->column_text(0).value()).find("cursor TEXT NOT NULL"), std::string::npos);
}

// Connections of one process meet SQLite's locks as other processes' do: many first opens of a new
// file at once all succeed, and the stores they give work.
TEST(CursorStore, FirstOpensAtOnce) {
  // In each of three rounds, 16 threads released together by the latch open the same new store.
  // Each writes and reads back its own key. Each thread writes only its own slot in errors, and
  // all 16 must stay empty.
  constexpr int kOpens = 16;
  for (int round = 0; round < 3; ++round) {
    auto root = testing::fresh_dir("curx");
    events::StoreBackend backend{events::StoreBackend::Sqlite{root / ".kelo" / "events.db"}};
    std::latch go(kOpens);
    std::vector<std::string> errors(kOpens);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpens; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        auto store = open_cursor_store(root, backend);
        if (!store) {
          errors[i] = store.error().text();
          return;
        }
        const std::string name = "poller-" + std::to_string(i);
        if (auto r = (*store)->set(name, std::to_string(i)); !r) errors[i] = r.error().text();
        else if ((*store)->get(name).value_or(std::nullopt) != std::to_string(i)) errors[i] = "read back wrong";
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors, std::vector<std::string>(kOpens)) << "round " << round;
  }
}

// A Postgres backend is refused before .kelo is created. A file sitting where the .kelo directory
// should be gives an Io error. A 4096-byte non-database file gives a Connection error.
TEST(CursorStore, OpenFailures) {
  auto root = testing::fresh_dir("curf");
  events::StoreBackend sqlite{events::StoreBackend::Sqlite{root / ".kelo" / "events.db"}};
  auto pg = open_cursor_store(root, events::StoreBackend{events::StoreBackend::Postgres{"postgres://u:pw@h/db"}});
  ASSERT_FALSE(pg);
  EXPECT_EQ(pg.error().text(),
            "cursor store connection: Postgres cursor store not compiled in \xE2\x80\x94 this build supports SQLite "
            "stores only");
  EXPECT_FALSE(std::filesystem::exists(root / ".kelo"));

  testing::write_file(root / ".kelo", "not a directory");
  auto file = open_cursor_store(root, sqlite);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), CursorStoreError::Kind::Io);
  EXPECT_TRUE(file.error().text().starts_with("cursor I/O: ")) << file.error().text();

  auto root2 = testing::fresh_dir("curg");
  std::filesystem::create_directories(root2 / ".kelo");
  testing::write_file(root2 / ".kelo" / "connectors.db", std::string(4096, 'x'));
  auto garbage = open_cursor_store(root2, sqlite);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), CursorStoreError::Kind::Connection);
  EXPECT_TRUE(garbage.error().text().starts_with("cursor store connection: ")) << garbage.error().text();
}

}  // namespace
}  // namespace kelo::connectors
