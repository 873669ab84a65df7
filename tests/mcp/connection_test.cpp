// McpConnection against real child processes: the Python fixture server (standard library only).
#include "fixtures/python_interpreter.hpp"
#include "mcp/connection.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/task/task.hpp"

namespace kelo::mcp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

using kelo::testing::python;

bool process_gone(int pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

// A scratch directory per test with the fixture's log and pid files.
struct McpConnectionTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kelo-mcp-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  McpServerSpec spec(std::vector<std::string> extra = {}) const {
    McpServerSpec s;
    s.name = "fixture";
    s.command = {python(), std::string(KELO_MCP_FIXTURES) + "/server.py", "--log", (dir / "log").string(),
                 "--pid-file", (dir / "pid").string()};
    s.command.insert(s.command.end(), extra.begin(), extra.end());
    return s;
  }
  std::vector<std::string> log() const { return lines_of(read_file(dir / "log")); }
  int pid_from_file() const {
    std::string s = read_file(dir / "pid");
    return s.empty() ? 0 : std::stoi(s);
  }
  // The live processes whose command line names this test's pid file: finds a fixture that was
  // stopped before it could write that file as well as one that wrote it.
  std::vector<int> fixture_processes() const {
    std::vector<int> found;
    const std::string mark = (dir / "pid").string();
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_file(it->path() / "cmdline").find(mark) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
  }
  std::shared_ptr<McpConnection> connect(std::vector<std::string> extra = {}, McpConnection::Duration call = 10s) {
    auto c = McpConnection::connect(spec(std::move(extra)), 10s, call);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }
};

std::string text_of(const McpCallResult& r) {
  const json::Value* t = r.content.empty() ? nullptr : r.content[0].find("text");
  return t && t->is_string() ? *t->as_string() : "";
}

TEST_F(McpConnectionTest, HandshakeAndRequestBytes) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto tools = c->list_tools();
  ASSERT_TRUE(tools) << tools.error().text();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "echo");
  json::Value args = json::Value::object();
  args.set("b", 1);
  args.set("a", 2);
  auto r = c->call_tool("echo", args);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(text_of(*r), R"({"a":2,"b":1})");
  EXPECT_FALSE(r->is_error);
  std::vector<std::string> want = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"kelo-core","version":"0.7.3"},"protocolVersion":"2024-11-05"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"a":2,"b":1},"name":"echo"}})",
  };
  EXPECT_EQ(log(), want);
}

