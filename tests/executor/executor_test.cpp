// The action executor over real parts: a shell session pool running bash, a local HTTP server,
// the MCP fixture server, and a Python invoker seam.
#include "fixtures/python_interpreter.hpp"
#include "runtime/executor/action_executor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "executor/print_result.hpp"
#include "events/bus/bus.hpp"
#include "events/store/sqlite_store.hpp"
#include "mcp/registry.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/process/process.hpp"
#include "platform_http/stub_server.hpp"
#include "runtime/shell/shell_pool.hpp"

namespace kelo::runtime {
namespace {

using engine::ToolResult;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a catalog entry for a declarative shell tool whose command is the template tpl. The
// optional timeout is the tool's own time-out in seconds: the "slow" tool below, given 1, reports
// "timed out after 1s".
config::ToolConfig shell_tool(std::string name, std::string tpl, std::optional<uint64_t> timeout = std::nullopt) {
  config::ToolConfig t;
  t.name = std::move(name);
  t.implementation = config::ShellImplementation{std::move(tpl), timeout};
  return t;
}

// Builds a catalog entry for a declarative HTTP tool. The url, the header values and the optional
// body are templates filled from the call's arguments through ${args.…} placeholders, as the HTTP
// tests show.
config::ToolConfig http_tool(std::string name, config::HttpMethod m, std::string url,
                             std::map<std::string, std::string> headers = {},
                             std::optional<std::string> body = std::nullopt) {
  config::ToolConfig t;
  t.name = std::move(name);
  t.implementation = config::HttpImplementation{m, std::move(url), std::move(headers), std::move(body)};
  return t;
}

// Shared fixture: a temporary project root per test, a fresh shell session pool, the tool tables
// each test fills, and the call context handed to every run.
struct ExecutorTest : ::testing::Test {
  fs::path root;
  // Tests may add entries after an executor exists (BodyBoundAndStalls does). The executor holds
  // this shared pointer, so entries added later are still seen.
  std::shared_ptr<StaticToolTables> tables = std::make_shared<StaticToolTables>();
  std::shared_ptr<ShellSessionPool> pool;
  ToolCallContext ctx;

