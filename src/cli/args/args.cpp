/*
 * Builds kelo's command-line grammar as a tree of CommandDef and ArgDef values and turns a parse
 * result into a typed Cli. Small builders (option, flag, repeat, with_default, positional,
 * command) fill ArgDef and CommandDef fields. build_root_command adds the global no-venv flag and
 * every subcommand, and try_parse_cli_args parses against a freshly built tree. It then maps the
 * matched subcommand name to its cmd:: struct, reading values by the string ids the builders gave.
 * An id or command name renamed in a builder must also be renamed in that lookup, or the lookup
 * finds nothing. Usage errors come back as a cliargs::Exit carrying text formatted against the
 * tree and the value 2.
 */
#include "cli/args/args.hpp"

#include <utility>

namespace kelo::cli {

using cliargs::ArgDef;
using cliargs::ArgKind;
using cliargs::CommandDef;
using cliargs::ValueType;

namespace {

// Shared help text for the --approval option of run, serve and resume.
constexpr const char* kApprovalHelp =
    "Override approval routing. Accepts \"terminal\" or \"webhook\" (legacy escape hatch). When omitted, the runtime "
    "uses the `approvals:` section in `project.yml` (or falls back to a terminal prompt when that section is absent)";
// Used by run and serve; resume gives its --callback-url a shorter help text of its own.
constexpr const char* kCallbackHelp =
    "Webhook callback URL for approval notifications (requires --approval=webhook)";
constexpr const char* kDirCwdHelp = "Project root directory (defaults to cwd)";
constexpr const char* kDirHelp = "Project root directory";

// The base builder that the others start from. Callers pass 0 and an empty long name when an
// argument has no short or long form.
ArgDef option(std::string id, char short_name, std::string long_name, std::string help,
              ValueType type = ValueType::Text) {
  ArgDef a;
  // value_name is copied from id before id is moved out below, so this order must stay. The copy
  // is upper-cased in ASCII, e.g. "poll_interval_ms" becomes "POLL_INTERVAL_MS".
  a.value_name = id;
  for (char& c : a.value_name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  a.id = std::move(id);
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  a.kind = ArgKind::Option;
  a.type = type;
  a.help = std::move(help);
  return a;
}

// Goes through option, so a flag also gets the upper-cased value_name and Text type; only its kind
// changes.
ArgDef flag(std::string id, char short_name, std::string long_name, std::string help) {
  ArgDef a = option(std::move(id), short_name, std::move(long_name), std::move(help));
  a.kind = ArgKind::Flag;
  return a;
}

// Keeps the derived value_name unless a non-empty one is given, e.g. "KEY=VALUE" for --input or
// "GLOB" for --include.
ArgDef repeat(ArgDef a, std::string value_name = {}) {
  a.kind = ArgKind::RepeatOption;
  if (!value_name.empty()) a.value_name = std::move(value_name);
  return a;
}

// The default is stored as text, e.g. "50" for --limit, and is parsed by number() when read.
ArgDef with_default(ArgDef a, std::string value) {
  a.default_value = std::move(value);
  return a;
}

// A positional has neither a short nor a long name; only its id and help identify it.
ArgDef positional(std::string id, std::string help, bool required) {
  ArgDef a = option(std::move(id), 0, "", std::move(help));
  a.kind = ArgKind::Positional;
  a.required = required;
  return a;
}

// Every command's directory argument uses the id "dir", short 'd' and Path type, which is what
// path(s, "dir") reads in try_parse_cli_args.
ArgDef dir_arg(const char* help) { return option("dir", 'd', "dir", help, ValueType::Path); }

CommandDef command(std::string name, std::string about, std::vector<ArgDef> args,
                   std::optional<std::string> long_about = std::nullopt) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.long_about = std::move(long_about);
  c.args = std::move(args);
  return c;
}

// Adds the probe and serve subcommands under mcp. Their ids are read back in the mcp branch of
// try_parse_cli_args.
void mcp_cli_args(CommandDef& mcp) {
  ArgDef name = positional("name", "Name used in the handshake (cosmetic — doesn't have to match project.yml)", true);
  ArgDef env = repeat(option("env", 0, "env",
                             "Extra env var for the child process, repeatable. Only PATH is auto-forwarded from the "
                             "parent; everything else stays out of the child unless named here"),
                      "KEY=VALUE");
  ArgDef command_arg = positional("command", "Command and args for the MCP server (prefix with `--`)", false);
  // A trailing positional list, so every word after `--` becomes part of the server command, even
  // words that look like options.
  command_arg.kind = ArgKind::PositionalList;
  command_arg.trailing = true;
  mcp.subcommands.push_back(command(
      "probe", "Spawn an MCP server, handshake, list its tools, and shut down",
      {name, env,
       with_default(option("init_timeout_secs", 0, "init-timeout-secs", "Handshake deadline in seconds", ValueType::U64),
                    "15"),
       with_default(option("call_timeout_secs", 0, "call-timeout-secs",
                           "Per-call deadline in seconds (affects tools/list here)", ValueType::U64),
                    "30"),
       command_arg},
      "Spawn an MCP server, handshake, list its tools, and shut down.\n\n"
      "Does not require a project directory or an LLM — use it to discover what a server advertises before writing "
      "an `allow:` whitelist.\n\n"
      "Example: kelo mcp probe fs -- npx -y <filesystem-server-package> /tmp kelo mcp probe fetch -- uvx "
      "<fetch-server-package>"));

  ArgDef include = repeat(option("include", 0, "include",
                                 "Only expose pipelines whose name matches one of these globs (`*`, `?`). When "
                                 "omitted, every pipeline that has `expose.mcp:` is exposed"),
                          "GLOB");
  ArgDef exclude = repeat(
      option("exclude", 0, "exclude", "Hide pipelines whose name matches one of these globs. Applied after `--include`"),
      "GLOB");
  // The default "session" is what lets try_parse_cli_args dereference this value without a check.
  ArgDef scope = with_default(
      option("observability_scope", 0, "observability-scope",
             "Which runs the observability tools can see: `session` (default — only runs this serve process started) "
             "or `all` (every run in the store; single-user dev only)"),
      "session");
  // Set after with_default and replaces the upper-cased id as the displayed value name.
  scope.value_name = "session|all";
  mcp.subcommands.push_back(command(
      "serve", "Serve this project's pipelines as MCP tools over stdio (ADR-0033)",
      {include, exclude, option("dir", 'd', "dir", "Project directory (defaults to the current working directory)",
                                ValueType::Path),
       flag("expose_observability", 0, "expose-observability",
            "Expose read-only observability tools (`kelo.runs.*`, ADR-0034) so a connected agent can introspect its "
            "own run traces. Off by default to keep the tool catalog lean"),
       scope},
      "Serve this project's pipelines as MCP tools over stdio (ADR-0033).\n\n"
      "Pipelines opt in by declaring `expose.mcp:` in their YAML. A plain `tools/call` blocks until the pipeline "
      "terminates; clients that support SEP-1686 Tasks can task-augment the call to run it in the background "
      "(`expose.mcp.mode: async` marks pipelines where callers should do so).\n\n"
      "Example: {\"command\": \"kelo\", \"args\": [\"mcp\", \"serve\", \"--dir\", \"/path/to/project\"]}"));
}

// Appends every top-level subcommand to root. Each name here needs a matching branch in
// try_parse_cli_args, or parsing it ends in the "wasn't recognized" error.
CommandDef build_subcommands(CommandDef root) {
  ArgDef inputs = repeat(option("inputs", 'i', "input", "Pipeline input in KEY=VALUE format (repeatable)"), "KEY=VALUE");
  root.subcommands.push_back(command(
      "init", "Initialize a new kelo project in the current directory",
      {option("name", 'n', "name", "Project name (defaults to directory name)"),
       option("example", 0, "example", "Scaffold from a built-in example. Currently only \"telegram\"")}));
  root.subcommands.push_back(command("run", "Run a pipeline",
                                     {positional("pipeline", "Pipeline name to execute", true), inputs,
                                      option("approval", 0, "approval", kApprovalHelp),
                                      option("callback_url", 0, "callback-url", kCallbackHelp), dir_arg(kDirCwdHelp)}));
  root.subcommands.push_back(command(
      "events", "List and inspect events from the store",
      {option("stream", 's', "stream", "Filter by stream ID (replaces the old `replay` command)"),
       option("kind", 'k', "kind", "Filter by event kind tag"),
       with_default(option("limit", 'l', "limit", "Maximum number of events to show", ValueType::U64), "50"),
       flag("raw", 0, "raw", "Emit raw output (one JSON event per line, pipe-friendly)"),
       flag("verbose", 'v', "verbose", "Show extended detail for each event"), dir_arg(kDirHelp)}));
  root.subcommands.push_back(command(
      "verify", "Verify hash chain integrity of the event store",
      {option("stream", 's', "stream", "Verify a specific stream (otherwise all streams)"), dir_arg(kDirHelp)}));

  // Optional so that `--all` can stand alone. Requiring names when `--all` is absent is left to
  // the serve command itself; this parser does not check it.
  ArgDef pipelines = positional("pipelines",
                                "Pipeline name(s) to serve. Accepts one or more positional names (`kelo serve foo "
                                "bar`); use `--all` to serve every pipeline in the project. Required unless `--all` "
                                "is given",
                                false);
  pipelines.kind = ArgKind::PositionalList;
  // The conflict is declared on both sides: here and on `all` below.
  pipelines.conflicts = {"all"};
  ArgDef all = flag("all", 0, "all",
                    "Serve every pipeline declared in the project. Mutually exclusive with positional pipeline names");
  all.conflicts = {"pipelines"};
  // Has no default, so an absent value stays nullopt in cmd::Serve. A value of 0 is rejected in
  // try_parse_cli_args.
  ArgDef max_runs = option("max_concurrent_runs", 0, "max-concurrent-runs",
                           "Most pipeline runs in progress at once; further requests wait in arrival order. Defaults "
                           "to twice the number of processor cores, at least 4",
                           ValueType::U64);
  max_runs.value_name = "N";
  root.subcommands.push_back(command(
      "serve", "Run pipelines as a long-lived service that reacts to PipelineRequested events",
      {pipelines, all,
       with_default(option("poll_interval_ms", 0, "poll-interval-ms",
                           "Polling interval for the cross-process store watcher (ms)", ValueType::U64),
                    "100"),
       option("approval", 0, "approval", kApprovalHelp), option("callback_url", 0, "callback-url", kCallbackHelp),
       dir_arg(kDirCwdHelp), max_runs}));
  root.subcommands.push_back(command(
      "fetch", "Sync the project's `.venv` from `pyproject.toml` (wraps `uv sync`)", {dir_arg(kDirCwdHelp)},
      "Sync the project's `.venv` from `pyproject.toml` (wraps `uv sync`).\n\n"
      "Pipeline-run commands (`run`, `serve`, `resume`) automatically re-exec inside `./.venv/bin/python` when it "
      "exists, so user `@tool` imports resolve against the project's deps. `kelo fetch` is what creates / refreshes "
      "that `.venv`."));
  root.subcommands.push_back(command("pipelines", "List pipelines defined in the project", {dir_arg(kDirHelp)}));
  root.subcommands.push_back(command(
      "runs", "List pipeline runs recorded in the event store",
      {option("pipeline", 'p', "pipeline", "Filter by pipeline name"),
       with_default(option("limit", 'l', "limit", "Maximum number of runs to show", ValueType::U64), "50"),
       flag("raw", 0, "raw", "Emit raw JSON output (one run per line)"), dir_arg(kDirHelp)}));
  root.subcommands.push_back(command("observe", "Interactive TUI for browsing runs, pipeline graph, and event timeline",
                                     {option("run", 'r', "run", "Pre-select a run by stream id"), dir_arg(kDirHelp)}));
  ArgDef from_step =
      option("from_step", 0, "from-step", "Step id at which to fork — this step and everything downstream re-run");
  // Required even though it is an option, so `--from-step` must be given and its value can be
  // dereferenced unchecked later.
  from_step.required = true;
  root.subcommands.push_back(command(
      "resume", "Fork-resume a previous pipeline run from a chosen step (ADR-0018)",
      {positional("stream", "Parent stream id (see `kelo runs` / `kelo observe`)", true), from_step,
       flag("dry_run", 0, "dry-run",
            "Print the resume plan (frozen vs re-executed steps) and exit without writing any new events"),
       option("approval", 0, "approval", kApprovalHelp),
       option("callback_url", 0, "callback-url", "Webhook callback URL for approval notifications"),
       dir_arg(kDirCwdHelp)},
      "Fork-resume a previous pipeline run from a chosen step (ADR-0018).\n\n"
      "Steps upstream of `--from-step` are frozen — their events from the parent stream are copied to a new stream "
      "and they are not re-executed. The fork step and its DAG-descendants run from scratch using the current "
      "pipelines/agents config from disk."));
  CommandDef mcp = command("mcp", "MCP server utilities (probe a server, inspect tools)", {});
  mcp_cli_args(mcp);
  // With no probe or serve word, mcp is refused by the parser and shows help, as the root command
  // does.
  mcp.subcommand_required = true;
  mcp.help_when_empty = true;
  root.subcommands.push_back(std::move(mcp));
  root.subcommands.push_back(command("schema", "Print JSON Schema for a config kind (project, agent, pipeline, tool)",
                                     {positional("kind", "Config kind: project, agent, pipeline, tool", false),
                                      flag("all", 0, "all", "Print schemas for all config kinds")}));
  return root;
}

// std::get throws if the text did not parse as a u64. Each call site reads either an id with a
// default or one whose presence was just checked (--max-concurrent-runs), so the value_or("")
// fallback is not reached there.
std::uint64_t number(const cliargs::Matches& m, const char* id) {
  auto v = cliargs::parse_u64(m.value(id).value_or(""));
  return std::get<std::uint64_t>(v);  // validated and defaulted by the parser
}

// An absent argument stays nullopt rather than becoming an empty path, leaving the default
// directory to the command.
std::optional<std::filesystem::path> path(const cliargs::Matches& m, const char* id) {
  auto v = m.value(id);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

}  // namespace

CommandDef build_root_command() {
  CommandDef root;
  root.name = "kelo";
  ArgDef no_venv = flag("no_venv", 0, "no-venv",
                        "Skip the per-project `.venv` re-exec on pipeline-run commands (ADR-0032). Useful for "
                        "contributor workflows where the global `kelo` binary already lives in the right Python env");
  // global lets --no-venv be accepted alongside any subcommand, and its value is read from the
  // root matches (m), not from the subcommand's.
  no_venv.global = true;
  root.args.push_back(no_venv);
  root = build_subcommands(std::move(root));
  root.subcommand_required = true;
  root.help_when_empty = true;
  root.about = "Event-sourced agent engine with boundary contracts, hash-chain audit, and declarative pipelines";
  root.version = kVersion;
  return root;
}

// Rebuilds the whole command tree on every call, so messages always use the current root's usage.
std::string format_cli_error(const std::string& display_name, const std::string& message) {
  return cliargs::format_error(build_root_command(), display_name, message);
}

// Returns either a Cli or an Exit: the parser's own Exit for help, version or usage errors, or one
// built here for errors the parser leaves through.
std::variant<Cli, cliargs::Exit> try_parse_cli_args(const std::vector<std::string>& args) {
  CommandDef root = build_root_command();
  auto parsed = cliargs::parse(root, args);
  if (auto* exit = std::get_if<cliargs::Exit>(&parsed)) return std::move(*exit);
  const cliargs::Matches& m = std::get<cliargs::Matches>(parsed);
  std::string display = root.name;
  // The name shown in errors is argv[0] without its directories, e.g. "./bin/kelo" becomes "kelo".
  // With no arguments it stays the root name "kelo".
  if (!args.empty()) {
    auto slash = args.front().find_last_of('/');
    display = slash == std::string::npos ? args.front() : args.front().substr(slash + 1);
  }
  auto fill_error = [&](const std::string& message) {
    return cliargs::Exit{format_cli_error(display, message), true, 2};
  };
  // Checked again here even though root sets subcommand_required, so a missing subcommand still
  // ends in an error rather than a dereference.
  if (!m.sub) return fill_error("a subcommand is required but one was not provided");
  const cliargs::Matches& s = *m.sub;
  Cli cli;
  cli.no_venv = m.flag("no_venv");
  const std::string& name = m.subcommand;
  if (name == "init") {
    cli.command = cmd::Init{s.value("name"), s.value("example")};
  } else if (name == "run") {
    // The unchecked dereference relies on the parser having enforced the required `pipeline`
    // positional.
    cli.command = cmd::Run{*s.value("pipeline"), s.list("inputs"), s.value("approval"), s.value("callback_url"),
                           path(s, "dir")};
  } else if (name == "events") {
    cli.command = cmd::Events{s.value("stream"), s.value("kind"), number(s, "limit"), s.flag("raw"),
                              s.flag("verbose"), path(s, "dir")};
  } else if (name == "verify") {
    cli.command = cmd::Verify{s.value("stream"), path(s, "dir")};
  } else if (name == "serve") {
    std::optional<std::uint64_t> max_runs;
    if (s.value("max_concurrent_runs")) {
      max_runs = number(s, "max_concurrent_runs");
      // Zero cannot be caught by the U64 type, so it is checked here. The loop finds the serve
      // CommandDef so that the error shows serve's usage under "<display> serve", e.g.
      // "--max-concurrent-runs 0" is refused with exit value 2.
      if (*max_runs == 0) {
        for (const CommandDef& sub : root.subcommands) {
          if (sub.name != "serve") continue;
          return cliargs::Exit{cliargs::format_error(sub, display + " serve",
                                                     "invalid value '" + *s.value("max_concurrent_runs") +
                                                         "' for '--max-concurrent-runs <N>': at least one run must "
                                                         "be allowed"),
                               true, 2};
        }
      }
    }
    // `poll_interval_ms` has the default "100", so number() always has a value to parse here.
    cli.command = cmd::Serve{s.list("pipelines"), s.flag("all"), number(s, "poll_interval_ms"), s.value("approval"),
                             s.value("callback_url"), path(s, "dir"), max_runs};
  } else if (name == "fetch") {
    cli.command = cmd::Fetch{path(s, "dir")};
  } else if (name == "pipelines") {
    cli.command = cmd::Pipelines{path(s, "dir")};
  } else if (name == "runs") {
    cli.command = cmd::Runs{s.value("pipeline"), number(s, "limit"), s.flag("raw"), path(s, "dir")};
  } else if (name == "observe") {
    cli.command = cmd::Observe{s.value("run"), path(s, "dir")};
  } else if (name == "resume") {
    // Both dereferences rely on `stream` being a required positional and `from_step` being marked
    // required.
    cli.command = cmd::Resume{*s.value("stream"), *s.value("from_step"), s.flag("dry_run"), s.value("approval"),
                              s.value("callback_url"), path(s, "dir")};
  } else if (name == "mcp") {
    // Guards the nested level just as the top level is guarded, before t is bound to the mcp
    // subcommand's matches.
    if (!s.sub) return fill_error("a subcommand is required but one was not provided");
    const cliargs::Matches& t = *s.sub;
    if (s.subcommand == "probe") {
      cli.command = cmd::Mcp{cmd::McpProbe{*t.value("name"), t.list("env"), number(t, "init_timeout_secs"),
                                           number(t, "call_timeout_secs"), t.list("command")}};
    } else if (s.subcommand == "serve") {
      cli.command = cmd::Mcp{cmd::McpServe{t.list("include"), t.list("exclude"), path(t, "dir"),
                                           t.flag("expose_observability"), *t.value("observability_scope")}};
    } else {
      // Reached only by an mcp subcommand that the tree defines but this mapping does not handle;
      // probe and serve are the only ones mapped.
      return fill_error("the subcommand '" + s.subcommand + "' wasn't recognized");
    }
  } else if (name == "schema") {
    cli.command = cmd::Schema{s.value("kind"), s.flag("all")};
  } else {
    return fill_error("the subcommand '" + name + "' wasn't recognized");
  }
  return cli;
}

}  // namespace kelo::cli
