// `kelo run`: runs one pipeline of the project in the foreground and prints a summary.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/dispatcher.hpp"
#include "approval/channel.hpp"
#include "config/loader.hpp"
#include "handlers/liveness.hpp"
#include "handlers/run_services.hpp"
#include "platform/task/task.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::cli {

CommandResult run_pipeline_command(const std::string& pipeline, const std::vector<std::string>& inputs,
                                   const std::optional<std::string>& approval,
                                   const std::optional<std::string>& callback_url,
                                   const std::filesystem::path& project_dir);

// The names of the Python tools the bindings discover, for validating a project before its runtime.
config::PythonToolDiscovery python_tool_names();

// What follows "no project.yml found in {dir}" (or another "no … in {dir}"): ". Run `kelo init`
// first." where that is the way on; where it is not, why: the directory does not exist or is not
// one, or it holds projects below it, or it lies inside a project.
std::string missing_project_advice(const std::filesystem::path& dir);

// The project of a pipeline-running command: "no project.yml found in {}. Run `kelo init` first." (or
// the advice above) or "failed to load project: {}". A connector naming an unknown pipeline fails
// the load of `kelo serve` (`serving`) only; other commands are warned of it.
// `files_read` is the loader's (config::FilesReadHook).
std::expected<config::LoadedProject, std::string> load_runnable_project(const std::filesystem::path& project_dir,
                                                                        bool serving = false,
                                                                        const config::FilesReadHook& files_read = {});

// A started runtime for `project` and its approval channels, as `run` and `resume` build them, with
// this process registered as the owner of its runs (and the current owner) for as long as it lives.
// Dropping it (every error path) stops the channels that are still held (cancel, then join),
// cancels the runtime's token and lets the runtime go: its MCP children and shells end with it.
struct RunningProject {
  // First, so that it goes last: the connectors stop (their claims made) before the owner is dropped.
  std::unique_ptr<handlers::DrivenRuns> owned;
  std::shared_ptr<assembly::Runtime> runtime;
  std::vector<approval::ApprovalChannelHandle> channels;

  RunningProject(std::shared_ptr<assembly::Runtime> rt, std::vector<approval::ApprovalChannelHandle> ch,
                 std::unique_ptr<handlers::DrivenRuns> own)
      : owned(std::move(own)), runtime(std::move(rt)), channels(std::move(ch)) {}
  RunningProject(RunningProject&&) noexcept = default;
  RunningProject& operator=(RunningProject&&) = delete;
  ~RunningProject();

  // The services of a pipeline run on this runtime, watching the runtime's token.
  handlers::RunServices services() const;
  // Each channel in start order with `shutdown_approval_channels`.
  void shutdown_channels();
};
// For a command whose runtime starts the project's connectors but serves none of their requests
// (`run`, `resume`, `mcp serve`): registers this process as the owner of its runs before anything of
// `builder`'s runtime starts, closes the runs that ended processes left open, and gives `builder` a
// store that claims, as the owner's `RunKind::Served` claims, the requests its connectors record. Those
// stay claimed when the command ends, for a `kelo serve` to take or the next kelo process to close
// (handlers/liveness.hpp). None for a store that is not a file.
std::expected<std::unique_ptr<handlers::DrivenRuns>, std::string> own_runs_before_start(
    assembly::RuntimeBuilder& builder, const config::ProjectConfig& config, const std::filesystem::path& project_dir);

// `cancel` becomes the runtime's token: cancelling it stops the MCP start-up's waits and the runs.
// The owner is registered (and the runs of ended processes closed) before the runtime starts; the
// requests the project's connectors record while it runs are claimed, as no one here serves them,
// and left for a `kelo serve` to take or the next kelo process to close (handlers/liveness.hpp).
// `shell_pool`, when given, is the runtime's (a run that will use a shell starts its session shell
// ahead, so that it starts while the log opens and the runtime is built).
// Errors: those of the owner's registration, of the build, of the approval wiring.
std::expected<RunningProject, std::string> start_runtime(
    config::LoadedProject project, const std::filesystem::path& project_dir,
    const std::optional<std::string>& approval_mode, const std::optional<std::string>& callback_url,
    const task::CancelToken& cancel, std::shared_ptr<runtime::ShellSessionPool> shell_pool = nullptr);


// A pool for the shells of a served project whose runs find a walled shell ready in its root
// (ShellSessionPool::keep_ready, at most `max_runs` of them), started now; none when no pipeline of
// `pipelines` may run a shell command.
std::shared_ptr<runtime::ShellSessionPool> pool_keeping_shells_ready(const config::LoadedProject& project,
                                                                     const std::vector<std::string>& pipelines,
                                                                     const std::filesystem::path& project_dir,
                                                                     std::size_t max_runs);

// KEY=VALUE words split at their first "="; the last occurrence of a key wins.
std::expected<std::map<std::string, std::string>, std::string> parse_inputs(const std::vector<std::string>& words);
// The names given more than once among the KEY=VALUE words, each with how often, in the order they first
// come: the last value wins, which a run says.
std::vector<std::pair<std::string, std::size_t>> repeated_inputs(const std::vector<std::string>& words);

}  // namespace kelo::cli