  void SetUp() override {
    // The directory name joins the process id and the test name, so separate test processes and
    // successive tests get separate roots. The remove_all clears anything left under that name,
    // and "sub" is the target of the cd test.
    root = fs::temp_directory_path() / ("kelo-exec-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    ShellPoolSettings s;
    s.drain_grace = 2s;
    pool = ShellSessionPool::create(s);
    // A run's shell starts in the project root, which is what pwd prints. The stream id chooses
    // which run's shell session a command goes to.
    ctx.project_root = root.string();
    ctx.stream_id = "run-a";
    ctx.correlation_id = uuid::Uuid::new_v4();
  }
  void TearDown() override {
    // The pool is dropped before the directory is removed, so its sessions, whose working
    // directories lie under root, are let go first.
    pool.reset();
    fs::remove_all(root);
  }
  DefaultActionExecutor executor(std::shared_ptr<mcp::McpServerRegistry> reg = nullptr,
                                 std::shared_ptr<PythonToolInvoker> py = nullptr) {
    // There is no MCP registry and no Python invoker by default. The MCP and Python tests check
    // the error results this gives and pass their own when needed.
    return DefaultActionExecutor(tables, pool, std::move(reg), std::move(py));
  }
  // A new executor is built for each call. Shell state carries from one call to the next only
  // through the shared pool, keyed by ctx.stream_id.
  ToolResult run(std::string_view name, std::string_view args) { return executor().run(name, args, ctx); }
};

// Each case goes through a fresh executor on the fixture's pool under stream "run-a". A failing
// command reports its exit code, its stdout cut at 2000 characters and its stderr. A succeeding
// one reports only stdout, cut at 4000, so 2500 'a's on exit 3 show 2000 of them and 5000 'b's
// show 4000. Arguments that fail to parse give the reader's error with line and column, and a
// missing or non-string command gives "missing 'command' argument".
TEST_F(ExecutorTest, ShellCommandResults) {
  const std::string a2500(2500, 'a'), a5000(5000, 'b');
  struct Case {
    std::string args;
    ToolResult want;
  };
  const Case cases[] = {
      {"", ToolResult::error("invalid tool arguments JSON: EOF while parsing a value at line 1 column 0")},
      {"  ", ToolResult::error("invalid tool arguments JSON: EOF while parsing a value at line 1 column 2")},
      {"{}", ToolResult::error("missing 'command' argument")},
      {"[\"ls\"]", ToolResult::error("missing 'command' argument")},
      {R"({"command": 5})", ToolResult::error("missing 'command' argument")},
      {R"({"command": "true"})", ToolResult::ok("(no output)")},
      {R"({"command": "echo only-err >&2"})", ToolResult::ok("(no output)")},
      {R"({"command": "echo hi; echo dropped >&2", "timeout_secs": 5.5})", ToolResult::ok("hi")},
      {R"({"command": "echo hi", "timeout_secs": -1})", ToolResult::ok("hi")},
      {R"({"command": "echo hi", "timeout_secs": "3"})", ToolResult::ok("hi")},
      {R"({"command": "echo hi", "timeout_secs": 18446744073709551615})", ToolResult::ok("hi")},
      {R"J({"command": "head -c 2500 /dev/zero | tr '\\0' a; echo oops >&2; (exit 3)"})J",
       ToolResult::error("exit code 3\nstdout: " + std::string(2000, 'a') + "...\n[truncated at 2000 chars]\nstderr: oops")},
      {R"J({"command": "(exit 255)"})J", ToolResult::error("exit code 255\nstdout: \nstderr: ")},
      {R"({"command": "head -c 5000 /dev/zero | tr '\\0' b"})",
       ToolResult::ok(std::string(4000, 'b') + "...\n[truncated at 4000 chars]")},
      // The shell would drop the NUL and run `echo ran`.
      {R"({"command": "echo r\u0000an"})", ToolResult::error("command contains a NUL byte")},
  };
  // Each result is compared with its case, and the case's arguments are printed when they differ.
  for (const Case& c : cases) EXPECT_EQ(run("execute_shell_command", c.args), c.want) << c.args;
  // The time-out's text; bash may report the killed job on stderr.
  ToolResult r = run("execute_shell_command", R"({"command": "echo part; sleep 5", "timeout_secs": 1})");
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.text.starts_with("command timed out after 1s\nstdout: part\nstderr: ")) << r.text;
  // A time-out of 0 reaches the pool as 0: the read gives up at once. Whether the drain then
  // catches the end depends on whether the shell had started `sleep` before it was signalled.
  r = run("execute_shell_command", R"({"command": "sleep 5", "timeout_secs": 0})");
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.text.starts_with("command timed out after 0s\n") ||
              r.text == "shell session error: command timed out after 0ns")
      << r.text;
}

TEST_F(ExecutorTest, ShellSessionFollowsTheRun) {
  // The expected directory is root in canonical form, the form pwd is expected to print, so a
  // temporary path reached through a symlink still matches.
  EXPECT_EQ(run("execute_shell_command", R"({"command": "pwd"})"), ToolResult::ok(fs::canonical(root).string()));
  // The cd and the export stay in the "run-a" session and shape the next command.
  EXPECT_EQ(run("execute_shell_command", R"({"command": "cd sub; export KELO_X=1"})"), ToolResult::ok("(no output)"));
  // The variable is set and the directory is "sub", so the command prints "1 sub".
  EXPECT_EQ(run("execute_shell_command", R"J({"command": "echo $KELO_X $(basename $PWD)"})J"), ToolResult::ok("1 sub"));
  ctx.stream_id = "run-b";  // another run: another shell, in the project root
  // The new session has no KELO_X, so the brackets come out empty, and it sits in the project root
  // itself.
  EXPECT_EQ(run("execute_shell_command", R"J({"command": "echo \"[$KELO_X]\" $(basename $PWD)"})J"),
            ToolResult::ok("[] " + root.filename().string()));
  // A shell that exits ends in a pool error; the next command gets a fresh shell.
  EXPECT_EQ(run("execute_shell_command", R"({"command": "exit 0"})"),
            ToolResult::error("shell session error: shell session died unexpectedly"));
  // The call after the dead shell succeeds on the same stream.
  EXPECT_EQ(run("execute_shell_command", R"({"command": "echo back"})"), ToolResult::ok("back"));
}