TEST_F(McpConnectionTest, AnyInitializeResultIsAccepted) {
  for (const char* result : {"null", R"({"protocolVersion":"1999-01-01"})", "[1,2]"}) {
    auto c = connect({"--init-result", result});
    ASSERT_TRUE(c) << result;
    ASSERT_TRUE(c->list_tools()) << result;
    EXPECT_EQ(log().back(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    fs::remove(dir / "log");
  }
}

TEST_F(McpConnectionTest, ServerEnvironmentIsBuiltFromScratch) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  struct Case {
    std::map<std::string, std::string> configured;
    const char* process_path;
    process::Env want;
  };
  const Case cases[] = {
      {{{"A", "1"}}, "/usr/bin:/bin", {{"A", "1"}, {"PATH", "/usr/bin:/bin"}}},
      {{{"A", "1"}, {"PATH", "/opt/bin"}}, "/usr/bin", {{"A", "1"}, {"PATH", "/opt/bin"}}},
      {{{"Path", "/x"}}, "/usr/bin", {{"Path", "/x"}, {"PATH", "/usr/bin"}}},
      {{{"A", "1"}}, nullptr, {{"A", "1"}}},
      {{{"A", "1"}}, "/usr/\xff", {{"A", "1"}}},
      {{}, "", {{"PATH", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(server_environment(c.configured, c.process_path), c.want);

  // What a real server sees: the configured variables and PATH, nothing of this process.
  ::setenv("KELO_MCP_TEST_SECRET", "leak", 1);
  auto s = spec();
  s.env = {{"A", "1"}, {"B", "two words"}};
  auto conn = McpConnection::connect(s, 10s, 10s);
  ::unsetenv("KELO_MCP_TEST_SECRET");
  ASSERT_TRUE(conn) << conn.error().text();
  auto r = (*conn)->call_tool("env", json::Value::object());
  ASSERT_TRUE(r) << r.error().text();
  auto env = json::parse(text_of(*r));
  ASSERT_TRUE(env);
  json::Value want = json::Value::object();
  want.set("A", "1");
  want.set("B", "two words");
  want.set("PATH", path);
  EXPECT_EQ(json::to_compact(*env), json::to_compact(want));
}

TEST_F(McpConnectionTest, WorkingDirectory) {
  McpServerSpec s;
  // The script takes the "initialize" line before it exits, so the request is written whole and
  // the failure is always the closed line (an exit before the write would be a broken pipe).
  s.command = {python(), "-c", "import os, sys; open('cwd', 'w').write(os.getcwd()); sys.stdin.readline()"};
  s.cwd = dir.string();
  // A time-out the script never meets: it ends as soon as it has read the line.
  auto c = McpConnection::connect(s, 120s, 2s);
  ASSERT_FALSE(c);  // the script exits without a handshake
  EXPECT_EQ(c.error().text(), "transport: transport closed");
  EXPECT_EQ(read_file(dir / "cwd"), fs::canonical(dir).string());
}

TEST_F(McpConnectionTest, ConnectFailures) {
  struct Case {
    std::vector<std::string> extra;
    McpConnection::Duration init_timeout;
    const char* text;
  };
  const Case cases[] = {
      {{"--init-error"}, 10s, "transport: rpc error -32602: bad init"},
      {{"--silent"}, 300ms, "transport: request timed out"},
      {{"--bad-stdout", "--init-error", "--stderr-bytes"}, 10s, "transport: rpc error -32602: bad init"},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "pid");
    auto conn = McpConnection::connect(spec(c.extra), c.init_timeout, 10s);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.text);
    // A slow start may see the time-out fire before the fixture wrote its pid; either way nothing
    // of it is left, not even a child that was never reaped.
    if (int pid = pid_from_file(); pid > 0) {
      EXPECT_TRUE(process_gone(pid)) << "server " << pid << " outlived a failed connect: " << c.text;
    }
    EXPECT_EQ(fixture_processes(), std::vector<int>{}) << "a server outlived a failed connect: " << c.text;
  }
  // A server that exits during the handshake.
  auto s = spec();
  s.command = {python(), "-c", "import sys; sys.stdin.readline()"};
  auto conn = McpConnection::connect(s, 10s, 10s);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "transport: transport closed");
}

TEST_F(McpConnectionTest, StartFailures) {
  auto s = spec();
  s.command.clear();
  auto empty = McpConnection::connect(s, 1s, 1s);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), McpError::Kind::ConfigInvalid);
  EXPECT_EQ(empty.error().text(), "server config invalid: empty command");

  s.command = {"/nonexistent/kelo-mcp-server"};
  auto missing = McpConnection::connect(s, 1s, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "spawn failed: No such file or directory (os error 2)");

  s = spec();
  s.cwd = (dir / "no-such-dir").string();
  auto bad_cwd = McpConnection::connect(s, 1s, 1s);
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().text(), "spawn failed: No such file or directory (os error 2)");
}

