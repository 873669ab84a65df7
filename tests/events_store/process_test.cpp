#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "fixture.hpp"

namespace kelo::events {
namespace {

using testing::make_event;
using testing::open_store_at;
using testing::sql_rows;
using testing::TempDir;

using Rows = std::vector<std::vector<std::string>>;

// Appends `n` events to stream "s" through a store of its own; the exit status is the number of failures.
[[noreturn]] void append_in_child(const std::filesystem::path& db, int n) {
  int failures = 0;
  auto store = SqliteEventStore::open(db);
  if (!store) _exit(100);
  for (int i = 0; i < n; ++i) {
    Event e = Event::create("s", WorkflowCompleted{.success = true}, "child");
    if (!store->append(e)) ++failures;
  }
  _exit(failures > 99 ? 99 : failures);
}

TEST(StoreProcesses, TwoProcessesAppendingToOneStream) {
  TempDir dir;
  const auto db = dir / "events.db";
  { ASSERT_TRUE(open_store_at(db)); }  // the schema exists before either side starts
  constexpr int kEach = 60;
  // Fork before this process opens its appending connection, so no SQLite state crosses the fork.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) append_in_child(db, kEach);

  auto store = open_store_at(db);
  ASSERT_TRUE(store);
  int failures = 0;
  std::set<std::uint64_t> mine;
  for (int i = 0; i < kEach; ++i) {
    Event e = make_event("s", true, "parent");
    auto seq = store->append(e);
    if (!seq) {
      ++failures;
      continue;
    }
    mine.insert(*seq);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures, 0);

  EXPECT_EQ(sql_rows(db, "SELECT COUNT(*), COUNT(DISTINCT sequence), MIN(sequence), MAX(sequence),"
                         " SUM(source = 'child') FROM events WHERE stream_id = 's'"),
            (Rows{{"120", "120", "1", "120", "60"}}));
  EXPECT_EQ(*store->verify_chain("s"), (ChainCounts{120, 0}));
  // The sequences this process was given are the ones its rows hold.
  auto events = store->read_stream("s", 0);
  ASSERT_TRUE(events.has_value());
  std::set<std::uint64_t> parent_rows;
  for (const auto& e : *events) {
    if (e.source == "parent") parent_rows.insert(e.sequence);
  }
  EXPECT_EQ(parent_rows, mine);
}

// Runs a Python script on the log in another process; returns once it printed "locked".
FILE* start_lock_holder(const TempDir& dir, const std::filesystem::path& db, const std::string& script) {
  const std::string script_path = (dir / "hold.py").string();
  FILE* f = std::fopen(script_path.c_str(), "w");
  if (f == nullptr) return nullptr;
  std::fputs(script.c_str(), f);
  std::fclose(f);
  const std::string command = std::string(KELO_PYTHON) + " " + script_path + " " + db.string();
  FILE* holder = popen(command.c_str(), "r");
  if (holder == nullptr) return nullptr;
  char line[32] = {};
  if (std::fgets(line, sizeof line, holder) == nullptr || std::string(line) != "locked\n") {
    pclose(holder);
    return nullptr;
  }
  return holder;
}

TEST(StoreProcesses, WriteLockHeldBeyondBusyTimeoutIsACleanError) {
  TempDir dir;
  const auto db = dir / "events.db";
  auto store = open_store_at(db);
  ASSERT_TRUE(store);
  Event before = make_event("s");
  ASSERT_TRUE(store->append(before).has_value());

  // Another process takes the write lock and keeps it for longer than the 5 s busy timeout.
  FILE* holder = start_lock_holder(dir, db,
                                   "import sqlite3, sys, time\n"
                                   "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                   "c.execute('BEGIN IMMEDIATE')\n"
                                   "print('locked', flush=True)\n"
                                   "time.sleep(7)\n"
                                   "c.execute('ROLLBACK')\n");
  ASSERT_NE(holder, nullptr);

  Event event = make_event("s");
  event.sequence = 9;
  const auto start = std::chrono::steady_clock::now();
  auto result = store->append(event);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "connection error: database is locked");
  EXPECT_EQ(event.sequence, 9u);
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  // Readers are not blocked meanwhile.
  EXPECT_EQ(store->read_stream("s", 0)->size(), 1u);
  pclose(holder);

