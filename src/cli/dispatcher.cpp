/*
 * Carries a parsed command line to one command's body. cli_run parses first, so help, version and
 * usage errors end the process before anything else; it may then hop into a virtual environment,
 * and run_command loads the `.env` files (the command's `--dir` first, then the current
 * directory), calls the host's environment hook, clears claimed configuration warnings and
 * dispatches on the Commands variant. A failed command has its error masked and escaped, then ends
 * the process with exit code 1. The hook is one process-wide static shared by set_environment_hook
 * and load_env_files.
 */
#include "cli/dispatcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "cli/exit.hpp"
#include "cli/events_cmd.hpp"
#include "cli/fetch.hpp"
#include "cli/init.hpp"
#include "cli/mcp_probe.hpp"
#include "cli/mcp_serve.hpp"
#include "cli/observe/loop.hpp"
#include "cli/pipelines.hpp"
#include "cli/project_store.hpp"
#include "cli/resume.hpp"
#include "cli/run.hpp"
#include "cli/runs.hpp"
#include "cli/schema.hpp"
#include "cli/serve.hpp"
#include "cli/verify.hpp"
#include "cli/venv.hpp"
#include "config/loader.hpp"
#include "config/secret_values.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/process/shell_env.hpp"
#include "platform/text/secret_mask.hpp"
#include "platform/text/visible.hpp"

namespace kelo::cli {
namespace {

// `mcp` is matched first because only its `serve` form has a directory, held inside the nested
// variant; every other record is chosen by whether it has a `dir` member, so `init` and `schema`
// give nullptr. The pointer is into `cli` and lives as long as it does.
const std::optional<std::filesystem::path>* dir_of(const Cli& cli) {
  return std::visit(
      [](const auto& c) -> const std::optional<std::filesystem::path>* {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Mcp>) {
          if (auto* s = std::get_if<cmd::McpServe>(&c.command)) return &s->dir;
          return nullptr;
        } else if constexpr (requires { c.dir; }) {
          return &c.dir;
        } else {
          return nullptr;
        }
      },
      cli.command);
}

// The array holds one name per Commands alternative in the same order, since index() picks by
// position; `mcp` adds its subcommand, as in "mcp probe".
std::string command_name(const Cli& cli) {
  static const char* names[] = {"init", "run",    "events", "verify", "serve", "fetch",
                                "pipelines", "runs", "observe", "resume", "mcp", "schema"};
  std::string name = names[cli.command.index()];
  if (auto* m = std::get_if<cmd::Mcp>(&cli.command))
    name += std::holds_alternative<cmd::McpProbe>(m->command) ? " probe" : " serve";
  return name;
}

// A terminating signal that ended the screen ends the process as that signal conventionally does.
CommandResult observe_arm(const cmd::Observe& o, const std::filesystem::path& dir) {
  // The log to read must resolve and its store file must exist before the screen opens; either
  // failure is the command's error.
  auto backend = resolve_log_to_read(dir);
  if (!backend) return std::unexpected(backend.error());
  if (auto present = require_store_file(*backend, dir); !present) return std::unexpected(present.error());
  auto ended = observe::run_observe(observe::ObserveOptions{dir, *backend, o.run, python_tool_names()});
  if (!ended) return std::unexpected(ended.error());
  if (*ended != 0) exit_process(128 + *ended);
  return {};
}

}  // namespace

Cli parse_cli_args(const std::vector<std::string>& args) {
  auto parsed = try_parse_cli_args(args);
  if (auto* exit = std::get_if<cliargs::Exit>(&parsed)) {
    if (exit->to_stderr) write_err(exit->text);
    else write_out(exit->text);
    exit_process(exit->code);
  }
  // Reached only when parsing produced a Cli, so std::get cannot throw here.
  return std::get<Cli>(std::move(parsed));
}

// A given `--dir` is returned as spelled, neither made absolute nor checked to exist.
std::expected<std::filesystem::path, std::string> project_dir_or_cwd(const std::optional<std::filesystem::path>& dir) {
  if (dir) return *dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("cannot determine current directory: " + ec.message());
  return cwd;
}

