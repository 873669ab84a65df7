// The server registry: restarts of broken servers within their budget, the events that record
// each loss (on a real SQLite store and bus), and the text a tool call gives the model.
#include "fixtures/python_interpreter.hpp"
#include "mcp/registry.hpp"
#include "platform/task/task.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "events/bus/bus.hpp"
#include "events/store/sqlite_store.hpp"
#include "platform/json/reader.hpp"
#include "platform/process/process.hpp"

namespace kelo::mcp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using kelo::testing::python;

// Builds the spec for the Python fixture server under the name "fx", which run() and losses() both
// expect. Any extra arguments go after the script path, so flags such as --exit-on-call reach the
// script itself.
McpServerSpec fixture(std::vector<std::string> extra = {}) {
  McpServerSpec s;
  s.name = "fx";
  s.command = {python(), std::string(KELO_MCP_FIXTURES) + "/server.py"};
  s.command.insert(s.command.end(), extra.begin(), extra.end());
  return s;
}

// Records a non-fatal failure that carries the connection error text, then returns nullptr so the
// test goes on and fails at its own checks. The 10 s and 3 s match the init_timeout and
// call_timeout that launch_of gives a relaunched server.
std::shared_ptr<McpConnection> connect(const McpServerSpec& s) {
  auto c = McpConnection::connect(s, 10s, 3s);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : nullptr;
}

// Builds the relaunch record. Its spec may differ from the server first connected: a handle can
// start on a dying instance and relaunch a healthy one, as SuccessfulRestartRetriesTheCall does.
// When no back-off list is passed, it is {1}.
McpServerLaunch launch_of(McpServerSpec spec, uint32_t max_restarts, std::vector<uint64_t> backoff = {1}) {
  McpServerLaunch l;
  l.spec = std::move(spec);
  l.backoff_secs = std::move(backoff);
  l.init_timeout = 10s;
  l.call_timeout = 3s;
  l.max_restarts = max_restarts;
  return l;
}

// Rules shown by the cases: an empty array gives "(no content)", and text items are joined with a
// line feed. Any other item is written as compact JSON with sorted keys, whether it is an image, a
// text item whose text is not a string, a bare string or an item with no type. An empty text item
// gives "", not the no-content marker.
TEST(ContentText, Rule) {
  auto parse = [](std::string_view t) { return *json::parse(t); };
  struct Case {
    const char* content;
    const char* text;
  };
  const Case cases[] = {
      {R"([])", "(no content)"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "a\nb"},
      {R"([{"type":"image","mimeType":"image/png","data":"AA=="},{"type":"text","text":"t"}])",
       "{\"data\":\"AA==\",\"mimeType\":\"image/png\",\"type\":\"image\"}\nt"},
      {R"([{"type":"text","text":5},"s",{"text":"no type"}])", "{\"text\":5,\"type\":\"text\"}\n\"s\"\n{\"text\":\"no type\"}"},
      {R"([{"type":"text","text":""}])", ""},
  };
  for (const Case& c : cases) {
    McpCallResult r;
    // Every case content is an array, so the parse and as_array results are dereferenced without
    // checks.
    r.content = *parse(c.content).as_array();
    EXPECT_EQ(content_text(r), c.text) << c.content;
  }
}

// A registry over a real store and bus, with the back-off sleeps recorded instead of slept.
struct RegistryTest : ::testing::Test {
  // Keyed on the pid and the test name, so concurrent test processes and separate tests never
  // share an events database.
  fs::path dir;
  std::shared_ptr<events::EventBus> bus;
  // Optional so that TearDown can drop the subscription before the bus.
  std::optional<events::Subscription> sub;
  std::unique_ptr<McpServerRegistry> reg;
  // Guards `sleeps`, because the sleeper can run on the std::async threads of
  // ConcurrentFailuresCostOneRestart.
  std::mutex sleeps_mu;
  // The back-off seconds the registry asked for, in call order.
  std::vector<int64_t> sleeps;