  // Once the lock is gone the store works again, nothing half-written in between.
  EXPECT_EQ(*store->append(event), 2u);
  EXPECT_EQ(*store->verify_chain("s"), (ChainCounts{2, 0}));
}

// Many writers passing the lock around keep it taken for longer than the busy time-out, committing
// all the while: an append waits for its turn instead of losing its event.
TEST(StoreProcesses, AnAppendWaitsOnWhileOtherWritersCommit) {
  TempDir dir;
  const auto db = dir / "events.db";
  auto store = open_store_at(db);
  ASSERT_TRUE(store);
  // The holder gives the lock up only between two of its transactions, for the microseconds until
  // its next BEGIN: SQLite's polling almost never finds it free.
  FILE* holder = start_lock_holder(dir, db,
                                   "import sqlite3, sys, time\n"
                                   "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                   "c.execute('CREATE TABLE scratch (n INTEGER)')\n"
                                   "c.execute('BEGIN IMMEDIATE')\n"
                                   "print('locked', flush=True)\n"
                                   "end = time.monotonic() + 7\n"
                                   "n = 0\n"
                                   "while time.monotonic() < end:\n"
                                   "    time.sleep(0.05)\n"
                                   "    c.execute('INSERT INTO scratch VALUES (?)', (n,))\n"
                                   "    n += 1\n"
                                   "    c.execute('COMMIT')\n"
                                   "    c.execute('BEGIN IMMEDIATE')\n"
                                   "c.execute('COMMIT')\n");
  ASSERT_NE(holder, nullptr);
  Event event = make_event("s");
  auto result = store->append(event);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, 1u);
  pclose(holder);
  EXPECT_EQ(*store->verify_chain("s"), (ChainCounts{1, 0}));
}

TEST(StoreProcesses, ChainSharedWithAnIndependentWriter) {
  TempDir dir;
  const auto db = dir / "events.db";
  auto store = open_store_at(db);
  ASSERT_TRUE(store);
  Event first = make_event("s");
  ASSERT_TRUE(store->append(first).has_value());

  // Python's sqlite3 and hashlib continue the chain the way the store builds it.
  const std::string script =
      "import hashlib, sqlite3, sys, uuid\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "for i in range(3):\n"
      "    c.execute('BEGIN IMMEDIATE')\n"
      "    seq, prev = c.execute(\"SELECT COALESCE(MAX(sequence), 0) + 1, COALESCE((SELECT hash FROM events\"\n"
      "        \" WHERE stream_id = 's' ORDER BY sequence DESC LIMIT 1), '') FROM events WHERE stream_id = 's'\").fetchone()\n"
      "    eid = str(uuid.uuid4())\n"
      "    data = ('{\"id\":\"%s\",\"stream_id\":\"s\",\"sequence\":0,\"timestamp\":\"2025-01-02T03:04:05.5Z\",'\n"
      "            '\"kind\":{\"type\":\"WorkflowCompleted\",\"data\":{\"success\":false}},'\n"
      "            '\"correlation_id\":null,\"causation_id\":null,\"source\":\"py\u00e9\"}') % eid\n"
      "    h = hashlib.sha256((eid + data + prev).encode()).hexdigest()\n"
      "    c.execute('INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source, prev_hash,'\n"
      "              ' hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',\n"
      "              (eid, 's', seq, '2025-01-02T03:04:05.500+00:00', 'workflow_completed', data, 'py', prev, h))\n"
      "    c.execute('COMMIT')\n";
  const std::string script_path = (dir / "append.py").string();
  {
    FILE* f = std::fopen(script_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  const std::string command = std::string(KELO_PYTHON) + " " + script_path + " " + db.string();
  ASSERT_EQ(std::system(command.c_str()), 0);

  Event last = make_event("s");
  ASSERT_EQ(*store->append(last), 5u);
  EXPECT_EQ(*store->verify_chain("s"), (ChainCounts{5, 0}));
  auto events = store->read_stream("s", 2);
  ASSERT_TRUE(events.has_value()) << events.error().to_string();
  ASSERT_EQ(events->size(), 4u);
  EXPECT_EQ((*events)[0].source, "py\u00e9");
  EXPECT_EQ((*events)[0].sequence, 2u);
  EXPECT_EQ((*events)[0].timestamp.nanos, 500000000u);
}

}  // namespace
}  // namespace kelo::events
