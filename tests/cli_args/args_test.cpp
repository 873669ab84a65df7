/*
 * Tests the command-line parser. try_parse_cli_args returns either a parsed Cli, whose command
 * member holds one of the cmd:: structs, or a cliargs::Exit carrying an exit code, the text to
 * print and whether it goes to standard error. The helpers build argument lists with "kelo" as the
 * program name. They turn an unexpected outcome into a test failure but still return a default
 * value, so one bad case does not stop the rest. The tests cover usage errors, help and version
 * output, defaults, repeated and attached options, and the pass-through command line of mcp probe.
 */
#include "cli/args/args.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace kelo::cli {
namespace {

// Puts "kelo" first, the element the parser takes as the program name shown in usage text.
std::vector<std::string> line(std::initializer_list<const char*> words) {
  std::vector<std::string> out{"kelo"};
  for (const char* w : words) out.emplace_back(w);
  return out;
}

// Returns an empty Cli on an Exit so the caller can go on; the failure has already been recorded.
Cli ok(const std::vector<std::string>& args) {
  auto r = try_parse_cli_args(args);
  if (auto* e = std::get_if<cliargs::Exit>(&r)) {
    ADD_FAILURE() << "unexpected exit " << e->code << ":\n" << e->text;
    return Cli{};
  }
  return std::get<Cli>(std::move(r));
}

// Works the opposite way to ok: an Exit is returned as is, while a successful parse is recorded as
// a failure and yields a default Exit.
cliargs::Exit exit_of(const std::vector<std::string>& args) {
  auto r = try_parse_cli_args(args);
  if (auto* e = std::get_if<cliargs::Exit>(&r)) return *e;
  ADD_FAILURE() << "parse unexpectedly succeeded";
  return {};
}

// On a mismatch the expectation fails and a default T is returned, instead of letting std::get
// throw.
template <class T>
T as(const Cli& cli) {
  EXPECT_TRUE(std::holds_alternative<T>(cli.command));
  return std::holds_alternative<T>(cli.command) ? std::get<T>(cli.command) : T{};
}

// Usage errors exit with code 2 and write to standard error; help and version requests exit with 0
// and write to standard output.
TEST(CliArgs, UsageErrorsAndHelpOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool to_stderr;
    const char* contains;
  };
  // The first case has no program name at all and still yields root usage. Among the limit cases,
  // -1 and 2^64 (18446744073709551616) are rejected, while 2^64-1 is accepted in
  // NumbersAndDefaults. Boolean flags reject an =value, and --version belongs only to the root
  // command.
  const Case cases[] = {
      {{}, 2, true, "Usage: kelo [OPTIONS] <COMMAND>"},
      {line({}), 2, true, "Commands:\n  init "},
      {line({"--no-venv"}), 2, true, "'kelo' requires a subcommand but one was not provided"},
      {line({"mcp"}), 2, true, "Usage: kelo mcp [OPTIONS] <COMMAND>"},
      {line({"--no-venv", "mcp", "--no-venv"}), 2, true, "cannot be used multiple times"},
      {line({"mcp", "--no-venv"}), 2, true, "'kelo mcp' requires a subcommand"},
      {line({"mcp", "probe"}), 2, true, "<NAME>"},
      {line({"--version"}), 0, false, "kelo 0.7.3\n"},
      {line({"-V"}), 0, false, "kelo 0.7.3\n"},
      {line({"run", "--version"}), 2, true, "unexpected argument '--version' found"},
      {line({"run", "--help"}), 0, false, "Usage: kelo run [OPTIONS] <PIPELINE>"},
      {line({"run", "-h"}), 0, false, "Pipeline name to execute"},
      {line({"run"}), 2, true, "the following required arguments were not provided:\n  <PIPELINE>"},
      {line({"run", "main", "other"}), 2, true, "unexpected argument 'other' found"},
      {line({"ini"}), 2, true, "a similar subcommand exists: 'init'"},
      // A transposition is one edit: `run`, not `runs` (two).
      {line({"rnu"}), 2, true, "a similar subcommand exists: 'run'\n"},
      {line({"evnets"}), 2, true, "a similar subcommand exists: 'events'"},
      {line({"events", "--limit", "abc"}), 2, true, "invalid value 'abc' for '--limit <LIMIT>'"},
      {line({"events", "--limit", "-1"}), 2, true, "error:"},
      {line({"events", "-l", "10x"}), 2, true, "invalid value '10x'"},
      {line({"events", "-l", "18446744073709551616"}), 2, true, "invalid value"},
      {line({"events", "--raw=1"}), 2, true, "error:"},
      {line({"serve", "a", "--all"}), 2, true, "cannot be used with"},
      {line({"serve", "--poll-interval-ms", "x"}), 2, true, "invalid value 'x'"},
      {line({"resume", "S"}), 2, true, "--from-step <FROM_STEP>"},
      {line({"resume", "--from-step", "s"}), 2, true, "<STREAM>"},
      {line({"init", "--example"}), 2, true, "a value is required for '--example <EXAMPLE>'"},
      {line({"init", "-n", "a", "--name", "b"}), 2, true, "cannot be used multiple times"},
      {line({"fetch", "x"}), 2, true, "unexpected argument 'x'"},
      {line({"runs", "main"}), 2, true, "unexpected argument 'main'"},
      {line({"schema", "agent", "pipeline"}), 2, true, "unexpected argument 'pipeline'"},
      {line({"pipelines", "x"}), 2, true, "unexpected argument"},
      {line({"mcp", "probe", "fs", "--init-timeout-secs", "x"}), 2, true, "invalid value 'x'"},
      {line({"mcp", "serve", "--dir", "a", "--dir", "b"}), 2, true, "cannot be used multiple times"},
      {line({"mcp", "serve", "--expose-observability=yes"}), 2, true, "error:"},
      {line({"--no-venv", "--no-venv", "run", "x"}), 2, true, "cannot be used multiple times"},
      {line({"help", "run"}), 0, false, "Usage: kelo run"},
      {line({"help", "nope"}), 2, true, "unrecognized subcommand 'nope'"},
      {line({"run", "--bogus", "x"}), 2, true, "unexpected argument '--bogus' found"},
  };
  // SCOPED_TRACE labels every failure with its argument list, since all cases share one loop.
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& w : c.args) joined += w + " ";
    SCOPED_TRACE(joined);
    cliargs::Exit e = exit_of(c.args);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.to_stderr, c.to_stderr);
    EXPECT_NE(e.text.find(c.contains), std::string::npos) << e.text;
    // Every error text for a non-empty argument list carries the hint to try --help.
    if (c.code == 2 && c.args.size() > 1 && e.text.starts_with("error:")) {
      EXPECT_NE(e.text.find("For more information, try '--help'."), std::string::npos);
    }
  }
}

