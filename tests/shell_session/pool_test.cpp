#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/shell/shell_pool.hpp"

using namespace kelo::runtime;
using namespace std::chrono_literals;

namespace {

// Collects what the pool publishes, as "Started key" / "Closed key reason" lines.
struct Recorder {
  std::mutex m;
  std::vector<std::string> events;
  std::vector<uint32_t> pids;
  ShellPoolPublisher publisher() {
    return [this](const ShellPoolEvent& e) {
      std::lock_guard<std::mutex> g(m);
      if (auto* s = std::get_if<ShellSessionStartedInfo>(&e)) {
        events.push_back("Started " + s->stream_id + " " + s->shell_path);
        pids.push_back(s->pid);
      } else {
        auto& c = std::get<ShellSessionClosedInfo>(e);
        events.push_back("Closed " + c.stream_id + " " + c.reason);
      }
    };
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(events, {});
  }
};

bool process_gone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

ShellPoolSettings fast(std::string shell = "/bin/bash") {
  ShellPoolSettings s;
  s.shell_path = std::move(shell);
  s.drain_grace = 2s;
  return s;
}

}  // namespace

TEST(Pool, SessionsPerKeyKeepStateAndReportStarts) {
  Recorder rec;
  auto pool = ShellSessionPool::create(fast(), rec.publisher());
  auto r = pool->run(10s, "run-a", "cd /tmp", "/");
  ASSERT_TRUE(r) << r.error().message();
  r = pool->run(10s, "run-a", "pwd", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "/tmp");
  r = pool->run(10s, "run-b", "pwd", "/usr");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "/usr");
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"Started run-a /bin/bash", "Started run-b /bin/bash"}));
  ASSERT_EQ(rec.pids.size(), 2u);
  EXPECT_EQ(static_cast<pid_t>(rec.pids[0]), *pool->parked_pid("run-a"));
  EXPECT_EQ(pool->parked_count(), 2u);

  // A command that ends the shell: Died, no close event, and the next command starts afresh.
  r = pool->run(10s, "run-a", "exit 3", "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ShellError::Kind::Died);
  EXPECT_EQ(pool->parked_count(), 1u);
  r = pool->run(10s, "run-a", "pwd", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "/");
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"Started run-a /bin/bash"}));

  // A parked shell killed from outside is replaced on the next command.
  pid_t pid = *pool->parked_pid("run-b");
  ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(20ms);
  r = pool->run(10s, "run-b", "echo again", "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "again");
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"Started run-b /bin/bash"}));
}

TEST(Pool, TimeoutEndsChildrenAndKeepsGatheredOutput) {
  for (std::string shell : {"/bin/bash", "/bin/sh"}) {
    SCOPED_TRACE(shell);
    auto pool = ShellSessionPool::create(fast(shell));
    auto start = std::chrono::steady_clock::now();
    auto r = pool->run(300ms, "k", "echo before; sleep 100", "/");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "before");
    EXPECT_EQ(r->exit_code, 124);
    EXPECT_TRUE(r->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The shell survived and serves the next command.
    r = pool->run(10s, "k", "echo next", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "next");
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(Pool, BuiltinLoopTimesOutAndTheShellIsReplaced) {
  Recorder rec;
  auto settings = fast("/bin/sh");
  settings.drain_grace = 200ms;
  auto pool = ShellSessionPool::create(settings, rec.publisher());
  ASSERT_TRUE(pool->run(10s, "k", "true", "/"));
  pid_t pid = *pool->parked_pid("k");
  auto r = pool->run(200ms, "k", "while :; do :; done", "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command timed out after 200ms");
  EXPECT_EQ(pool->parked_count(), 0u);
  EXPECT_TRUE(process_gone(pid));
  ASSERT_TRUE(pool->run(10s, "k", "true", "/"));
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"Started k /bin/sh", "Started k /bin/sh"}));
}