  void SetUp() override {
    dir = fs::temp_directory_path() / ("kelo-mcp-reg-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same pid and test name, so old events cannot
    // reach the subscription.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto store = events::SqliteEventStore::open(dir / "events.db");
    ASSERT_TRUE(store);
    bus = std::make_shared<events::EventBus>(std::make_shared<events::SqliteEventStore>(std::move(*store)));
    // Subscribes before the registry exists, so no disconnect event it publishes can be missed.
    sub.emplace(bus->subscribe());
    reg = std::make_unique<McpServerRegistry>(bus);
    // Records the requested back-off instead of sleeping it. This keeps restarts instant and lets
    // tests compare the exact schedule.
    reg->set_sleeper([this](std::chrono::seconds d) {
      std::lock_guard<std::mutex> g(sleeps_mu);
      sleeps.push_back(d.count());
    });
  }
  void TearDown() override {
    // Released in reverse order of creation: first the registry that publishes on the bus, then
    // the subscription and the bus, and the directory holding events.db last.
    reg.reset();
    sub.reset();
    bus.reset();
    fs::remove_all(dir);
  }
  // The reasons of the McpServerDisconnected events published so far.
  std::vector<std::string> losses() {
    std::vector<std::string> out;
    // Drains only what is already queued and never blocks. Events of other kinds are skipped, and
    // every disconnect must carry stream "system", source "mcp" and server "fx".
    while (auto e = sub->try_recv()) {
      const auto* d = (*e)->kind.get_if<events::McpServerDisconnected>();
      if (!d) continue;
      EXPECT_EQ((*e)->stream_id, "system");
      EXPECT_EQ((*e)->source, "mcp");
      EXPECT_EQ(d->server, "fx");
      out.push_back(d->reason);
    }
    return out;
  }
  // Passing nullopt for the launch record leaves the handle with nothing to relaunch. Inserting
  // again under "fx" points later calls at the new handle, which
  // ToolErrorsAndRpcErrorsNeverRestart and BackoffLists rely on.
  std::shared_ptr<McpServerHandle> add(const McpServerSpec& spec, std::optional<McpServerLaunch> launch) {
    auto h = std::make_shared<McpServerHandle>(connect(spec), std::move(launch));
    reg->insert("fx", h);
    return h;
  }
  // The echo tool returns its arguments, so a healthy call's text equals the normalised arguments.
  // The full name "mcp__fx__echo" is the one that appears in error texts.
  McpToolOutcome run(std::string_view args) { return run_mcp_tool(reg.get(), "mcp__fx__echo", "fx", "echo", args); }
};

// A cancelled call is no crash: the server is neither restarted nor replaced, and serves on.
TEST_F(RegistryTest, CancelledCallKeepsTheServer) {
  auto h = add(fixture(), launch_of(fixture(), 3));
  const int pid = h->connection()->pid();
  task::CancelToken cancel;
  cancel.cancel();
  // The token is already cancelled, so the call returns at once instead of waiting out the
  // 30-second sleep.
  McpToolOutcome cut = run_mcp_tool(reg.get(), "mcp__fx__slow", "fx", "slow", R"({"secs":30})", cancel);
  EXPECT_EQ(cut, (McpToolOutcome{"mcp tool 'mcp__fx__slow' transport error: transport: request cancelled", true}));
  EXPECT_EQ(h->restart_count(), 0u);
  EXPECT_EQ(h->connection()->pid(), pid);
  EXPECT_EQ(losses(), std::vector<std::string>{});
  // A normal echo afterwards shows that the same process still serves calls.
  EXPECT_EQ(run("{\"a\":1}"), (McpToolOutcome{"{\"a\":1}", false}));
  // No back-off was requested, which confirms that no restart was even attempted.
  EXPECT_TRUE(sleeps.empty());
}

// A call whose answer comes too late is given up like a cancelled one: the server that took it is kept.
TEST_F(RegistryTest, TimedOutCallKeepsTheServer) {
  auto launch = launch_of(fixture(), 3);
  // The first connection is made by hand with the same 200 ms call limit. connect() would use 3 s,
  // and the 2-second sleep below would then finish in time.
  launch.call_timeout = 200ms;
  auto conn = McpConnection::connect(fixture(), 10s, 200ms);
  ASSERT_TRUE(conn) << conn.error().text();
  auto h = std::make_shared<McpServerHandle>(*conn, launch);
  reg->insert("fx", h);
  const int pid = h->connection()->pid();
  // The fixture sleeps 2 s against the 200 ms limit, so the answer arrives after the call has been
  // given up.
  McpToolOutcome cut = run_mcp_tool(reg.get(), "mcp__fx__slow", "fx", "slow", R"({"secs":2})");
  EXPECT_EQ(cut, (McpToolOutcome{"mcp tool 'mcp__fx__slow' transport error: transport: request timed out", true}));
  EXPECT_EQ(h->restart_count(), 0u);
  EXPECT_EQ(h->connection()->pid(), pid);
  EXPECT_EQ(losses(), std::vector<std::string>{});
}

TEST_F(RegistryTest, ArgumentsAndOutcomes) {
  // There is no launch record here, so nothing in these cases could restart a server anyway.
  add(fixture(), std::nullopt);
  struct Case {
    const char* args;
    McpToolOutcome want;
  };
  const Case cases[] = {
      {"", {"{}", false}},
      {" \n\t ", {"{}", false}},
      {"null", {"{}", false}},  // a tool step without args
      {R"({"b":1,"a":[true]})", {R"({"a":[true],"b":1})", false}},
      {"[1,2]", {"[1,2]", false}},
      {"\"s\"", {"\"s\"", false}},
      {"{not json", {"mcp tool 'mcp__fx__echo' invalid arguments json: key must be a string at line 1 column 2", true}},
  };
  // Empty, blank and null arguments all become "{}". Objects are rewritten with sorted keys, and
  // arrays and strings pass through unchanged. Unparseable text is reported with its position and
  // marked as an error.
  for (const Case& c : cases) EXPECT_EQ(run(c.args), c.want) << c.args;
  // A null registry is answered with an error outcome rather than a dereference.
  EXPECT_EQ(run_mcp_tool(nullptr, "mcp__fx__echo", "fx", "echo", "{}"),
            (McpToolOutcome{"mcp tool 'mcp__fx__echo' called but no registry configured", true}));
  // An unknown server name is reported as a configuration error, and nothing is published for it.
  EXPECT_EQ(run_mcp_tool(reg.get(), "mcp__nope__t", "nope", "t", "{}"),
            (McpToolOutcome{"mcp tool 'mcp__nope__t' transport error: server config invalid: unknown mcp server 'nope'",
                            true}));
  EXPECT_TRUE(losses().empty());
}

TEST_F(RegistryTest, ToolErrorsAndRpcErrorsNeverRestart) {
  // Both handles carry a launch record with a budget of 5. So the lack of restarts below comes
  // from the kind of error, not from a missing record.
  auto h = add(fixture({"--call-raw", R"({"content":[{"type":"text","text":"bad input"}],"isError":true})"}),
               launch_of(fixture(), 5));
  // A result with isError true is passed to the model as its text and flagged as an error. It is
  // not treated as a transport failure.
  EXPECT_EQ(run("{}"), (McpToolOutcome{"bad input", true}));
  auto h2 = add(fixture({"--call-error"}), launch_of(fixture(), 5));
  // A JSON-RPC error from the server shows its code and message in the text, but it still counts
  // as no crash.
  EXPECT_EQ(run("{}"), (McpToolOutcome{"mcp tool 'mcp__fx__echo' transport error: transport: rpc error -32000: tool failed", true}));
  EXPECT_EQ(h2->restart_count(), 0u);
  EXPECT_TRUE(losses().empty());
}

TEST_F(RegistryTest, DeadServerWithoutLaunchRecordIsNotRestarted) {
  // --exit-on-call makes the process exit on its first call. Without a launch record the loss is
  // returned to the caller and no disconnect event is published.
  add(fixture({"--exit-on-call"}), std::nullopt);
  EXPECT_EQ(run("{}"), (McpToolOutcome{"mcp tool 'mcp__fx__echo' transport error: transport: transport closed", true}));
  EXPECT_TRUE(losses().empty());
}

TEST_F(RegistryTest, RestartBudgetAndBackoff) {
  // Every instance dies on its first call, so each call restarts once and fails again.
  auto dying = fixture({"--exit-on-call"});
  // Trace: calls one and two each find their server dead. Each publishes a crash loss, sleeps 1 s
  // and then 5 s, relaunches, and fails again on the new instance. Call three finds the second
  // relaunch dead with both restarts spent. It publishes restart_exhausted and returns the budget
  // error.
  auto h = add(dying, launch_of(dying, 2, {1, 5}));
  const std::string failed = "mcp tool 'mcp__fx__echo' transport error: transport: transport closed";
  EXPECT_EQ(run("{}"), (McpToolOutcome{failed, true}));
  EXPECT_EQ(run("{}"), (McpToolOutcome{failed, true}));
  EXPECT_EQ(run("{}"), (McpToolOutcome{"mcp tool 'mcp__fx__echo' transport error: server config invalid: mcp server "
                                       "'fx' restart budget exhausted after 2 attempt(s)",
                                       true}));
  EXPECT_EQ(h->restart_count(), 2u);
  EXPECT_EQ(sleeps, (std::vector<int64_t>{1, 5}));
  // A server that already died is found at the write (broken pipe) or, while it is still
  // exiting, by the end of its output or (its output already closed) by the time limit.
  auto l = losses();
  // Only the matched substring is replaced, so the "crash: " or "restart_exhausted: " prefix stays
  // as it was.
  for (std::string& r : l)
    for (const std::string form : {"io error: Broken pipe (os error 32)", "request timed out"})
      if (auto at = r.find(form); at != std::string::npos) r.replace(at, form.size(), "transport closed");
  EXPECT_EQ(l, (std::vector<std::string>{"crash: transport closed", "crash: transport closed",
                                         "restart_exhausted: transport closed"}));
}

TEST_F(RegistryTest, BackoffLists) {
  struct Case {
    std::vector<uint64_t> backoff;
    std::vector<int64_t> sleeps;
  };
  // When restarts outnumber the list, its last entry repeats: {2} gives 2,2,2, and {3,0} gives
  // 3,0,0, where a zero entry means no wait. An empty list falls back to 1 s for every restart.
  const Case cases[] = {{{2}, {2, 2, 2}}, {{}, {1, 1, 1}}, {{3, 0}, {3, 0, 0}}};
  auto dying = fixture({"--exit-on-call"});
  for (const Case& c : cases) {
    // Each case starts its own schedule. The calls here run on this thread, so the sleeper runs on
    // this thread too.
    sleeps.clear();
    // A fresh handle for each case resets the restart count, so each case gets its full budget of
    // 3.
    add(dying, launch_of(dying, 3, c.backoff));
    // The outcomes are ignored; only the back-off schedule is compared.
    for (int i = 0; i < 3; ++i) run("{}");
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

TEST_F(RegistryTest, SuccessfulRestartRetriesTheCall) {
  // The first instance dies on its first call, but the relaunch spec is the plain fixture. One
  // restart therefore yields a working server, and the call is retried on it.
  auto h = add(fixture({"--exit-on-call"}), launch_of(fixture(), 1));
  auto before = h->connection();
  EXPECT_EQ(run(R"({"x":1})"), (McpToolOutcome{R"({"x":1})", false}));
  EXPECT_NE(h->connection(), before);
  // The retired connection reports pid 0 once its process has been shut down.
  EXPECT_EQ(before->pid(), 0);  // the old server was shut down
  EXPECT_EQ(h->restart_count(), 1u);
  EXPECT_EQ(losses(), (std::vector<std::string>{"crash: transport closed"}));
  // The new server keeps working without further restarts.
  EXPECT_EQ(run("[3]"), (McpToolOutcome{"[3]", false}));
  EXPECT_EQ(h->restart_count(), 1u);
}

TEST_F(RegistryTest, FailedRelaunchCountsAndIsReported) {
  McpServerSpec gone = fixture();
  // The relaunch command cannot be spawned, while the first server still starts normally from the
  // fixture spec.
  gone.command = {"/nonexistent/kelo-mcp-server"};
  auto h = add(fixture({"--exit-on-call"}), launch_of(gone, 3));
  // The spawn error, not the original crash, becomes the call's error text.
  EXPECT_EQ(run("{}"), (McpToolOutcome{"mcp tool 'mcp__fx__echo' transport error: spawn failed: No such file or "
                                       "directory (os error 2)",
                                       true}));
  // A failed relaunch still uses up one attempt from the budget.
  EXPECT_EQ(h->restart_count(), 1u);
  // Two disconnects are published in order: the crash that started the restart, then the failed
  // relaunch with the spawn error as its reason.
  EXPECT_EQ(losses(), (std::vector<std::string>{"crash: transport closed",
                                                "restart_failed: spawn failed: No such file or directory (os error 2)"}));
}

TEST_F(RegistryTest, ConcurrentFailuresCostOneRestart) {
  // All four calls reach an instance that dies on its first call. Only one of them may relaunch
  // it, and the others must wait for the same replacement.
  auto h = add(fixture({"--exit-on-call"}), launch_of(fixture(), 5));
  std::vector<std::future<McpToolOutcome>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] { return run("[" + std::to_string(i) + "]"); }));
  // Each future is compared with its own index, which shows the retried answers were not crossed
  // between callers.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(calls[i].get(), (McpToolOutcome{"[" + std::to_string(i) + "]", false}));
  EXPECT_EQ(h->restart_count(), 1u);
  auto l = losses();
  ASSERT_EQ(l.size(), 1u);
  // Which of the two reasons appears depends on whether the death was seen as a closed transport
  // or as a failed write.
  EXPECT_TRUE(l[0] == "crash: transport closed" || l[0] == "crash: io error: Broken pipe (os error 32)") << l[0];
}

