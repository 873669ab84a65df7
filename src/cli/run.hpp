// `kelo run`: runs one pipeline of the project in the foreground and prints a summary.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/dispatcher.hpp"
#include "approval/channel.hpp"
#include "config/loader.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::cli {

CommandResult run_pipeline_command(const std::string& pipeline, const std::vector<std::string>& inputs,
                                   const std::optional<std::string>& approval,
                                   const std::optional<std::string>& callback_url,
                                   const std::filesystem::path& project_dir);

// The names of the Python tools the bindings discover, for validating a project before its runtime.
config::PythonToolDiscovery python_tool_names();

// The project of a pipeline-running command: "no project.yml found in {}. Run `kelo init` first." or
// "failed to load project: {}".
std::expected<config::LoadedProject, std::string> load_runnable_project(const std::filesystem::path& project_dir);

// A started runtime for `project` and its approval channels, as `run` and `resume` build them.
struct RunningProject {
  std::shared_ptr<assembly::Runtime> runtime;
  std::vector<approval::ApprovalChannelHandle> channels;
};
std::expected<RunningProject, std::string> start_runtime(config::LoadedProject project,
                                                         const std::filesystem::path& project_dir,
                                                         const std::optional<std::string>& approval_mode,
                                                         const std::optional<std::string>& callback_url);

// KEY=VALUE words split at their first "="; the last occurrence of a key wins.
std::expected<std::map<std::string, std::string>, std::string> parse_inputs(const std::vector<std::string>& words);

}  // namespace kelo::cli