TEST_F(ExecutorTest, DeclarativeShellTools) {
  // With "b" absent, its placeholder stays as written. The template's single quotes keep the shell
  // from expanding it, so the output is "first ${args.b}".
  tables->declarative_tools.emplace("two", shell_tool("two", "echo '${args.a} ${args.b}'"));
  // The same value is inserted bare, inside double quotes and inside single quotes. All three
  // copies must print literally.
  tables->declarative_tools.emplace("quoted", shell_tool("quoted", "printf '%s|' ${args.v} \"${args.v}\" '${args.v}'"));
  tables->declarative_tools.emplace("slow", shell_tool("slow", "sleep 3", 1));
  tables->declarative_tools.emplace("fails", shell_tool("fails", "echo out; echo err >&2; (exit 7)"));
  // Catalog entries never take the built-in shell tool's name.
  tables->declarative_tools.emplace("execute_shell_command", shell_tool("execute_shell_command", "echo shadow"));
  struct Case {
    std::string_view tool, args;
    ToolResult want;
  };
  // Numbers and objects are inserted as their JSON text (5, {"k":[true]}), and arguments that fail
  // to parse leave every placeholder as written. The last case shows the call reaching the
  // built-in shell tool, not the "shadow" entry.
  const Case cases[] = {
      {"two", R"({"a": "first"})", ToolResult::ok("first ${args.b}")},
      {"two", R"({"a": 5, "b": {"k": [true]}})", ToolResult::ok(R"(5 {"k":[true]})")},
      {"two", "not json", ToolResult::ok("${args.a} ${args.b}")},
      {"quoted", R"({"v": "a'b \"c\" $(echo X) `echo Y`"})",
       ToolResult::ok(R"(a'b "c" $(echo X) `echo Y`|a'b "c" $(echo X) `echo Y`|a'b "c" $(echo X) `echo Y`|)")},
      {"fails", "{}", ToolResult::error("exit code 7\nstdout: out\nstderr: err")},
      {"execute_shell_command", R"({"command": "echo real"})", ToolResult::ok("real")},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.tool, c.args), c.want) << c.tool << " " << c.args;
  ToolResult r = run("slow", "{}");  // the tool's own time-out
  // The sleep prints nothing, so stdout is empty in the time-out report.
  EXPECT_TRUE(r.text.starts_with("command timed out after 1s\nstdout: \nstderr: ")) << r.text;
}

TEST_F(ExecutorTest, ArithmeticTakesOnlyIntegers) {
  // A value that is not a plain integer fails the call before the shell sees anything.
  tables->declarative_tools.emplace("count", shell_tool("count", "touch ran; echo $(( ${args.n} * 2 ))", 5));
  // The integer 21 is placed into the arithmetic as written: 21 * 2 prints 42.
  EXPECT_EQ(run("count", R"({"n": 21})"), ToolResult::ok("42"));
  // The accepted call's marker is removed, so the checks below see only the refused calls.
  fs::remove(root / "ran");
  // The refused values are a command substitution, a command substitution inside an array
  // subscript, and an expression. Each is refused because it is not a plain integer.
  for (std::string_view args : {R"J({"n": "$(touch hit)"})J", R"J({"n": "a[$(touch hit)]"})J", R"({"n": "1+1"})"}) {
    EXPECT_EQ(run("count", args),
              ToolResult::error("argument 'n' must be a plain integer where the command template uses it in arithmetic"))
        << args;
  }
  EXPECT_FALSE(fs::exists(root / "ran"));
  EXPECT_FALSE(fs::exists(root / "hit"));
}

TEST_F(ExecutorTest, ErrorFlagBecomesTheUnexpectedSide) {
  using Out = std::expected<std::string, std::string>;
  // The executor is reached through its ActionExecutor interface. execute turns an ok result's
  // text into the expected value and an error result's text into the unexpected side.
  auto exec = executor();
  const ActionExecutor& port = exec;
  EXPECT_EQ(port.execute("execute_shell_command", R"({"command": "echo hi"})", ctx), Out("hi"));
  EXPECT_EQ(port.execute("execute_shell_command", "{}", ctx), Out(std::unexpect, "missing 'command' argument"));
}

TEST_F(ExecutorTest, InteractiveShellTakesValuesLiterally) {
  // `bash -i` applies history expansion to `!` inside double quotes.
  ShellPoolSettings s;
  s.interactive = true;
  s.drain_grace = 2s;
  pool = ShellSessionPool::create(s);
  // A generous time-out: an interactive shell runs the user's prompt hooks (.bashrc) before every command.
  tables->declarative_tools.emplace("say", shell_tool("say", "printf '<%s>' \"${args.v}\" ${args.v} '${args.v}'", 120));
  // The value holds history-expansion forms and a dollar sign. Each of the three quoting forms
  // must print it unchanged, giving three identical bracketed copies.
  const std::string v = "a !! b !$ c !-1 \"!\" $x";
  EXPECT_EQ(run("say", R"({"v": "a !! b !$ c !-1 \"!\" $x"})"), ToolResult::ok("<" + v + "><" + v + "><" + v + ">"));
}