TEST_F(RegistryTest, WithoutABusRestartsGoOnSilently) {
  // Built without a bus, so restarts happen but disconnects are published nowhere.
  McpServerRegistry quiet;
  // A no-op sleeper, so the 1 s back-off is not really slept.
  quiet.set_sleeper([](std::chrono::seconds) {});
  auto h = std::make_shared<McpServerHandle>(connect(fixture({"--exit-on-call"})), launch_of(fixture(), 1));
  quiet.insert("fx", h);
  EXPECT_EQ(run_mcp_tool(&quiet, "mcp__fx__echo", "fx", "echo", "7"), (McpToolOutcome{"7", false}));
  EXPECT_EQ(h->restart_count(), 1u);
  // A null bus is accepted and nothing is published. The fixture's subscription therefore still
  // sees no loss, neither from this call nor from the restart above.
  emit_mcp_server_disconnected(nullptr, "fx", "nothing to publish on");
  EXPECT_TRUE(losses().empty());
}

// A registry whose runtime is shutting down starts no new server for a call still in flight.
TEST(RegistryShutdown, NoRestartOnceCancelled) {
  // This test has no fixture, so it makes its own directory keyed only on the pid.
  fs::path dir = fs::temp_directory_path() / ("kelo-mcp-cancel-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto store = events::SqliteEventStore::open(dir / "events.db");
  ASSERT_TRUE(store);
  auto bus = std::make_shared<events::EventBus>(std::make_shared<events::SqliteEventStore>(std::move(*store)));
  task::CancelToken token;
  // The registry holds the runtime's cancel token and checks it before relaunching.
  McpServerRegistry reg(bus, token);
  reg.set_sleeper([](std::chrono::seconds) {});
  auto h = std::make_shared<McpServerHandle>(connect(fixture({"--exit-on-call"})), launch_of(fixture(), 3));
  reg.insert("fx", h);
  // Cancelled after the handle is inserted but before the call, so the call meets a dead server
  // while the registry is already shutting down.
  token.cancel();
  McpToolOutcome out = run_mcp_tool(&reg, "mcp__fx__echo", "fx", "echo", "{}");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(h->connection()->pid(), 0);  // the broken server is gone and nothing replaced it
  fs::remove_all(dir);
}


}  // namespace
}  // namespace kelo::mcp
