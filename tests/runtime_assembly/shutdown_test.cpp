/*
 * Tests how a built runtime stops what it started. Plugin tasks are pushed onto plugin_handles,
 * each holding a cancel token; shutdown() cancels them, joins those that finish, gives up on one
 * that ignores cancellation and empties the handle list. Dropping the runtime also stops its
 * plugins. shutdown_mcp() ends MCP server processes, including one that was restarted and one
 * started with flags to ignore end of input and termination, and logs a "shutdown" disconnect for
 * each server.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/process/process.hpp"
#include "project_dir.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::assembly {
namespace {

using testing::kLlm;
using testing::python;
using testing::ProjectDir;

// The handle keeps the token the task was given, so cancelling it through the handle wakes the
// body's wait.
PluginHandle plugin(std::string name, std::function<void(const task::CancelToken&)> body) {
  task::CancelToken token;
  auto t = task::Task::spawn([body = std::move(body), token] { body(token); });
  EXPECT_TRUE(t);
  return PluginHandle{std::move(name), token, std::move(*t)};
}

TEST(Shutdown, PluginsAreCancelledJoinedOrLeftRunning) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n" + kLlm);
  auto rt = dir.builder().build({});
  ASSERT_TRUE(rt) << rt.error();

  // Shared with the stubborn task, which outlives the shutdown.
  struct State {
    std::atomic<bool> cooperative_done{false};
    std::atomic<bool> stubborn_saw_cancel{false};
    std::atomic<bool> stubborn_done{false};
    task::CancelToken release;
  };
  auto st = std::make_shared<State>();
  (*rt)->plugin_handles->push(plugin("cooperative", [st](const task::CancelToken& t) {
    // wait_for returns as soon as the token is cancelled, and the 30 seconds only bound the wait.
    t.wait_for(std::chrono::seconds(30));
    st->cooperative_done = true;
  }));
  (*rt)->plugin_handles->push(plugin("stubborn", [st](const task::CancelToken& t) {
    t.wait_for(std::chrono::seconds(30));
    st->stubborn_saw_cancel = t.cancelled();
    st->release.wait_for(std::chrono::seconds(30));  // ignores the cancellation
    st->stubborn_done = true;
  }));
  (*rt)->plugin_handles->push(plugin("panics", [](const task::CancelToken& t) {
    t.wait_for(std::chrono::seconds(30));
    // Throwing after the cancellation checks that shutdown copes with a plugin that ends with an
    // exception.
    throw std::runtime_error("boom");
  }));

  (*rt)->shutdown();
  // The cooperative task is done by the time shutdown returns, so it was joined.
  EXPECT_TRUE(st->cooperative_done);
  EXPECT_TRUE(st->stubborn_saw_cancel);
  EXPECT_FALSE(st->stubborn_done);  // given up after its 5 seconds, still running
  EXPECT_TRUE((*rt)->plugin_handles->handles.empty());
  (*rt)->shutdown();  // a second call finds nothing
  st->release.cancel();
  // This polls for up to 500 × 10 ms = 5 s for the stubborn task to end once it is released.
  for (int i = 0; i < 500 && !st->stubborn_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(st->stubborn_done);
}

TEST(Shutdown, DroppingARuntimeStopsItsPlugins) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n" + kLlm);
  auto rt = dir.builder().build({});
  ASSERT_TRUE(rt) << rt.error();
  auto done = std::make_shared<std::atomic<bool>>(false);
  (*rt)->plugin_handles->push(plugin("input", [done](const task::CancelToken& t) {
    t.wait_for(std::chrono::seconds(60));
    *done = t.cancelled();
  }));
  // Assigning an error destroys the held runtime. done is read right afterwards, so destruction
  // must have cancelled and joined the plugin.
  rt = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(*done);
}

TEST(Shutdown, StopsRestartedAndStubbornServers) {
  ProjectDir dir;
  const std::string fixture = std::string(KELO_MCP_FIXTURES) + "/server.py";
  // crashy may be restarted twice with no backoff and exits after three requests; stubborn gets
  // --ignore-eof and --ignore-term and must still be gone after shutdown_mcp.
  dir.write("project.yml", "name: p\n" + kLlm + "mcp_servers:\n" +
                               "  - {name: crashy, allow: [echo], restart: {max_restarts: 2, backoff_secs: [0]}, "
                               "command: [\"" + python() + "\", \"" + fixture + "\", '--exit-after', '3']}\n" +
                               "  - {name: stubborn, command: [\"" + python() + "\", \"" + fixture +
                               "\", '--ignore-eof', '--ignore-term']}\n");
  auto rt = dir.builder().build_async();
  ASSERT_TRUE(rt) << rt.error();
  auto crashy = (*rt)->mcp_registry->find("crashy");
  ASSERT_TRUE(crashy);
  // The first pid is kept so that the restart can be seen as a new process.
  const int first = crashy->connection()->pid();
  // The first server exits after answering its third request (initialize, tools/list, one call);
  // the next call restarts it.
  EXPECT_TRUE((*rt)->mcp_registry->call_tool("crashy", "echo", json::Value::object()));
  EXPECT_TRUE((*rt)->mcp_registry->call_tool("crashy", "echo", json::Value::object()));
  const int restarted = crashy->connection()->pid();
  ASSERT_GT(restarted, 0);
  EXPECT_NE(restarted, first);
  EXPECT_TRUE(testing::process_alive(restarted));
  const int stubborn = (*rt)->mcp_registry->find("stubborn")->connection()->pid();

  (*rt)->shutdown();
  (*rt)->shutdown_mcp();
  EXPECT_FALSE(testing::process_alive(restarted));
  EXPECT_FALSE(testing::process_alive(stubborn));
  // child_pids also lists zombies, so an empty list means every server process, restarted ones
  // included, has been reaped.
  EXPECT_TRUE(testing::child_pids().empty());

  auto system = (*rt)->store->read_stream("system", 0);
  ASSERT_TRUE(system);
  std::multiset<std::string> shutdowns;
  for (const events::Event& e : *system) {
    // Only "shutdown" disconnects are collected; a multiset makes a second one for the same server
    // fail the comparison.
    if (auto* d = e.kind.get_if<events::McpServerDisconnected>(); d && d->reason == "shutdown") shutdowns.insert(d->server);
  }
  EXPECT_EQ(shutdowns, (std::multiset<std::string>{"crashy", "stubborn"}));
}

}  // namespace
}  // namespace kelo::assembly