TEST_F(ExecutorTest, OtherNamesGoToTheBuiltInTools) {
  // A run memory with no event bus is enough for the file and memory tools. A missing key reads as
  // a bracketed "not found" text, not an error.
  ctx.memory = std::make_shared<engine::RunMemory>(nullptr);
  EXPECT_EQ(run("write_file", R"({"path": "n.txt", "content": "abc"})"), ToolResult::ok("Written 3 bytes to n.txt"));
  EXPECT_EQ(run("read_file", R"({"path": "n.txt"})"), ToolResult::ok("abc"));
  EXPECT_EQ(run("read_memory", R"({"key": "k"})"), ToolResult::ok("[memory key 'k' not found]"));
  // Names with no built-in implementation in this executor give "unknown built-in tool".
  EXPECT_EQ(run("spawn_sub_agent", R"({"task": "t"})"), ToolResult::error("unknown built-in tool: spawn_sub_agent"));
  EXPECT_EQ(run("web_search", R"({"query": "q"})"), ToolResult::error("unknown built-in tool: web_search"));
}

TEST_F(ExecutorTest, ConcurrentCallsOfOneRunAndOfSeveralRuns) {
  // A real SQLite store under root, so every memory write can be counted as an event afterwards.
  auto store = events::SqliteEventStore::open(root / "events.db");
  ASSERT_TRUE(store);
  auto bus = std::make_shared<events::EventBus>(std::make_shared<events::SqliteEventStore>(std::move(*store)));
  // All threads share one memory, which must end up holding every thread's keys.
  auto memory = std::make_shared<engine::RunMemory>(bus);
  auto exec = executor();
  constexpr int kThreads = 4, kCalls = 5;
  std::vector<std::thread> threads;
  std::vector<std::vector<ToolResult>> results(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread works on its own copy of the context and sets its memory there.
      ToolCallContext c = ctx;
      c.memory = memory;
      for (int i = 0; i < kCalls; ++i) {
        std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        // Memory writes use the context's stream, "run-a", so every write event belongs to that
        // run whatever thread makes it.
        results[t].push_back(exec.run("write_memory", R"({"key": ")" + key + R"(", "content": "v"})", c));
        c.stream_id = "run-" + std::to_string(t);  // each thread its own run's shell
        results[t].push_back(exec.run("execute_shell_command", R"({"command": "echo )" + key + R"("})", c));
        // The stream goes back to "run-a" before the next memory write, which keeps the event
        // count below exact.
        c.stream_id = ctx.stream_id;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kCalls; ++i) {
      std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
      // Results alternate: the even indices are the memory writes and the odd ones the echoes of
      // the same key.
      EXPECT_EQ(results[t][2 * i], ToolResult::ok("Stored memory key '" + key + "'"));
      EXPECT_EQ(results[t][2 * i + 1], ToolResult::ok(key));
    }
  // With 4 threads of 5 writes each, 20 keys must be stored.
  EXPECT_EQ(memory->snapshot().size(), std::size_t{kThreads * kCalls});
  // All 20 write events are counted under "run-a", since every write was made with that stream.
  auto n = bus->store()->count("run-a", std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, uint64_t{kThreads * kCalls});
}

// ---- HTTP ----

struct HttpToolTest : ExecutorTest {
  // A local stub server for each HTTP test. url builds addresses on it, and requests returns what
  // it received, in order.
  testing::StubServer server;
};

TEST_F(HttpToolTest, StatusesBodiesAndCaps) {
  using testing::Canned;
  server.on("/ok", Canned::ok("fine"));
  server.on("/empty", Canned::status_body(204, ""));
  server.on("/fail", Canned::status_body(500, "oops"));
  server.on("/odd", Canned::status_body(599, "x"));
  server.on("/big", Canned::ok(std::string(9000, 'g')));
  server.on("/bigfail", Canned::status_body(404, std::string(3000, 'n')));
  // A Latin-1 byte under a declared ISO-8859-1 charset must come back as the UTF-8 "café".
  Canned latin = Canned::ok("caf\xe9");
  latin.content_type = "text/plain; charset=ISO-8859-1";
  server.on("/latin", latin);
  // An invalid byte under plain text comes back as the replacement character, the bytes EF BF BD.
  Canned bad = Canned::ok("a\xff" "b");
  bad.content_type = "text/plain";
  server.on("/bad", bad);
  // The four bytes of "hi" in UTF-16LE, with a quoted charset parameter, decode to "hi".
  Canned utf16 = Canned::ok(std::string("h\0i\0", 4));
  utf16.content_type = "text/plain; charset=\"utf-16le\"";
  server.on("/utf16", utf16);
  server.on("/moved", Canned::redirect(302, "/ok"));
  struct Case {
    std::string path;
    ToolResult want;
  };
  // A successful body is cut at 8000 characters and an error body at 2000. A status with no known
  // reason shows "<unknown status code>", an unrouted path gets the stub's 404 "no route", and the
  // 302 is followed to "/ok".
  const Case cases[] = {
      {"/ok", ToolResult::ok("fine")},
      {"/empty", ToolResult::ok("")},
      {"/fail", ToolResult::error("HTTP 500 Internal Server Error: oops")},
      {"/odd", ToolResult::error("HTTP 599 <unknown status code>: x")},
      {"/missing", ToolResult::error("HTTP 404 Not Found: no route")},
      {"/big", ToolResult::ok(std::string(8000, 'g') + "...\n[truncated at 8000 chars]")},
      {"/bigfail", ToolResult::error("HTTP 404 Not Found: " + std::string(2000, 'n') + "...\n[truncated at 2000 chars]")},
      {"/latin", ToolResult::ok("café")},
      {"/bad", ToolResult::ok("a\xEF\xBF\xBD" "b")},
      {"/utf16", ToolResult::ok("hi")},
      {"/moved", ToolResult::ok("fine")},
  };
  for (const Case& c : cases) {
    // The same tool name is reused for every path, so the entry is replaced each time, not added.
    tables->declarative_tools.insert_or_assign("get", http_tool("get", config::HttpMethod::Get, server.url(c.path)));
    EXPECT_EQ(run("get", "{}"), c.want) << c.path;
  }
  // A tool whose URL is its argument.
  tables->declarative_tools.emplace("fetch", http_tool("fetch", config::HttpMethod::Get, "${args.url}"));
  EXPECT_EQ(run("fetch", R"({"url": ")" + server.url("/ok") + R"(?a=1"})"), ToolResult::ok("fine"));
}

TEST_F(HttpToolTest, RequestsCarryEscapedValues) {
  server.on("/search", testing::Canned::ok("[]"));
  // The value holds a space, an ampersand, what looks like a second query parameter, a quote, a
  // brace, a newline, a backslash and a non-ASCII letter.
  const std::string hostile = "a b&api_key=stolen\"}\n\\é";
  // The shapes of the web_search templates that `kelo init` writes.
  tables->declarative_tools.emplace(
      "get", http_tool("get", config::HttpMethod::Get, server.url("/search") + "?q=${args.query}&count=5",
                       {{"Accept", "application/json"}, {"X-Token", "t-${args.n}"}}));
  // In the JSON body, the string placeholder is escaped inside its quotes, while the bare
  // ${args.n} goes in as the number 5.
  tables->declarative_tools.emplace(
      "post", http_tool("post", config::HttpMethod::Post, server.url("/search"),
                        {{"Content-Type", "application/json"}, {"Authorization", "Bearer secret"}},
                        R"({"query": "${args.query}", "max_results": ${args.n}})"));
  // A PUT body that is not JSON takes the value as it is, giving "raw=5".
  tables->declarative_tools.emplace("plain", http_tool("plain", config::HttpMethod::Put, server.url("/search"), {},
                                                        std::string("raw=${args.n}")));
  // The hostile text is written as a JSON string literal, so the tool receives exactly that value
  // as "query".
  std::string args = "{\"query\": " + [&] {
    std::string s;
    json::write_string(s, hostile);
    return s;
  }() + ", \"n\": 5}";
  EXPECT_EQ(run("get", args), ToolResult::ok("[]"));
  EXPECT_EQ(run("post", args), ToolResult::ok("[]"));
  EXPECT_EQ(run("plain", args), ToolResult::ok("[]"));
  auto reqs = server.requests();
  // Exactly three requests arrive, in the order of the three calls.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Token"), "t-5");
  EXPECT_EQ(reqs[1].method, "POST");
  auto body = json::parse(reqs[1].body);
  ASSERT_TRUE(body) << reqs[1].body;
  // The body the server received must parse as JSON and read back the hostile value unchanged,
  // with max_results the number 5.
  EXPECT_EQ(*body->find("query")->as_string(), hostile);
  EXPECT_EQ(*body->find("max_results"), json::Value(5));
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  // Nothing besides what was configured: no content type of its own, Accept */* by default.
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].body, "raw=5");
  EXPECT_FALSE(reqs[2].has_header("Content-Type"));
  EXPECT_EQ(reqs[2].header("Accept"), "*/*");
}