// The current directory's file is skipped only when it compares equal, as a path, to the `--dir`
// one, so `--dir` set to the current directory's own spelling loads it once. If the current
// directory cannot be read, only the `--dir` candidate remains.
std::vector<std::filesystem::path> env_file_candidates(const Cli& cli) {
  std::vector<std::filesystem::path> out;
  if (auto* dir = dir_of(cli); dir && *dir) out.push_back(**dir / ".env");
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    auto candidate = cwd / ".env";
    if (out.empty() || !(out.front() == candidate)) out.push_back(candidate);
  }
  return out;
}

namespace {

// A function-local static, so the hook exists on first use whatever the order of static
// initialisation.
std::function<void(const std::vector<std::string>&)>& environment_hook() {
  static std::function<void(const std::vector<std::string>&)> hook;
  return hook;
}

}  // namespace

void set_environment_hook(std::function<void(const std::vector<std::string>& keys)> hook) {
  environment_hook() = std::move(hook);
}

// Candidates that do not exist are skipped silently; the first one that is neither regular file
// nor directory stops the whole load with an error.
std::expected<void, std::string> load_env_files(const Cli& cli) {
  std::vector<std::string> files;     // files that set shell start-up variables
  std::vector<std::string> withheld;  // those variables, each once
  std::vector<std::string> keys;      // every entry's key, each once
  for (const auto& path : env_file_candidates(cli)) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    auto loaded = dotenv::load_file(path);
    if (!loaded) {
      // A FIFO would block every command and a device such as /dev/zero never ends: refused, as
      // project files are. A directory (a virtual environment named `.env`) is no env file.
      if (loaded.error().kind == dotenv::LoadError::Kind::NotRegular) {
        return std::unexpected("failed to read " + path.string() + ": " + loaded.error().message);
      }
      // Said, since a variable it was meant to hold then fails the load as unset.
      if (loaded.error().kind == dotenv::LoadError::Kind::Directory)
        write_err("warning: " + text::visible_line(path.string()) +
                  " is a directory, not a file: no variables are read from it (a `.env` file holds KEY=VALUE "
                  "lines)\n");
      // Any other load failure skips this file without a message.
      continue;
    }
    config::register_env_file_secrets(path);
    if (loaded->unreadable_line != 0 && !loaded->unreadable_line_known) {
      write_err("warning: " + text::visible_line(path.string()) + " line " + std::to_string(loaded->unreadable_line) +
                ": cannot be read as KEY=VALUE; the rest of the file is skipped\n");
    }
    // Keys are gathered across all files in first-seen order, duplicates dropped, for the hook.
    for (const auto& key : loaded->keys)
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    // `listed` adds a file to `files` once, however many start-up variables it sets.
    bool listed = false;
    for (const auto& key : loaded->keys) {
      if (!process::is_shell_startup_variable(key)) continue;
      if (!listed) files.push_back(path.string());
      listed = true;
      if (std::find(withheld.begin(), withheld.end(), key) == withheld.end()) withheld.push_back(key);
    }
  }
  config::register_environment_secrets();
  // The hook is called only when it is set and some file held at least one entry.
  if (!keys.empty() && environment_hook()) environment_hook()(keys);
  if (!withheld.empty()) {
    std::string names;
    // Withheld `A` and `B` give "`A`, `B` are not passed"; a single one takes "is" and "it".
    for (const auto& n : withheld) names += (names.empty() ? "`" : ", `") + n + "`";
    std::string where;
    for (const auto& f : files) where += (where.empty() ? "" : ", ") + f;
    const bool one = withheld.size() == 1;
    write_err("warning: " + where + ": " + names + (one ? " is" : " are") +
              " not passed to the shells kelo starts (" + (one ? "it" : "they") +
              " would run code at shell start-up)\n");
  }
  return {};
}

