#include "cli/output.hpp"
#include "cli/run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "approval/channel.hpp"
#include "cli/approval_wiring.hpp"
#include "cli/exit.hpp"
#include "config/loader.hpp"
#include "config/store/store_location.hpp"
#include "handlers/liveness.hpp"
#include "handlers/run_pipeline.hpp"
#include "platform/process/process.hpp"
#include "runtime/assembly/runtime.hpp"
#include "runtime/assembly/services/run_services.hpp"
#include "platform/text/secret_mask.hpp"
#include "platform/text/visible.hpp"
#include "runtime/router/event_router.hpp"
#include "runtime/shell/shell_pool.hpp"
#include "runtime/shell/shell_session.hpp"

namespace kelo::cli {

config::PythonToolDiscovery python_tool_names() {
  auto discover = assembly::default_python_tools().discover;
  if (!discover) return {};
  return [discover](const std::filesystem::path& root) {
    auto found = discover(root);
    config::PythonToolScan names;
    for (const auto& tool : found.tools) names.names.push_back(tool.name);
    names.failures = std::move(found.problems);
    return names;
  };
}

namespace {

bool has_project_file(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::status(dir / "project.yml", ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

std::string missing_project_advice(const std::filesystem::path& dir) {
  std::error_code ec;
  auto type = std::filesystem::status(dir, ec).type();
  if (type == std::filesystem::file_type::not_found)
    return ": that directory does not exist. Check the path given to --dir.";
  if (!ec && type != std::filesystem::file_type::directory)
    return ": that is not a directory. Check the path given to --dir.";
  // Run from the directory above a project: name the projects just below (a bounded look).
  std::vector<std::filesystem::path> below;
  constexpr std::size_t kLookedAt = 1000, kNamed = 3;
  std::size_t seen = 0;
  std::filesystem::directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::directory_iterator() && seen < kLookedAt; it.increment(ec), ++seen) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && has_project_file(it->path())) below.push_back(it->path());
  }
  std::sort(below.begin(), below.end());
  if (below.size() == 1)
    return fmt::format(". It is not a kelo project, but {0} is: run the command there, or pass --dir {0}.",
                       below[0].string());
  if (!below.empty()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < below.size() && i < kNamed; ++i) names.push_back(below[i].string());
    if (below.size() > kNamed) names.push_back("…");
    return fmt::format(". It is not a kelo project, but these directories in it are: {}. Run the command in one "
                       "of them, or pass it with --dir.",
                       fmt::join(names, ", "));
  }
  // Run from inside a project (its pipelines/, say): name the project above.
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (!ec) {
    for (auto up = absolute.lexically_normal().parent_path(); !up.empty(); up = up.parent_path()) {
      if (has_project_file(up))
        return fmt::format(". It is inside the kelo project {0}: run the command there, or pass --dir {0}.",
                           up.string());
      if (up == up.root_path()) break;
    }
  }
  return ". Run `kelo init` first.";
}

std::expected<config::LoadedProject, std::string> load_runnable_project(const std::filesystem::path& project_dir,
                                                                        bool serving,
                                                                        const config::FilesReadHook& files_read) {
  if (!has_project_file(project_dir))
    return std::unexpected(fmt::format("no project.yml found in {}{}", project_dir.string(),
                                       missing_project_advice(project_dir)));
  std::vector<config::ConfigWarning> noted;
  auto loaded = config::load_project(project_dir, python_tool_names(), &noted, files_read);
  if (std::string lines = config::claim_warning_lines(loaded ? loaded->warnings : noted); !lines.empty())
    write_err(lines);
  if (!loaded) return std::unexpected("failed to load project: " + loaded.error().display_with_way_on());
  if (const auto& unknown = loaded->connector_pipeline_error; unknown && serving)
    return std::unexpected("failed to load project: " + unknown->display_with_way_on());
  if (std::string lines = config::claim_connector_warning_lines(loaded->connector_pipeline_error); !lines.empty())
    write_err(lines);
  return std::move(*loaded);
}

RunningProject::~RunningProject() {
  shutdown_channels();
  if (runtime) runtime->cancel.cancel();
}

handlers::RunServices RunningProject::services() const {
  handlers::RunServices s = assembly::run_services(*runtime);
  s.cancel = runtime->cancel;
  return s;
}

void RunningProject::shutdown_channels() {
  for (auto& handle : channels) approval::shutdown_approval_channels(std::move(handle));
  channels.clear();
}