TEST_F(HttpToolTest, QueryValuesArriveWhole) {
  // cpp-httplib decodes the query it received; the value must come back as one parameter.
  httplib::Server srv;
  std::string seen_q, seen_count;
  srv.Get("/s", [&](const httplib::Request& req, httplib::Response& res) {
    seen_q = req.get_param_value("q");
    seen_count = req.get_param_value("count");
    res.set_content("ok", "text/plain");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  // Waits up to five seconds, in 10 ms steps, for the listener to start before the tool is
  // defined.
  for (int i = 0; i < 500 && !srv.is_running(); ++i) std::this_thread::sleep_for(10ms);
  tables->declarative_tools.emplace("get", http_tool("get", config::HttpMethod::Get,
                                                     "http://127.0.0.1:" + std::to_string(port) +
                                                         "/s?q=${args.q}&count=5"));
  // The value holds "&count=99", "#", "/", "+" and "é". All of it must reach the server as the one
  // "q" parameter, leaving count at 5.
  EXPECT_EQ(run("get", R"({"q": "a b&count=99#frag/é+"})"), ToolResult::ok("ok"));
  // The server is stopped and its thread joined before the strings its handler wrote are read.
  srv.stop();
  t.join();
  EXPECT_EQ(seen_q, "a b&count=99#frag/é+");
  EXPECT_EQ(seen_count, "5");
}

// A cancelled run abandons its HTTP call at once instead of waiting for the answer.
TEST_F(HttpToolTest, CancelAbandonsTheExchange) {
  httplib::Server srv;
  // The handler sets entered once the request is in, then waits on release for up to 60 seconds,
  // so the answer comes only after the test lets it.
  std::atomic<bool> entered{false};
  task::CancelToken release;
  srv.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    entered = true;
    (void)release.wait_for(60s);
    res.set_content("late", "text/plain");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  tables->declarative_tools.emplace(
      "slow", http_tool("slow", config::HttpMethod::Get, "http://127.0.0.1:" + std::to_string(port) + "/slow"));
  task::CancelToken cancel;
  ctx.cancel = cancel;
  // Cancels once the handler has the request, or after about 30 seconds at most, so the
  // cancellation hits a call in progress.
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && !entered; ++i) std::this_thread::sleep_for(10ms);
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  ToolResult r = run("slow", "{}");
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  // The handler is let go only after run has returned, so a quick return cannot come from the
  // server answering.
  release.cancel();
  srv.stop();
  t.join();
  EXPECT_TRUE(entered);
  EXPECT_TRUE(r.is_error) << r.text;
  EXPECT_TRUE(r.text.starts_with("HTTP request failed: ")) << r.text;
  // Well under the handler's 60-second wait, showing the call was abandoned and not answered.
  EXPECT_LT(took, 30s);
}

TEST_F(HttpToolTest, FailuresHideTheQuery) {
  // A port with nobody listening: take one from a server that has gone.
  int dead_port;
  {
    // The stub server is destroyed when this block ends. Its port then has nobody listening, so a
    // connection to it is refused.
    testing::StubServer gone;
    dead_port = gone.port();
  }
  std::string dead = "http://127.0.0.1:" + std::to_string(dead_port);
  tables->declarative_tools.emplace("refused",
                                    http_tool("refused", config::HttpMethod::Get, dead + "/x?api_key=SECRET123"));
  tables->declarative_tools.emplace(
      "header", http_tool("header", config::HttpMethod::Get, server.url("/ok") + "?key=SECRET123",
                          {{"X-Note", "${args.v}"}}));
  tables->declarative_tools.emplace("scheme", http_tool("scheme", config::HttpMethod::Get, "ftp://127.0.0.1/x"));
  server.on("/ok", testing::Canned::ok("fine"));

  // The error names the URL without its query, so "api_key=SECRET123" does not appear in the
  // result.
  EXPECT_EQ(run("refused", "{}"), ToolResult::error("HTTP request failed: error sending request for url (" + dead + "/x)"));
  // A header value with CR LF is refused while the request is built, so no injected header goes
  // out. The tab in the next value is accepted.
  EXPECT_EQ(run("header", R"({"v": "one\r\nX-Injected: yes"})"),
            ToolResult::error("HTTP request failed: builder error"));
  EXPECT_EQ(run("header", R"({"v": "one\ttab"})"), ToolResult::ok("fine"));
  // A header name with a space is refused as a builder error too.
  tables->declarative_tools.emplace("badname", http_tool("badname", config::HttpMethod::Get, server.url("/ok"),
                                                         {{"Bad Name", "v"}}));
  EXPECT_EQ(run("badname", "{}"), ToolResult::error("HTTP request failed: builder error"));
  ToolResult r = run("scheme", "{}");
  EXPECT_TRUE(r.is_error);
  // An ftp URL also fails while building; only the start of the text is fixed.
  EXPECT_TRUE(r.text.starts_with("HTTP request failed: builder error")) << r.text;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the refused header never went out
  EXPECT_EQ(reqs[0].header("X-Note"), "one\ttab");
}

TEST_F(HttpToolTest, BodyBoundAndStalls) {
  using testing::Canned;
  server.on("/huge", Canned::ok(std::string(2000, 'h')));
  server.on("/stall", Canned::ok(std::string(100, 's')).stalled(3000));
  // A 1000-byte cap on bodies and a one-second time-out. The 2000-byte body exceeds the cap, and
  // the stalled route is expected to outlast the time-out. Both end in the same body-reading
  // error.
  ExecutorOptions opts;
  opts.http.max_body_bytes = 1000;
  opts.http.timeout = 1s;
  // This executor is built directly, since the fixture's helper takes no options.
  DefaultActionExecutor exec(tables, pool, nullptr, nullptr, opts);
  tables->declarative_tools.emplace("huge", http_tool("huge", config::HttpMethod::Get, server.url("/huge")));
  tables->declarative_tools.emplace("stall", http_tool("stall", config::HttpMethod::Get, server.url("/stall")));
  EXPECT_EQ(exec.run("huge", "{}", ctx), ToolResult::error("failed to read response body: request or response body error"));
  EXPECT_EQ(exec.run("stall", "{}", ctx), ToolResult::error("failed to read response body: request or response body error"));
}

// ---- MCP ----

using kelo::testing::python;

// Launch spec for the fixture MCP server "fx", run by the test Python on server.py. Any extra
// arguments are appended to its command line.
mcp::McpServerSpec fixture(std::vector<std::string> extra = {}) {
  mcp::McpServerSpec s;
  s.name = "fx";
  s.command = {python(), std::string(KELO_MCP_FIXTURES) + "/server.py"};
  s.command.insert(s.command.end(), extra.begin(), extra.end());
  return s;
}

TEST_F(ExecutorTest, McpToolsThroughTheRegistry) {
  // Each entry maps a qualified tool name to a server name and the tool's name on that server.
  tables->mcp_tools.emplace("mcp__fx__echo", McpToolEntry{"fx", "echo", {}});
  tables->mcp_tools.emplace("mcp__ghost__echo", McpToolEntry{"ghost", "echo", {}});
  EXPECT_EQ(run("mcp__fx__echo", "{}"),
            ToolResult::error("mcp tool 'mcp__fx__echo' called but no registry configured"));

  // The server answers two requests (the handshake and one call), then exits; the next call
  // restarts it once and is made again on the new server.
  auto spec = fixture({"--exit-after", "2"});
  // The two durations match the launch settings below: 10 seconds for start-up and 5 for each
  // call.
  auto conn = mcp::McpConnection::connect(spec, 10s, 5s);
  ASSERT_TRUE(conn) << conn.error().text();
  mcp::McpServerLaunch launch;
  launch.spec = spec;
  launch.init_timeout = 10s;
  launch.call_timeout = 5s;
  // One restart is allowed, which is exactly what the second call below needs.
  launch.max_restarts = 1;
  auto handle = std::make_shared<mcp::McpServerHandle>(*conn, launch);
  auto reg = std::make_shared<mcp::McpServerRegistry>();
  // A sleeper that returns at once, so the restart does not wait.
  reg->set_sleeper([](std::chrono::seconds) {});
  reg->insert("fx", handle);
  auto exec = executor(reg);
  // Blank arguments are sent as an empty object, and the echo tool returns them. This call and the
  // handshake are the two requests the server answers.
  EXPECT_EQ(exec.run("mcp__fx__echo", "  ", ctx), ToolResult::ok("{}"));
  // The server has exited by now, so this call runs on the restarted server. The echo comes back
  // compact with its keys sorted.
  EXPECT_EQ(exec.run("mcp__fx__echo", R"({"b": [1, "x"], "a": 1})", ctx), ToolResult::ok(R"({"a":1,"b":[1,"x"]})"));
  EXPECT_EQ(handle->restart_count(), 1u);
  // Only the first 46 characters are compared: the prefix of the invalid-JSON error.
  EXPECT_EQ(exec.run("mcp__fx__echo", "{oops", ctx).text.substr(0, 46),
            "mcp tool 'mcp__fx__echo' invalid arguments jso");
  // "ghost" is in the tables but not in the registry, so the call fails as a transport error
  // naming the unknown server.
  EXPECT_EQ(exec.run("mcp__ghost__echo", "{}", ctx),
            ToolResult::error("mcp tool 'mcp__ghost__echo' transport error: server config invalid: unknown mcp "
                              "server 'ghost'"));
  // Shuts the server's connection down, allowing 100 ms.
  handle->connection()->shutdown(100ms);
}

// ---- Python ----

// An invoker standing in for the bridge: records where and with what it was called.
struct RecordingInvoker : PythonToolInvoker {
  std::thread::id thread;
  json::Value seen;
  std::shared_ptr<const ToolTables> tables;
  // Records the calling thread, the arguments and the tables. "boom" throws to test how exceptions
  // surface, and "gone" returns the not-registered error.
  ToolResult run(const std::string& name, const json::Value& arguments,
                 const std::shared_ptr<const ToolTables>& t) override {
    thread = std::this_thread::get_id();
    seen = arguments;
    tables = t;
    if (name == "boom") throw std::runtime_error("bridge broke");
    if (name == "gone") return ToolResult::error(python_tool_error(PythonFailure::NotRegistered, name));
    return ToolResult::ok(name + ":" + json::to_compact(arguments));
  }
};

TEST_F(ExecutorTest, PythonToolsRunOnTheirOwnThread) {
  for (const char* n : {"py", "boom", "gone"}) tables->python_tools.emplace(n);
  // With no invoker configured, a listed Python tool reports that it is not registered.
  EXPECT_EQ(run("py", "{}"), ToolResult::error("python tool 'py' not registered"));

  auto inv = std::make_shared<RecordingInvoker>();
  auto exec = executor(nullptr, inv);
  // Whitespace-only arguments reach the invoker as an empty object.
  EXPECT_EQ(exec.run("py", " \n ", ctx), ToolResult::ok("py:{}"));
  // The invoker ran on a thread other than the caller's.
  EXPECT_NE(inv->thread, std::this_thread::get_id());
  // The invoker receives the executor's own tables object, not a copy.
  EXPECT_EQ(inv->tables.get(), tables.get());
  EXPECT_EQ(exec.run("py", "[1, 2]", ctx), ToolResult::ok("py:[1,2]"));  // any value is passed on
  // Arguments that fail to parse never reach the invoker. The reader's error is reported with its
  // line and column.
  EXPECT_EQ(exec.run("py", "{\"a\": ", ctx),
            ToolResult::error("python tool 'py' invalid arguments json: EOF while parsing a value at line 1 column 6"));
  EXPECT_EQ(exec.run("gone", "{}", ctx), ToolResult::error("python tool 'gone' not registered"));
  ToolResult r = exec.run("boom", "{}", ctx);
  EXPECT_TRUE(r.is_error);
  // A thrown exception comes back as a "join:" error that contains the exception's message.
  EXPECT_TRUE(r.text.starts_with("python tool 'boom' join: ")) << r.text;
  EXPECT_NE(r.text.find("bridge broke"), std::string::npos) << r.text;

  // The error text for each failure kind: the tool's name, a label for the kind, then the detail.
  EXPECT_EQ(python_tool_error(PythonFailure::Raised, "t", "TypeError: f() got an unexpected keyword argument 'x'"),
            "python tool 't' raised: TypeError: f() got an unexpected keyword argument 'x'");
  EXPECT_EQ(python_tool_error(PythonFailure::ArgConversion, "t", "E: m"), "python tool 't' arg conversion: E: m");
  EXPECT_EQ(python_tool_error(PythonFailure::Coroutine, "t", "ValueError: "), "python tool 't' coroutine: ValueError: ");
  EXPECT_EQ(python_tool_error(PythonFailure::Str, "t", "E: m"), "python tool 't' str(): E: m");
}

// An invoker whose function runs until the test lets it end.
struct BlockedInvoker : PythonToolInvoker {
  task::CancelToken release;
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  ToolResult run(const std::string&, const json::Value&, const std::shared_ptr<const ToolTables>&) override {
    entered = true;
    // Blocks until the test releases it, or for 60 seconds at most. The returned flag shows when
    // it has ended.
    release.wait_for(60s);
    returned = true;
    return ToolResult::ok("late");
  }
};

TEST_F(ExecutorTest, CancelledPythonCallIsNotWaitedFor) {
  tables->python_tools.emplace("nap");
  auto inv = std::make_shared<BlockedInvoker>();
  auto exec = executor(nullptr, inv);
  task::CancelToken cancel;
  ctx.cancel = cancel;
  std::thread canceller([&] {
    // Cancels once the function has started, or after about 30 seconds, in 5 ms steps.
    for (int i = 0; i < 6000 && !inv->entered; ++i) std::this_thread::sleep_for(5ms);
    cancel.cancel();
  });
  ToolResult r = exec.run("nap", "{}", ctx);
  canceller.join();
  // The cancelled call returns the cancellation error without waiting for the function.
  EXPECT_EQ(r, ToolResult::error("python tool 'nap' join: the run was cancelled during the call"));
  EXPECT_FALSE(inv->returned);  // the function still runs, on its own
  // Lets the abandoned function finish, then waits up to about 30 seconds for it to return before
  // the test ends.
  inv->release.cancel();
  for (int i = 0; i < 6000 && !inv->returned; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(inv->returned);
}

}  // namespace
}  // namespace kelo::runtime