TEST(Pool, ZeroTimeoutStillFinishesUnderTheDrain) {
  auto pool = ShellSessionPool::create(fast("/bin/sh"));
  auto r = pool->run(0s, "k", "sleep 0.1; echo done", "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "done");
  EXPECT_EQ(r->exit_code, 124);
  EXPECT_TRUE(r->timed_out);
}

TEST(Pool, EvictionAtMaxSessions) {
  struct Case {
    uint64_t max;
    std::vector<std::string> keys;
    std::vector<std::string> events;
    std::size_t parked;
  };
  const std::vector<Case> cases = {
      {2,
       {"a", "b", "a", "c"},
       {"Started a /bin/sh", "Started b /bin/sh", "Closed b lru_evict", "Started c /bin/sh"},
       2},
      {0, {"a", "b", "b"}, {"Started a /bin/sh", "Closed a lru_evict", "Started b /bin/sh"}, 1},
      {3, {"a", "b", "c", "a", "b"}, {"Started a /bin/sh", "Started b /bin/sh", "Started c /bin/sh"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    Recorder rec;
    auto s = fast("/bin/sh");
    s.max_sessions = c.max;
    auto pool = ShellSessionPool::create(s, rec.publisher());
    std::vector<pid_t> pids;
    for (const auto& k : c.keys) {
      ASSERT_TRUE(pool->run(10s, k, "true", "/"));
      if (auto p = pool->parked_pid(k)) pids.push_back(*p);
    }
    EXPECT_EQ(rec.take(), c.events);
    EXPECT_EQ(pool->parked_count(), c.parked);
  }
}

TEST(Pool, IdleReapingAndClose) {
  Recorder rec;
  auto s = fast("/bin/sh");
  s.idle_timeout_seconds = 1;
  auto pool = ShellSessionPool::create(s, rec.publisher());
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool->run(10s, "old", "true", "/"));
  ASSERT_TRUE(pool->run(10s, "new", "true", "/"));
  pid_t old_pid = *pool->parked_pid("old");
  rec.take();
  // Idle for at most the limit: kept.
  pool->reap_idle(before + 1s);
  EXPECT_EQ(pool->parked_count(), 2u);
  pool->reap_idle(std::chrono::steady_clock::now() + 1500ms);
  EXPECT_EQ(pool->parked_count(), 0u);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"Closed new idle", "Closed old idle"}));
  EXPECT_TRUE(process_gone(old_pid));

  ASSERT_TRUE(pool->run(10s, "run", "true", "/"));
  pid_t pid = *pool->parked_pid("run");
  rec.take();
  pool->close("run", "workflow_end");
  pool->close("run", "workflow_end");
  pool->close("never-seen", "workflow_end");
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"Closed run workflow_end"}));
  EXPECT_TRUE(process_gone(pid));
}

TEST(Pool, ReaperThreadSweepsAndStopsWithThePool) {
  Recorder rec;
  auto s = fast("/bin/sh");
  s.idle_timeout_seconds = 0;
  s.reap_interval = 20ms;
  auto pool = ShellSessionPool::create(s, rec.publisher());
  pool->start_reaper();
  pool->start_reaper();
  ASSERT_TRUE(pool->run(10s, "k", "true", "/"));
  // The close is published right after the session leaves the map.
  auto closed = [&] {
    std::lock_guard<std::mutex> g(rec.m);
    return rec.events.size() == 2;
  };
  for (int i = 0; i < 500 && !closed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool->parked_count(), 0u);
  auto start = std::chrono::steady_clock::now();
  pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto events = rec.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "Closed k idle");
}

TEST(Pool, SpawnFailureAndPoolWithoutPublisher) {
  auto s = fast("/nonexistent/bash");
  auto pool = ShellSessionPool::create(s);
  auto r = pool->run(10s, "k", "true", "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to spawn shell: No such file or directory (os error 2)");
  EXPECT_EQ(pool->parked_count(), 0u);
  // A missing pkill is ignored: the drain decides.
  auto p = fast("/bin/sh");
  p.pkill_path = "/nonexistent/pkill";
  p.drain_grace = 100ms;
  auto pool2 = ShellSessionPool::create(p);
  r = pool2->run(100ms, "k", "sleep 30", "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ShellError::Kind::Timeout);
}

TEST(Pool, InteractiveBash) {
  auto s = fast("/bin/bash");
  s.interactive = true;
  auto pool = ShellSessionPool::create(s);
  auto r = pool->run(10s, "k", "echo hi; X=1", "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "hi");
  r = pool->run(10s, "k", "echo $X", "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "1");
}

TEST(Pool, ConcurrentCommandsOnOneKey) {
  Recorder rec;
  auto pool = ShellSessionPool::create(fast("/bin/sh"), rec.publisher());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (pool->run(10s, "same", "sleep 0.1; echo x", "/")) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(pool->parked_count(), 1u);
}