// Registers this process as the owner of the runs it drives, before anything of the runtime starts,
// and closes the runs that ended processes left open (handlers/liveness.hpp). The store the runtime
// gets also claims, inside their append, the requests its connectors record: nothing in this
// process serves them, so they stay claimed when the command ends. A `kelo serve` watching the same
// log may take and run one meanwhile; the rest the next kelo process closes as the requests of an
// ended process (never while a live serve runs them), so that none stays open for ever.
std::expected<std::unique_ptr<handlers::DrivenRuns>, std::string> own_runs_before_start(
    assembly::RuntimeBuilder& builder, const config::ProjectConfig& config, const std::filesystem::path& project_dir) {
  auto backend = config::resolve_store_backend(config, project_dir);
  // A location that does not resolve is the build's to report; a store that is not a file has no owners.
  if (!backend || !handlers::owners_dir(*backend)) return std::unique_ptr<handlers::DrivenRuns>();
  auto opened = assembly::open_store_and_bus(config, project_dir);
  if (!opened) return std::unexpected(opened.error());
  auto owned = handlers::DrivenRuns::start(*backend, *opened->store);
  if (!owned) return std::unexpected(owned.error());
  auto recorded_requests = [](const events::Event& e) -> std::optional<handlers::RunClaim> {
    const auto* r = e.kind.get_if<events::PipelineRequested>();
    if (!r || !e.correlation_id || router::is_self_run_request(e, r->pipeline)) return std::nullopt;
    return handlers::RunClaim{handlers::RunKind::Served, e.stream_id, r->pipeline, *e.correlation_id, false};
  };
  if ((*owned)->owner()) {
    builder.store = std::make_shared<handlers::ClaimingStore>(opened->store, (*owned)->owner(), recorded_requests);
  } else {
    builder.store = opened->store;
  }
  builder.bus = std::make_shared<events::EventBus>(builder.store);
  return std::move(*owned);
}

std::expected<RunningProject, std::string> start_runtime(
    config::LoadedProject project, const std::filesystem::path& project_dir,
    const std::optional<std::string>& approval_mode, const std::optional<std::string>& callback_url,
    const task::CancelToken& cancel, std::shared_ptr<runtime::ShellSessionPool> shell_pool) {
  std::optional<std::string> channel = resolve_approval_channel(approval_mode, project.config);
  config::ProjectConfig config_copy = project.config;
  assembly::RuntimeBuilder builder;
  builder.shell_pool = std::move(shell_pool);
  auto owned = own_runs_before_start(builder, config_copy, project_dir);
  if (!owned) return std::unexpected(owned.error());
  builder.project = std::move(project);
  builder.root = project_dir;
  builder.approval_channel = channel;
  builder.cancel = cancel;
  auto runtime = std::move(builder).build_async();
  if (!runtime) return std::unexpected(runtime.error());
  // From here a failure releases the runtime through RunningProject (no Runtime::shutdown).
  RunningProject running(std::move(*runtime), {}, std::move(*owned));
  auto channels = setup_approval_channels(config_copy, running.runtime->bus, approval_mode, callback_url);
  if (!channels) return std::unexpected(channels.error());
  running.channels = std::move(*channels);
  return running;
}