// Usage text names the program by the last path component of the first argument, keeping its
// extension.
TEST(CliArgs, DisplayNameIsLastPathComponent) {
  cliargs::Exit e = exit_of({"tools/kelo.exe", "run"});
  EXPECT_NE(e.text.find("Usage: kelo.exe run [OPTIONS] <PIPELINE>"), std::string::npos) << e.text;
}

// Each name is searched for from the previous match onward, so the check fails if any command is
// missing or out of order. A match needs a line starting with two spaces and the name followed by
// a space, so "run" is not found inside "runs".
TEST(CliArgs, RootHelpListsCommandsInOrderThenHelp) {
  cliargs::Exit e = exit_of(line({"--help"}));
  EXPECT_EQ(e.code, 0);
  const char* order[] = {"init", "run", "events", "verify", "serve", "fetch", "pipelines",
                         "runs", "observe", "resume", "mcp", "schema", "help"};
  std::size_t at = e.text.find("Commands:");
  ASSERT_NE(at, std::string::npos);
  for (const char* name : order) {
    std::size_t next = e.text.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  EXPECT_NE(e.text.find("--no-venv"), std::string::npos);
}

// -h prints the short help, which omits the second part of a long description; --help prints it
// whole.
TEST(CliArgs, LongDescriptionsOnlyInLongHelp) {
  const std::string second = "Steps upstream of `--from-step` are frozen";
  EXPECT_EQ(exit_of(line({"resume", "-h"})).text.find(second), std::string::npos);
  EXPECT_NE(exit_of(line({"resume", "--help"})).text.find(second), std::string::npos);
  const std::string fetch_second = "Pipeline-run commands (`run`, `serve`, `resume`)";
  EXPECT_EQ(exit_of(line({"fetch", "-h"})).text.find(fetch_second), std::string::npos);
  EXPECT_NE(exit_of(line({"fetch", "--help"})).text.find(fetch_second), std::string::npos);
  // The global flag shows in every command's help.
  EXPECT_NE(exit_of(line({"mcp", "serve", "-h"})).text.find("--no-venv"), std::string::npos);
}

// The global flag is accepted both before and after the subcommand.
TEST(CliArgs, RunAndGlobalFlag) {
  Cli a = ok(line({"--no-venv", "run", "main"}));
  EXPECT_TRUE(a.no_venv);
  Cli b = ok(line({"run", "main", "--no-venv"}));
  EXPECT_TRUE(b.no_venv);
  Cli c = ok(line({"run", "main"}));
  EXPECT_FALSE(c.no_venv);
  auto run = as<cmd::Run>(c);
  EXPECT_EQ(run.pipeline, "main");
  EXPECT_TRUE(run.inputs.empty());
  EXPECT_FALSE(run.approval || run.callback_url || run.dir);

  // -i may repeat and may be attached to its value (-ic=3). Its value is kept whole, so a=1,b=2 is
  // not split on the comma. --approval takes its value after an equals sign.
  auto r2 = as<cmd::Run>(ok(line({"run", "main", "-i", "a=1", "--input", "b=2", "-ic=3", "-i", "a=1,b=2", "-d", "p",
                                  "--approval=terminal"})));
  EXPECT_EQ(r2.inputs, (std::vector<std::string>{"a=1", "b=2", "c=3", "a=1,b=2"}));
  EXPECT_EQ(r2.dir->string(), "p");
  EXPECT_EQ(*r2.approval, "terminal");
}

// Both limits default to 50. Numbers accept a leading plus sign and zero, and
// 18446744073709551615, the largest 64-bit unsigned value, is accepted as is.
TEST(CliArgs, NumbersAndDefaults) {
  auto ev = as<cmd::Events>(ok(line({"events"})));
  EXPECT_EQ(ev.limit, 50u);
  EXPECT_FALSE(ev.raw || ev.verbose || ev.stream || ev.kind);
  EXPECT_EQ(as<cmd::Events>(ok(line({"events", "--limit", "+7"}))).limit, 7u);
  EXPECT_EQ(as<cmd::Events>(ok(line({"events", "-l", "0"}))).limit, 0u);
  EXPECT_EQ(as<cmd::Events>(ok(line({"events", "-l", "18446744073709551615"}))).limit, 18446744073709551615ull);
  auto ev2 = as<cmd::Events>(ok(line({"events", "--raw", "-v", "-s", "S", "-k", "tool_call_completed"})));
  EXPECT_TRUE(ev2.raw && ev2.verbose);
  EXPECT_EQ(*ev2.stream, "S");
  EXPECT_EQ(*ev2.kind, "tool_call_completed");
  EXPECT_EQ(as<cmd::Runs>(ok(line({"runs"}))).limit, 50u);
  auto runs = as<cmd::Runs>(ok(line({"runs", "-p", "main", "-l", "5", "--raw"})));
  EXPECT_EQ(*runs.pipeline, "main");
  EXPECT_EQ(runs.limit, 5u);
  EXPECT_TRUE(runs.raw);
}

// serve takes any number of pipeline names, or --all; the usage cases show the two cannot be
// combined. The poll interval defaults to 100 and may be 0.
TEST(CliArgs, ServeResumeSchemaObserve) {
  auto s = as<cmd::Serve>(ok(line({"serve", "a", "b", "c"})));
  EXPECT_EQ(s.pipelines, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(s.all);
  EXPECT_EQ(s.poll_interval_ms, 100u);
  auto s2 = as<cmd::Serve>(ok(line({"serve", "--all", "--poll-interval-ms", "0"})));
  EXPECT_TRUE(s2.all);
  EXPECT_TRUE(s2.pipelines.empty());
  EXPECT_EQ(s2.poll_interval_ms, 0u);
  EXPECT_TRUE(as<cmd::Serve>(ok(line({"serve"}))).pipelines.empty());

  auto r = as<cmd::Resume>(ok(line({"resume", "S", "--from-step", "s", "--dry-run"})));
  EXPECT_EQ(r.stream, "S");
  EXPECT_EQ(r.from_step, "s");
  EXPECT_TRUE(r.dry_run);

  auto sc = as<cmd::Schema>(ok(line({"schema"})));
  EXPECT_FALSE(sc.kind || sc.all);
  auto sc2 = as<cmd::Schema>(ok(line({"schema", "project", "--all"})));
  EXPECT_EQ(*sc2.kind, "project");
  EXPECT_TRUE(sc2.all);
  EXPECT_EQ(*as<cmd::Observe>(ok(line({"observe", "-r", "S"}))).run, "S");
  EXPECT_EQ(*as<cmd::Verify>(ok(line({"verify", "-s", "S"}))).stream, "S");
  auto init = as<cmd::Init>(ok(line({"init"})));
  EXPECT_FALSE(init.name || init.example);
}

// After the server name, the first word that is not a probe option starts the server command, and
// every later word goes to it verbatim, even -h, --env and --no-venv. A -- may also mark the start
// explicitly, and unknown options such as --bogus or -y begin the command too.
TEST(CliArgs, McpProbeCommandLine) {
  auto probe = [](std::initializer_list<const char*> words) {
    std::vector<std::string> args{"kelo", "mcp", "probe"};
    for (const char* w : words) args.emplace_back(w);
    Cli cli = ok(args);
    return std::get<cmd::McpProbe>(as<cmd::Mcp>(cli).command);
  };
  using V = std::vector<std::string>;
  auto a = probe({"fs", "--", "srv", "-y", "arg"});
  EXPECT_EQ(a.name, "fs");
  EXPECT_EQ(a.command, (V{"srv", "-y", "arg"}));
  EXPECT_EQ(probe({"fs", "srv", "-y", "arg"}).command, (V{"srv", "-y", "arg"}));
  auto b = probe({"fs", "--env", "A=1", "--env=B=2", "--", "srv"});
  EXPECT_EQ(b.env, (V{"A=1", "B=2"}));
  EXPECT_EQ(b.command, (V{"srv"}));
  auto c = probe({"fs", "srv", "--env", "A=1", "-h", "--no-venv"});
  EXPECT_TRUE(c.env.empty());
  EXPECT_EQ(c.command, (V{"srv", "--env", "A=1", "-h", "--no-venv"}));
  // With no command the vector is empty, and the timeouts keep their defaults of 15 and 30.
  auto d = probe({"fs"});
  EXPECT_TRUE(d.command.empty());
  EXPECT_EQ(d.init_timeout_secs, 15u);
  EXPECT_EQ(d.call_timeout_secs, 30u);
  EXPECT_EQ(probe({"fs", "-y"}).command, (V{"-y"}));
  EXPECT_EQ(probe({"fs", "--bogus", "x"}).command, (V{"--bogus", "x"}));
}

// Without options, the scope is "session", observability is not exposed, and no directory is set;
// --include and --exclude collect repeated values in order.
TEST(CliArgs, McpServe) {
  auto serve = [](std::vector<std::string> words) {
    std::vector<std::string> args{"kelo", "mcp", "serve"};
    args.insert(args.end(), words.begin(), words.end());
    return std::get<cmd::McpServe>(as<cmd::Mcp>(ok(args)).command);
  };
  auto a = serve({});
  EXPECT_EQ(a.observability_scope, "session");
  EXPECT_FALSE(a.expose_observability);
  EXPECT_TRUE(a.include.empty() && a.exclude.empty() && !a.dir);
  auto b = serve({"-d", "proj", "--include", "a*", "--include", "b", "--exclude", "a1", "--observability-scope",
                  "everything", "--expose-observability"});
  EXPECT_EQ(b.dir->string(), "proj");
  EXPECT_EQ(b.include, (std::vector<std::string>{"a*", "b"}));
  EXPECT_EQ(b.exclude, (std::vector<std::string>{"a1"}));
  EXPECT_EQ(b.observability_scope, "everything");
  EXPECT_TRUE(b.expose_observability);
}

// format_cli_error prefixes the message with "error: " and appends the root usage line and the
// --help hint, the same layout the parser's own errors use.
TEST(CliArgs, FillErrorsCarryRootUsage) {
  std::string text = format_cli_error("kelo", "the following required argument was not provided: name");
  EXPECT_EQ(text,
            "error: the following required argument was not provided: name\n\nUsage: kelo [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace kelo::cli