TEST_F(McpConnectionTest, ChattyStderrNeverBlocksTheServer) {
  // Far more than a pipe holds, some of it not UTF-8.
  auto c = connect({"--stderr-lines", "3000", "--stderr-bytes"});
  ASSERT_TRUE(c);
  auto r = c->call_tool("echo", json::Value("still alive"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(text_of(*r), R"("still alive")");
}

TEST_F(McpConnectionTest, ContinuationCursorIsIgnored) {
  auto c = connect({"--tools", R"({"tools":[{"name":"p1"}],"nextCursor":"page2"})"});
  ASSERT_TRUE(c);
  auto tools = c->list_tools();
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "p1");
  EXPECT_EQ(log().size(), 3u);  // initialize, initialized, one tools/list
}

TEST_F(McpConnectionTest, MalformedResponsesAndToolErrors) {
  auto c = connect({"--tools", R"({"tools":null})", "--call-raw", R"({"content":[{"type":"text","text":"a"}],"isError":true})"});
  ASSERT_TRUE(c);
  auto tools = c->list_tools();
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().text(), "malformed server response: invalid type: null, expected a sequence");
  auto r = c->call_tool("anything", json::Value::object());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(text_of(*r), "a");
  // An unknown method is the server's own JSON-RPC error, passed up inside Transport.
  auto c2 = connect({"--call-raw", "{\"isError\":null}"});
  ASSERT_TRUE(c2);
  auto bad = c2->call_tool("x", json::Value::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "malformed server response: invalid type: null, expected a boolean");
}

TEST_F(McpConnectionTest, ServerThatDiesAfterTheHandshake) {
  // initialize, then one answered call, then the server exits.
  auto c = connect({"--exit-after", "2"}, 500ms);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->call_tool("echo", json::Value(1)));
  auto after = c->call_tool("echo", json::Value(2));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), McpError::Kind::Transport);
  // Closed while waiting, or the write already failed.
  std::string t = after.error().text();
  EXPECT_TRUE(t == "transport: transport closed" || t == "transport: io error: Broken pipe (os error 32)") << t;
  // Once the process is gone, every later request fails at once with the broken pipe (while it
  // is still exiting, a request can be written and then wait out its limit).
  for (int i = 0; i < 20 && c->call_tool("echo", json::Value(3)).error().text() != "transport: io error: Broken pipe (os error 32)"; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c->call_tool("echo", json::Value(3)).error().text(), "transport: io error: Broken pipe (os error 32)");
}

TEST_F(McpConnectionTest, BadStdoutClosesTheTransport) {
  auto c = connect({"--bad-stdout"});
  ASSERT_TRUE(c);
  auto r = c->list_tools();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transport: transport closed");
}

TEST_F(McpConnectionTest, CallTimeout) {
  auto c = connect({}, 200ms);
  ASSERT_TRUE(c);
  json::Value args = json::Value::object();
  args.set("secs", 2);
  auto r = c->call_tool("slow", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transport: request timed out");
  // The server is told, as for a cancel; it reads the notice once its slow call is done.
  const std::string notice =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"the call timed out","requestId":2}})";
  std::vector<std::string> lines;
  for (int i = 0; i < 2000 && lines.size() < 4; ++i) {
    lines = log();
    if (lines.size() < 4) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], notice);
  EXPECT_GT(c->pid(), 0);
}

// A cancelled call ends at once; the server is told which request was given up and why, its late
// answer is dropped, and the connection serves the next call.
TEST_F(McpConnectionTest, CancelledCallIsAnnouncedAndItsLateAnswerDropped) {
  auto c = connect({}, 60s);
  ASSERT_TRUE(c);
  json::Value args = json::Value::object();
  args.set("secs", 4);
  task::CancelToken cancel;
  // Cancelled once the server has the call (its log holds every line it read).
  std::thread canceller([&] {
    for (int i = 0; i < 6000; ++i) {
      auto lines = log();
      if (!lines.empty() && lines.back().find(R"("method":"tools/call")") != std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = c->call_tool("slow", args, cancel);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transport: request cancelled");
  EXPECT_LT(took, 3s) << "the call waited for the answer";

  // The server answers the slow call first (the fixture handles one line at a time), then this one.
  json::Value next = json::Value::object();
  next.set("n", 7);
  auto r2 = c->call_tool("echo", next);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(text_of(*r2), R"({"n":7})");
  const std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"the run was cancelled","requestId":2}})");
  EXPECT_NE(lines[2].find(R"("id":2,"method":"tools/call")"), std::string::npos) << lines[2];

  // A token cancelled before the call: nothing is sent.
  const std::size_t before = log().size();
  auto r3 = c->call_tool("echo", next, cancel);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().text(), "transport: request cancelled");
  EXPECT_EQ(log().size(), before);
}