std::expected<std::map<std::string, std::string>, std::string> parse_inputs(const std::vector<std::string>& words) {
  std::map<std::string, std::string> out;
  for (const std::string& w : words) {
    auto eq = w.find('=');
    if (eq == std::string::npos) return std::unexpected(fmt::format("invalid input '{}': expected KEY=VALUE format", w));
    out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return out;
}

std::vector<std::pair<std::string, std::size_t>> repeated_inputs(const std::vector<std::string>& words) {
  std::vector<std::pair<std::string, std::size_t>> counts;  // in the order the names first come
  for (const std::string& w : words) {
    const std::string name = w.substr(0, w.find('='));
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
    if (it == counts.end()) {
      counts.emplace_back(name, 1);
    } else {
      ++it->second;
    }
  }
  std::erase_if(counts, [](const auto& c) { return c.second < 2; });
  return counts;
}

namespace {

void print_summary(const handlers::RunPipelineResult& result) {
  std::string summary = "---\n";
  summary += result.success ? "Pipeline completed successfully.\n" : "Pipeline completed with errors.\n";
  // The output is the caller's data; what is printed holds no secret, as the log holds none.
  if (result.final_output)
    summary += fmt::format("\nFinal output:\n{}\n", text::visible(text::masked_secrets(*result.final_output)));
  print_flushed(summary);
}

// A pool for the project's shells whose first shell, in the project's root, starts now.
std::shared_ptr<runtime::ShellSessionPool> pool_starting_a_shell(const config::ProjectConfig& config,
                                                                 const std::filesystem::path& project_dir) {
  auto pool = runtime::ShellSessionPool::create(assembly::shell_pool_settings(config, project_dir));
  pool->prestart(project_dir.string());
  return pool;
}

// The walled shell's start is the slowest part of a shell step's first call: it starts in `pool` as
// soon as the pipeline is read, beside the discovery of the Python tools, the log's opening and the
// runtime's build. Not for a run that will be refused.
config::FilesReadHook shell_started_once_read(const std::string& pipeline, const std::vector<std::string>& input_words,
                                              const std::filesystem::path& project_dir,
                                              std::shared_ptr<runtime::ShellSessionPool>& pool) {
  return [&](const config::LoadedProject& read) {
    auto p = read.pipelines.find(pipeline);
    if (p == read.pipelines.end() || !handlers::may_run_shell(p->second, read)) return;
    // A project without a model is refused before its run starts: no shell for it.
    if (!read.config.llm) return;
    auto inputs = parse_inputs(input_words);
    if (!inputs || !config::check_run_inputs(p->second, *inputs, true)) return;
    pool = pool_starting_a_shell(read.config, project_dir);
  };
}

CommandResult run_body(const std::string& pipeline, const std::vector<std::string>& input_words,
                       const std::optional<std::string>& approval_mode, const std::optional<std::string>& callback_url,
                       const std::filesystem::path& project_dir, const task::CancelToken& cancel) {
  // A run's first child (its shell, an MCP server) then finds the watchdog it needs running.
  process::prepare_children();
  std::shared_ptr<runtime::ShellSessionPool> shell_pool;
  auto loaded =
      load_runnable_project(project_dir, false, shell_started_once_read(pipeline, input_words, project_dir, shell_pool));
  if (!loaded) return std::unexpected(loaded.error());
  auto found = loaded->pipelines.find(pipeline);
  if (found == loaded->pipelines.end()) {
    std::vector<std::string> names;
    for (const auto& [name, p] : loaded->pipelines) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    return std::unexpected(
        fmt::format("pipeline '{}' not found. Available: {}", pipeline, names.empty() ? "(none)" : list));
  }
  std::string header = fmt::format("Pipeline: {}\n", text::visible(found->second.name));
  if (found->second.description) header += fmt::format("  {}\n", text::visible(*found->second.description));
  header += "\n";
  print_flushed(header);
  auto inputs = parse_inputs(input_words);
  if (!inputs) return std::unexpected(inputs.error());
  for (const auto& [name, times] : repeated_inputs(input_words))
    write_err(fmt::format("warning: input `{}` is given {} times with -i: the last value is used\n",
                          text::visible_line(name), times));
  // Before the runtime starts: a refused run leaves nothing in the log.
  if (auto checked = config::check_run_inputs(found->second, *inputs, true); !checked)
    return std::unexpected(checked.error());

  if (cancel.cancelled()) return std::unexpected(std::string(handlers::kInterruptedError));

  // Where the early start did not happen, it happens now; a project without a model is refused as
  // its runtime is built, and gets none.
  if (!shell_pool && loaded->config.llm && handlers::may_run_shell(found->second, *loaded))
    shell_pool = pool_starting_a_shell(loaded->config, project_dir);
  auto started = start_runtime(std::move(*loaded), project_dir, approval_mode, callback_url, cancel,
                               std::move(shell_pool));
  if (!started) return std::unexpected(started.error());
  auto& runtime = started->runtime;
  // A signal during the start-up starts no run at all.
  std::expected<handlers::RunPipelineResult, std::string> result =
      std::unexpected(std::string(handlers::kInterruptedError));
  if (!cancel.cancelled()) {
    result = handlers::run_pipeline(started->services(),
                                    handlers::PipelineRunRequest::create(pipeline, std::move(*inputs)));
  }
  runtime->shutdown();
  runtime->shutdown_mcp();
  started->shutdown_channels();
  if (!result) return std::unexpected(result.error());
  print_summary(*result);
  if (!result->success) return std::unexpected("pipeline had failing steps");
  return {};
}

}  // namespace

std::shared_ptr<runtime::ShellSessionPool> pool_keeping_shells_ready(const config::LoadedProject& project,
                                                                     const std::vector<std::string>& pipelines,
                                                                     const std::filesystem::path& project_dir,
                                                                     std::size_t max_runs) {
  const bool shell = std::any_of(pipelines.begin(), pipelines.end(), [&](const std::string& name) {
    auto p = project.pipelines.find(name);
    return p != project.pipelines.end() && handlers::may_run_shell(p->second, project);
  });
  if (!shell) return nullptr;
  auto pool = runtime::ShellSessionPool::create(assembly::shell_pool_settings(project.config, project_dir));
  pool->keep_ready(project_dir.string(), max_runs);
  return pool;
}

CommandResult run_pipeline_command(const std::string& pipeline, const std::vector<std::string>& inputs,
                                   const std::optional<std::string>& approval_mode,
                                   const std::optional<std::string>& callback_url,
                                   const std::filesystem::path& project_dir) {
  return run_interruptible([&](const task::CancelToken& cancel) {
    return run_body(pipeline, inputs, approval_mode, callback_url, project_dir, cancel);
  });
}

}  // namespace kelo::cli
