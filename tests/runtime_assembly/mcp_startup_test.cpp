/*
 * Integration tests for starting MCP servers during the runtime build. They check that config
 * entries are validated before any process is spawned, and that failed starts are retried within
 * each server's attempt budget. The waits between attempts go to a callback passed to build_async,
 * which records or rejects them instead of sleeping. Also checked are the tool catalog and
 * registry that result, the connect and disconnect events written to the "system" stream, the
 * user-facing cause of each failure, the reaping of child processes, and cancellation
 * mid-handshake. server, tools_json, count_of and system_events build fixture commands and read
 * back what the fixture and the store recorded.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "events/store/factory.hpp"
#include "platform/process/process.hpp"
#include "project_dir.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::assembly {
namespace {

using testing::kLlm;
using testing::ProjectDir;
using testing::python;

// A flow-style YAML command list running the fixture server with `opts`.
std::string server(const std::vector<std::string>& opts) {
  // Options are single-quoted in the YAML flow list, so JSON arguments with double quotes pass
  // through intact.
  std::string s = "[\"" + python() + "\", \"" + std::string(KELO_MCP_FIXTURES) + "/server.py\"";
  for (const std::string& o : opts) s += ", '" + o + "'";
  return s + "]";
}

// tools_json({"a", "b"}) gives {"tools": [{"name": "a", ...}, {"name": "b", ...}]}, with each tool
// carrying description "d" and an object input schema.
std::string tools_json(std::initializer_list<const char*> names) {
  std::string s = R"({"tools": [)";
  bool first = true;
  for (const char* n : names) {
    if (!first) s += ", ";
    first = false;
    s += std::string(R"({"name": ")") + n + R"(", "description": "d", "inputSchema": {"type": "object"}})";
  }
  return s + "]}";
}

// Counts occurrences of needle in the file, stepping one character past each match. A log that was
// never written reads as empty and gives 0.
int count_of(const std::filesystem::path& log, const std::string& needle) {
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// disconnected keeps log order and repeats, while connected is a set because the order among
// connects is not asserted. kinds keeps the interleaving of the two, as "C" or "D".
struct SystemEvents {
  std::vector<std::pair<std::string, std::string>> disconnected;  // in log order
  std::set<std::pair<std::string, uint64_t>> connected;
  std::vector<std::string> kinds;  // "C" / "D" in log order
};

// Asserts that every system event comes from "mcp" with no correlation id, and ignores event kinds
// other than connect and disconnect.
SystemEvents system_events(const Runtime& rt) {
  SystemEvents out;
  auto events = rt.store->read_stream("system", 0);
  EXPECT_TRUE(events);
  for (const events::Event& e : events.value_or(std::vector<events::Event>{})) {
    EXPECT_EQ(e.source, "mcp");
    EXPECT_FALSE(e.correlation_id);
    if (auto* d = e.kind.get_if<events::McpServerDisconnected>()) {
      out.disconnected.emplace_back(d->server, d->reason);
      out.kinds.push_back("D");
    } else if (auto* c = e.kind.get_if<events::McpServerConnected>()) {
      out.connected.emplace(c->server, c->tool_count);
      out.kinds.push_back("C");
    }
  }
  return out;
}

// Each case is an invalid mcp_servers list, and the first failing entry in list order supplies the
// error. In the fifth case, e is reported before z. In the last case, b's allow/deny clash wins
// over the later duplicate. The pid-file check shows that a valid entry listed before the bad one
// was never spawned.
TEST(McpStartup, EntriesAreCheckedBeforeAnyStart) {
  struct Case {
    std::string entries;
    std::string error;
  };
  const std::string ok = "  - {name: first, command: CMD}\n";
  const std::vector<Case> cases = {
      {"  - {name: a, command: [x], allow: [r], deny: [w]}\n", "mcp server 'a': 'allow' and 'deny' are mutually exclusive"},
      {ok + "  - {name: first, command: [x]}\n", "duplicate mcp_servers entry 'first'"},
      {"  - {name: 'a__b', command: [x]}\n", "mcp server name 'a__b': segment 'a__b' contains '__' (reserved separator)"},
      {"  - {name: '', command: [x]}\n", "mcp server name '': empty segment"},
      {ok + "  - {name: e, command: []}\n  - {name: z, command: [x], allow: [], deny: []}\n",
       "mcp server 'e': command is empty"},
      {"  - {name: b, command: [x], allow: [r], deny: [w]}\n  - {name: b, command: []}\n",
       "mcp server 'b': 'allow' and 'deny' are mutually exclusive"},
  };
  for (const Case& c : cases) {
    ProjectDir dir;
    std::string entries = c.entries;
    const std::string pid_file = (dir.root() / "first.pid").string();
    // Replaces the CMD placeholder with a real fixture command that would write the pid file if it
    // ran.
    if (auto at = entries.find("CMD"); at != std::string::npos) entries.replace(at, 3, server({"--pid-file", pid_file}));
    dir.write("project.yml", "name: p\n" + kLlm + "mcp_servers:\n" + entries);
    auto rt = dir.builder().build_async();
    ASSERT_FALSE(rt) << c.error;
    EXPECT_EQ(rt.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(pid_file)) << c.error;
  }
}

// Seven servers, each exercising one start-up path, followed by checks on retries, catalog,
// registry, events, causes, children and shutdown.
TEST(McpStartup, RetriesFiltersEventsAndShutdown) {
  ProjectDir dir;
  const auto log = [&](const char* n) { return (dir.root() / (std::string(n) + ".log")).string(); };
  std::string yml = "name: p\n" + kLlm + "mcp_servers:\n";
  // The fixture lists write and read, and allow keeps only read; the approval and no_resume flags
  // should then attach to mcp__fs__read.
  yml += "  - {name: fs, allow: [read], requires_approval: true, no_resume: [read], command: " +
         server({"--tools", tools_json({"write", "read"})}) + "}\n";
  yml += "  - {name: missing, command: ['/nonexistent/kelo-mcp-server']}\n";
  // max_restarts 0 gives one attempt and, as checked below, no restart plan.
  yml += "  - {name: plain, restart: {max_restarts: 0}, command: " + server({"--log", log("plain")}) + "}\n";
  // The fixture exits when asked for its tool list, so it is started twice (budget 2) with a 0 s
  // wait between.
  yml += "  - {name: listfail, restart: {max_restarts: 1, backoff_secs: [0]}, command: " +
         server({"--exit-on-list", "--log", log("listfail")}) + "}\n";
  yml += "  - {name: initerr, restart: {}, command: " + server({"--init-error", "--log", log("initerr")}) + "}\n";
  // The fixture never answers, so each attempt times out after 1 s. Budget 4 gives four attempts
  // with waits of 1, 5 and 30 s.
  yml += "  - {name: silent, init_timeout_secs: 1, restart: {max_restarts: 3, backoff_secs: [1, 5, 30]}, command: " +
         server({"--silent", "--log", log("silent")}) + "}\n";
  // deny keeps read and stat, and the relative cwd resolves under the project root, so sub is
  // created below before the build.
  yml += "  - {name: again, deny: [write], restart: {max_restarts: 2}, cwd: sub, command: " +
         server({"--tools", tools_json({"write", "read", "stat"})}) + "}\n";
  dir.write("project.yml", yml);
  std::filesystem::create_directories(dir.root() / "sub");

  std::vector<int64_t> sleeps;
  // The callback records each back-off instead of sleeping, so the test does not wait the 36 s the
  // config asks for.
  auto rt = dir.builder().build_async([&](std::chrono::seconds s) { sleeps.push_back(s.count()); });
  ASSERT_TRUE(rt) << rt.error();
  const Runtime& r = **rt;

  // missing: 1 attempt (a program that cannot be spawned is not tried again); listfail: 2
  // attempts, 0 s; silent: 4 attempts, 1/5/30 s.
  EXPECT_EQ(sleeps, (std::vector<int64_t>{0, 1, 5, 30}));
  // Each "initialize" line in a fixture log is one start attempt.
  EXPECT_EQ(count_of(log("plain"), "\"initialize\""), 1);
  EXPECT_EQ(count_of(log("listfail"), "\"initialize\""), 2);
  EXPECT_EQ(count_of(log("initerr"), "\"initialize\""), 1);
  EXPECT_EQ(count_of(log("silent"), "\"initialize\""), 4);

  // Catalog: fs keeps only read; plain contributes nothing; again keeps read and stat.
  std::set<std::string> ids;
  // Catalog ids take the form mcp__<server>__<tool>.
  for (const auto& [id, e] : r.catalog->mcp()) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"mcp__fs__read", "mcp__again__read", "mcp__again__stat"}));
  EXPECT_TRUE(r.catalog->requires_approval("mcp__fs__read"));
  EXPECT_TRUE(r.catalog->no_resume("mcp__fs__read"));
  EXPECT_FALSE(r.catalog->requires_approval("mcp__again__read"));

  // Registry: the connected servers, with a restart plan only where max_restarts is set and not 0.
  ASSERT_TRUE(r.mcp_registry);
  std::set<std::string> names;
  for (const auto& [name, h] : r.mcp_registry->servers()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"fs", "plain", "again"}));
  // No launch plan is kept for fs, which has no restart block, or for plain, which has
  // max_restarts 0.
  EXPECT_FALSE(r.mcp_registry->find("fs")->launch());
  EXPECT_FALSE(r.mcp_registry->find("plain")->launch());
  const auto& plan = r.mcp_registry->find("again")->launch();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->max_restarts, 2u);
  // With no backoff_secs given, the plan holds {1}; init and call timeouts default to 10 s and 60
  // s.
  EXPECT_EQ(plan->backoff_secs, std::vector<uint64_t>{1});
  EXPECT_EQ(plan->spec.cwd, (dir.root() / "sub").string());
  EXPECT_EQ(plan->init_timeout, std::chrono::seconds(10));
  EXPECT_EQ(plan->call_timeout, std::chrono::seconds(60));

  SystemEvents ev = system_events(r);
  // The four failed servers are logged as disconnects before any of the three connects, as kinds
  // shows below.
  ASSERT_EQ(ev.disconnected.size(), 4u);
  EXPECT_EQ(ev.disconnected[0].first, "missing");
  EXPECT_TRUE(ev.disconnected[0].second.starts_with("spawn_failed: ")) << ev.disconnected[0].second;
  EXPECT_EQ(ev.disconnected[1].first, "listfail");
  EXPECT_TRUE(ev.disconnected[1].second.starts_with("tools_list_failed: ")) << ev.disconnected[1].second;
  EXPECT_EQ(ev.disconnected[2], (std::pair<std::string, std::string>{"initerr", "init_failed: transport: rpc error -32602: bad init"}));
  EXPECT_EQ(ev.disconnected[3], (std::pair<std::string, std::string>{"silent", "init_timeout"}));
  // Tool counts are those after filtering: fs keeps 1 of 2, plain lists none, and again keeps 2 of
  // 3.
  EXPECT_EQ(ev.connected, (std::set<std::pair<std::string, uint64_t>>{{"fs", 1}, {"plain", 0}, {"again", 2}}));
  EXPECT_EQ(ev.kinds, (std::vector<std::string>{"D", "D", "D", "D", "C", "C", "C"}));

  // The causes a call to their tools names.
  const std::pair<const char*, const char*> causes[] = {
      {"missing", "spawn failed: No such file or directory (`/nonexistent/kelo-mcp-server` does not exist)"},
      {"listfail", "tools/list failed: transport: transport closed"},
      {"initerr", "handshake failed: transport: rpc error -32602: bad init"},
      {"silent", "no answer to the handshake within 1 s"},
  };
  // failure() holds the cause worded for the user, which differs from the reason string in the
  // event.
  for (const auto& [name, cause] : causes) {
    const std::string* got = r.mcp_registry->failure(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, cause) << name;
  }
  // A connected server has no failure entry.
  EXPECT_FALSE(r.mcp_registry->failure("fs"));

  // Only the three connected servers run; every failed attempt's child was reaped.
  std::vector<int> pids;
  // Comparing the sorted lists shows that the only live children are the connected servers, so
  // every failed attempt's process was reaped.
  for (const auto& [name, h] : r.mcp_registry->servers()) pids.push_back(h->connection()->pid());
  std::vector<int> children = testing::child_pids();
  std::sort(children.begin(), children.end());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(children, pids);

  (*rt)->shutdown();
  (*rt)->shutdown_mcp();
  // After both shutdowns, no server process is alive and no child remains.
  for (int pid : pids) EXPECT_FALSE(testing::process_alive(pid)) << pid;
  EXPECT_TRUE(testing::child_pids().empty());
  ev = system_events(r);
  // Shutdown adds one "shutdown" disconnect per connected server after the four start-up losses.
  ASSERT_EQ(ev.disconnected.size(), 7u);
  std::set<std::string> stopped;
  for (std::size_t i = 4; i < 7; ++i) {
    EXPECT_EQ(ev.disconnected[i].second, "shutdown");
    stopped.insert(ev.disconnected[i].first);
  }
  EXPECT_EQ(stopped, names);
}

// The server connects, then the build fails for the missing llm section. The checks show the
// started process is stopped, no thread is left, and no event is stored for it.
TEST(McpStartup, FailedBuildAfterConnectLeavesNoChild) {
  ProjectDir dir;
  const std::string pid_file = (dir.root() / "fs.pid").string();
  dir.write("project.yml", "name: p\nmcp_servers:\n  - {name: fs, allow: [echo], command: " +
                               server({"--pid-file", pid_file, "--ignore-eof"}) + "}\n");
  const std::size_t threads = testing::thread_count();
  auto rt = dir.builder().build_async();
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error(), "no 'llm' section in project.yml — configure a provider to run pipelines");
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  // The pid file was written, so the server was running before the build failed.
  ASSERT_GT(pid, 0);  // the server was started
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_TRUE(testing::child_pids().empty());
  EXPECT_EQ(testing::thread_count(), threads);

  // Nothing was logged for the released server.
  auto store = events::open_store(events::StoreBackend{events::StoreBackend::Sqlite{dir.root() / ".kelo" / "events.db"}});
  // With no runtime left, the event store is reopened directly; an empty system stream means
  // neither a connect nor a disconnect was recorded.
  ASSERT_TRUE(store);
  auto system = (*store)->read_stream("system", 0);
  ASSERT_TRUE(system);
  EXPECT_TRUE(system->empty());
}

// A project with no MCP servers gets no registry, creates no cursor store, shares one bus between
// runtime and orchestrator, and logs no system events, even at shutdown.
TEST(McpStartup, PlainProjectStartsNothing) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n" + kLlm);
  auto rt = dir.builder().build_async();
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_FALSE((*rt)->mcp_registry);
  EXPECT_TRUE(std::filesystem::exists(dir.root() / ".kelo" / "events.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.root() / ".kelo" / "connectors.db"));
  EXPECT_EQ((*rt)->bus, (*rt)->orchestrator->bus());
  (*rt)->shutdown();
  (*rt)->shutdown_mcp();
  auto system = (*rt)->store->read_stream("system", 0);
  ASSERT_TRUE(system);
  EXPECT_TRUE(system->empty());
}

// An empty restart block gives one attempt, which the callback enforces. The registry still exists
// but is empty, and shutdown adds no event because nothing connected.
TEST(McpStartup, ServerListWithEveryServerDownStillHasARegistry) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n" + kLlm + "mcp_servers:\n  - {name: gone, restart: {}, command: ['/nonexistent/x']}\n");
  auto rt = dir.builder().build_async([](std::chrono::seconds) { ADD_FAILURE() << "one attempt only"; });
  ASSERT_TRUE(rt) << rt.error();
  ASSERT_TRUE((*rt)->mcp_registry);
  EXPECT_TRUE((*rt)->mcp_registry->servers().empty());
  (*rt)->shutdown_mcp();
  SystemEvents ev = system_events(**rt);
  ASSERT_EQ(ev.disconnected.size(), 1u);  // only the start-up loss
  EXPECT_EQ(ev.disconnected[0].first, "gone");
}

// The cause of each way a start fails, as the user reads it on one line.
TEST(McpStartup, CausesOfServersThatDidNotStart) {
  // Covers four failures: a command not found on PATH, a working directory that does not exist, a
  // process that exits with stderr output, and a process that exits silently.
  ProjectDir dir;
  std::string yml = "name: p\n" + kLlm + "mcp_servers:\n";
  yml += "  - {name: onpath, command: [no-such-kelo-mcp-server-x, ./sandbox]}\n";
  yml += "  - {name: nocwd, cwd: gone, command: [sh]}\n";
  yml += "  - {name: dies, restart: {}, command: [sh, -c, \"echo first >&2; printf 'last\\\\033[2J words' >&2; exit 1\"]}\n";
  yml += "  - {name: quiet, restart: {}, command: [sh, -c, 'exit 0']}\n";
  dir.write("project.yml", yml);
  auto rt = dir.builder().build_async([](std::chrono::seconds) { ADD_FAILURE() << "one attempt each"; });
  ASSERT_TRUE(rt) << rt.error();
  const auto& reg = *(*rt)->mcp_registry;
  const std::pair<const char*, const char*> causes[] = {
      {"onpath", "spawn failed: No such file or directory (`no-such-kelo-mcp-server-x` is not on PATH)"},
      {"nocwd", "spawn failed: No such file or directory (the working directory `"},
      {"dies", "it exited during the handshake; its standard error ended with: first | last\\u{1b}[2J words"},
      {"quiet", "it exited during the handshake"},
  };
  for (const auto& [name, cause] : causes) {
    const std::string* got = reg.failure(name);
    ASSERT_TRUE(got) << name;
    // Prefix match, because the nocwd cause continues with the missing directory's path.
    EXPECT_TRUE(got->starts_with(cause)) << name << ": " << *got;
  }
  EXPECT_EQ(*reg.failure("quiet"), "it exited during the handshake");
  // unstarted_server_tool gives the unavailability message for a tool id whose server failed to
  // start. It gives nothing for an unknown server or for a name not in mcp__<server>__<tool> form.
  EXPECT_EQ(mcp::unstarted_server_tool(&reg, "mcp__onpath__read")->text,
            "mcp tool 'mcp__onpath__read' unavailable: MCP server `onpath` did not start: spawn failed: No such file or "
            "directory (`no-such-kelo-mcp-server-x` is not on PATH)");
  EXPECT_FALSE(mcp::unstarted_server_tool(&reg, "mcp__other__read"));
  EXPECT_FALSE(mcp::unstarted_server_tool(&reg, "onpath"));
}

// A start cut by the token makes no further attempt and waits out no back-off.
TEST(McpStartup, CancelledStartMakesNoFurtherAttempt) {
  ProjectDir dir;
  const std::string log = (dir.root() / "silent.log").string();
  dir.write("project.yml", "name: p\n" + kLlm + "mcp_servers:\n  - {name: silent, init_timeout_secs: 600, command: " +
                               server({"--silent", "--log", log}) + "}\n  - {name: next, command: " + server({}) +
                               "}\n");
  // The canceller waits until the silent server has logged its handshake (up to 6000 × 5 ms = 30
  // s), then cancels while build_async is blocked in that handshake.
  task::CancelToken cancel;
  std::thread canceller([&] {
    for (int i = 0; i < 6000 && count_of(log, "\"initialize\"") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  auto builder = dir.builder();
  builder.cancel = cancel;
  const auto start = std::chrono::steady_clock::now();
  // The callback fails the test if any back-off is attempted after the cancel.
  auto rt = std::move(builder).build_async([](std::chrono::seconds) { ADD_FAILURE() << "no pause after a cancel"; });
  canceller.join();
  // Finishing well inside the 600 s init timeout shows the cancel cut the handshake short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ(count_of(log, "\"initialize\""), 1);
  EXPECT_TRUE((*rt)->mcp_registry->servers().empty());
  EXPECT_FALSE((*rt)->mcp_registry->failure("silent"));  // nothing to tell: the user stopped it
  SystemEvents ev = system_events(**rt);
  // Both servers are recorded as "interrupted": silent mid-handshake, and next without ever being
  // started.
  EXPECT_EQ(ev.disconnected, (std::vector<std::pair<std::string, std::string>>{{"silent", "interrupted"},
                                                                                {"next", "interrupted"}}));
}

}  // namespace
}  // namespace kelo::assembly