// A handshake cut by its token ends at once, and the server goes with it.
TEST_F(McpConnectionTest, CancelledHandshakeEndsAtOnce) {
  task::CancelToken cancel;
  std::thread canceller([&] {
    for (int i = 0; i < 6000 && log().empty(); ++i) std::this_thread::sleep_for(5ms);
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto c = McpConnection::connect(spec({"--silent"}), 60s, 60s, cancel);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "transport: request cancelled");
  EXPECT_LT(took, 30s);
  // The protocol does not let a client cancel its "initialize": only that line was sent.
  EXPECT_EQ(log().size(), 1u);
  EXPECT_EQ(fixture_processes(), std::vector<int>{});
}

TEST_F(McpConnectionTest, ConcurrentCallsOnOneConnection) {
  auto c = connect();
  ASSERT_TRUE(c);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [c, i] {
      auto r = c->call_tool("echo", json::Value(i));
      return r ? text_of(*r) : r.error().text();
    }));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(calls[i].get(), std::to_string(i));
}

TEST_F(McpConnectionTest, ShutdownWaitsForGraceThenKills) {
  // A server that keeps running: killed right after the grace period.
  auto c = connect({"--ignore-term"});
  ASSERT_TRUE(c);
  int pid = c->pid();
  ASSERT_GT(pid, 0);
  auto t0 = std::chrono::steady_clock::now();
  c->shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(c->pid(), 0);
  // A second shutdown returns at once; requests now fail as the transport reports it.
  t0 = std::chrono::steady_clock::now();
  c->shutdown(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto r = c->list_tools();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), McpError::Kind::Transport);

  // A server that exits by itself within the grace period is not waited for beyond its exit.
  auto quick = connect({"--exit-after", "2"});
  ASSERT_TRUE(quick);
  (void)quick->list_tools();
  t0 = std::chrono::steady_clock::now();
  quick->shutdown(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(McpConnectionTest, NoChildOutlivesItsConnection) {
  int pid = 0;
  {
    auto c = connect({"--ignore-term", "--ignore-eof"});
    ASSERT_TRUE(c);
    pid = c->pid();
    ASSERT_TRUE(c->list_tools());
  }
  EXPECT_TRUE(process_gone(pid));
}

// The server leads a process group of its own (a terminal's Ctrl+C goes to kelo's group only), and
// what it started dies with the connection: a launcher shell's background job here.
TEST_F(McpConnectionTest, ServerGroupDiesWithTheConnection) {
  auto launched = [&] {
    McpServerSpec s = spec();
    std::string words;
    for (const auto& w : s.command) words += " '" + w + "'";
    s.command = {"/bin/sh", "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + (dir / "job").string() +
                                      "'; exec" + words};
    return s;
  };
  for (bool orderly : {false, true}) {
    SCOPED_TRACE(orderly ? "shutdown" : "drop");
    fs::remove(dir / "job");
    auto c = McpConnection::connect(launched(), 10s, 10s);
    ASSERT_TRUE(c) << c.error().text();
    int server = (*c)->pid();
    int job = std::stoi(read_file(dir / "job"));
    EXPECT_EQ(::getpgid(server), server);
    EXPECT_EQ(::getpgid(job), server);
    EXPECT_NE(::getpgid(server), ::getpgrp());
    if (orderly) (*c)->shutdown(100ms);
    c->reset();
    // Gone, or a zombie waiting for its new parent (an orphan is reaped by whoever adopts it).
    auto dead = [](int pid) {
      std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      auto close = stat.rfind(')');
      return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
    };
    for (int i = 0; i < 500 && !dead(job); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(dead(job));
    EXPECT_TRUE(process_gone(server));
  }
}

}  // namespace
}  // namespace kelo::mcp