// Each arm that works on a project resolves its directory first and fails with that error before
// the command runs; `init`, `mcp` and `schema` take no resolved directory.
CommandResult dispatch(const Cli& cli) {
  if (auto* init = std::get_if<cmd::Init>(&cli.command)) return init_command(*init);
  if (auto* ev = std::get_if<cmd::Events>(&cli.command)) {
    auto dir = project_dir_or_cwd(ev->dir);
    if (!dir) return std::unexpected(dir.error());
    return events_command(ev->stream, ev->kind, ev->limit, ev->raw, ev->verbose, *dir);
  }
  if (auto* run = std::get_if<cmd::Run>(&cli.command)) {
    auto dir = project_dir_or_cwd(run->dir);
    if (!dir) return std::unexpected(dir.error());
    return run_pipeline_command(run->pipeline, run->inputs, run->approval, run->callback_url, *dir);
  }
  if (auto* sv = std::get_if<cmd::Serve>(&cli.command)) {
    auto dir = project_dir_or_cwd(sv->dir);
    if (!dir) return std::unexpected(dir.error());
    return serve_command(sv->pipelines, sv->all, sv->poll_interval_ms, sv->approval, sv->callback_url, *dir,
                         sv->max_concurrent_runs);
  }
  if (auto* f = std::get_if<cmd::Fetch>(&cli.command)) {
    auto dir = project_dir_or_cwd(f->dir);
    if (!dir) return std::unexpected(dir.error());
    return fetch_command(*dir);
  }
  if (auto* re = std::get_if<cmd::Resume>(&cli.command)) {
    auto dir = project_dir_or_cwd(re->dir);
    if (!dir) return std::unexpected(dir.error());
    return resume_command(re->stream, re->from_step, re->dry_run, re->approval, re->callback_url, *dir);
  }
  if (auto* p = std::get_if<cmd::Pipelines>(&cli.command)) {
    auto dir = project_dir_or_cwd(p->dir);
    if (!dir) return std::unexpected(dir.error());
    return pipelines_command(*dir);
  }
  if (auto* r = std::get_if<cmd::Runs>(&cli.command)) {
    auto dir = project_dir_or_cwd(r->dir);
    if (!dir) return std::unexpected(dir.error());
    return runs_command(r->pipeline, r->limit, r->raw, *dir);
  }
  if (auto* o = std::get_if<cmd::Observe>(&cli.command)) {
    auto dir = project_dir_or_cwd(o->dir);
    if (!dir) return std::unexpected(dir.error());
    return observe_arm(*o, *dir);
  }
  if (auto* m = std::get_if<cmd::Mcp>(&cli.command)) {
    if (auto* probe = std::get_if<cmd::McpProbe>(&m->command)) return mcp_probe_command(*probe);
    if (auto* serve = std::get_if<cmd::McpServe>(&m->command)) return mcp_serve_arm(*serve);
  }
  if (auto* sc = std::get_if<cmd::Schema>(&cli.command)) return schema_arm(sc->kind, sc->all);
  if (auto* verify = std::get_if<cmd::Verify>(&cli.command)) {
    auto dir = project_dir_or_cwd(verify->dir);
    if (!dir) return std::unexpected(dir.error());
    return verify_command(verify->stream, *dir);
  }
  return std::unexpected("the `" + command_name(cli) + "` command is not available in this build");
}

// The `.env` files are loaded before the warnings are cleared and the command runs, so its
// configuration loads see their variables. An allocation failure inside the command becomes the
// ordinary one-line error.
void run_command(const Cli& cli) {
  if (auto env = load_env_files(cli); !env) {
    write_err("error: " + env.error() + "\n");
    exit_process(1);
  }
  // Each command shows the configuration warnings of its own loads once.
  config::forget_claimed_warnings();
  CommandResult result;
  try {
    result = dispatch(cli);
  } catch (const std::bad_alloc&) {
    // What the command held is released by the unwinding, so the message can still be written.
    result = std::unexpected(std::string("out of memory"));
  }
  if (!result) {
    // A run's error may quote a tool's output or a server's answer: never a secret, and its controls
    // shown escaped.
    write_err("error: " + text::visible(text::masked_secrets(result.error())) + "\n");
    exit_process(1);
  }
  // Reached only on success; every failure path above ends the process.
  finish_output();
}

void cli_run(const std::vector<std::string>& args) {
  Cli cli = parse_cli_args(args);
  if (auto target = venv_hop_target(cli)) {
    // The program name in args[0] is dropped and the rest handed on, or nothing when args is
    // empty; `.env` loading waits until run_command, after the hop.
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    reexec_into_venv(*target, rest);
  }
  run_command(cli);
}

}  // namespace kelo::cli
