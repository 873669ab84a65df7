/*
 * Builds a one-slot shell session pool that reports each session's start and close on an event bus
 * backed by a SQLite store, then checks both the live subscription and the stored streams. A
 * second run in the full pool evicts the first, so each run should show a start followed by a
 * close, and the eviction and the explicit close give different reasons. It also checks that no
 * publisher is made from a null bus.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "events/store/sqlite_store.hpp"
#include "runtime/shell/bus/bus_publisher.hpp"

using namespace kelo;
using namespace std::chrono_literals;

TEST(ShellPoolBus, StartsAndClosesAreStoredAndDelivered) {
  // The pid keeps concurrent test processes from sharing one database directory.
  auto dir = std::filesystem::temp_directory_path() / ("kelo-shell-bus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = events::SqliteEventStore::open(dir / "events.db");
  ASSERT_TRUE(store);
  auto bus = std::make_shared<events::EventBus>(std::make_shared<events::SqliteEventStore>(std::move(*store)));
  // Subscribing before the pool exists means none of its events are missed.
  auto sub = bus->subscribe();

  runtime::ShellPoolSettings s;
  s.shell_path = "/bin/sh";
  // One slot forces the second run to evict the first.
  s.max_sessions = 1;
  auto pool = runtime::ShellSessionPool::create(s, runtime::shell_pool_bus_publisher(bus));
  ASSERT_TRUE(pool->run(10s, "run-1", "true", "/"));
  ASSERT_TRUE(pool->run(10s, "run-2", "true", "/"));  // evicts run-1
  pool->close("run-2", "workflow_end");

  struct Want {
    std::string stream;
    std::string tag;
  };
  // Expected delivery order: run-1's close arrives before run-2's start, since the eviction comes
  // before the new session.
  const std::vector<Want> want = {{"run-1", "shell_session_started"},
                                  {"run-1", "shell_session_closed"},
                                  {"run-2", "shell_session_started"},
                                  {"run-2", "shell_session_closed"}};
  for (const auto& w : want) {
    auto e = sub.recv_for(10s);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->stream_id, w.stream);
    EXPECT_EQ((*e)->source, "shell_pool");
    EXPECT_EQ((*e)->kind.kind_tag(), w.tag);
    // Only start events carry the shell path and pid; the closes are checked from the store below.
    if (auto* started = (*e)->kind.get_if<events::ShellSessionStarted>()) {
      EXPECT_EQ(started->stream_id, w.stream);
      EXPECT_EQ(started->shell_path, "/bin/sh");
      EXPECT_GT(started->pid, 0u);
    }
  }
  // Reading each stream from offset 0 gives its whole history, in which index 1 is the close.
  auto first_close = bus->store()->read_stream("run-1", 0);
  ASSERT_TRUE(first_close);
  ASSERT_EQ(first_close->size(), 2u);
  auto* closed = (*first_close)[1].kind.get_if<events::ShellSessionClosed>();
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->reason, "lru_evict");
  auto second = bus->store()->read_stream("run-2", 0);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[1].kind.get_if<events::ShellSessionClosed>()->reason, "workflow_end");
  // With no bus there is no publisher.
  EXPECT_FALSE(runtime::shell_pool_bus_publisher(nullptr));
  std::filesystem::remove_all(dir);
}
