// Loading a project directory into a validated `LoadedProject`: `project.yml` (environment
// placeholders only), then `agents/`, `pipelines/` and `tools/` (full interpolation), Python tool
// discovery, and cross-reference validation. Nothing is cached; the first error ends the load.
// The secrets of `.env` and of the files' secret fields are registered with the process's masker
// (secret_values.hpp) as they are read.
// Keys that no record knows do not fail the load: they come back as `warnings`, which the caller
// shows (the command line on standard error, once per command).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/agent.hpp"
#include "config/config_error.hpp"
#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "config/template.hpp"
#include "config/tool.hpp"

namespace kelo::config {

// A key of a configuration file that nothing reads, with the file it is in; or, with `note`, another
// slip the load goes on past (a placeholder of project.yml that names no variable).
struct ConfigWarning {
  std::filesystem::path file;
  UnknownKey key;
  std::string note{};
  // "{file}: unknown key `{key path}` at line L — ignored", with "; did you mean `{known}`?" when a
  // known key is close; "{file}: {note}" for a note.
  std::string message() const;
};

struct LoadedProject {
  ProjectConfig config;
  std::unordered_map<std::string, AgentConfig> agents;
  std::unordered_map<std::string, PipelineConfig> pipelines;
  std::unordered_map<std::string, ToolConfig> tools;
  // `project.yml` first, then the files in the order they were read, each in file order.
  std::vector<ConfigWarning> warnings;
  // A `connectors:` entry naming a pipeline the project lacks (`validate_connector_pipelines`):
  // `kelo serve`, which would run its requests, refuses the project; every other command loads it
  // and warns (`connector_warning_lines`).
  std::optional<ConfigError> connector_pipeline_error;
};

// How many warnings of one file are shown; the rest of that file's are counted in one line.
inline constexpr std::size_t kWarningsShownPerFile = 20;

// The lines "warning: {message}\n", at most `kWarningsShownPerFile` unknown keys of each file,
// followed for a file with more by "warning: {file}: … and {N} more unknown keys\n"; notes all.
std::string warning_lines(const std::vector<ConfigWarning>& warnings);

// The lines of `warning_lines` that this process has not claimed before, which are claimed now: a
// command that loads the project twice shows each warning once.
std::string claim_warning_lines(const std::vector<ConfigWarning>& warnings);
// Forgets the claimed warnings, so that the next command run in this process shows its own.
void forget_claimed_warnings();

// "warning: {the error's display text}\nhint: {its way on}\n" for a connector naming an unknown
// pipeline; empty for none. The `claim_` form, as `claim_warning_lines`, gives it once per process.
std::string connector_warning_lines(const std::optional<ConfigError>& error);
std::string claim_connector_warning_lines(const std::optional<ConfigError>& error);

// The check behind `connector_pipeline_error` for a command that reads the pipelines without
// loading the project (`kelo pipelines`): the `connectors:` of `root/project.yml` against
// `pipelines`. Nothing when project.yml is missing or cannot be read: that command does not judge it.
std::optional<ConfigError> connector_pipeline_error(const std::filesystem::path& root,
                                                    const std::unordered_map<std::string, PipelineConfig>& pipelines);

// What the discovery of `tools/*.py` reports: the tool names found, in order, and the files that
// failed with their error texts. Loading uses only the names.
struct PythonToolScan {
  std::vector<std::string> names;
  std::vector<std::pair<std::filesystem::path, std::string>> failures;
};
using PythonToolDiscovery = std::function<PythonToolScan(const std::filesystem::path& root)>;

struct LoadedProject;
// Called once the project's YAML files are read and before its Python tools are discovered (the
// slow part of a load), with what was read so far: work that needs only those files may start
// there. Nothing is validated yet, so the load may still fail.
using FilesReadHook = std::function<void(const LoadedProject& read_so_far)>;

// The placeholders of project.yml's text that stay as written there while they look meant to be
// replaced (only `${env.NAME}` is): one note each, "`${NAME}` at line L names no variable
// (project.yml replaces only `${env.NAME}` placeholders)", with "; did you mean `${env.NAME}`?"
// for a name that could be an environment variable's. Comment lines are passed over.
std::vector<std::string> unreplaced_placeholder_notes(std::string_view project_text);

// Where `llm.api_key` of project.yml (its text before interpolation) takes its value from, in words
// that end in what to do: the environment variable it names and the `.env` file that set it (or
// the environment kelo started in), the placeholder project.yml keeps as written, a key written in
// the file itself, or no key at all. Never the key.
std::string api_key_origin(std::string_view project_text);

// Reads a whole file as UTF-8 text; `Io` with the path on failure (a directory, missing file,
// bad permissions, bytes that are not UTF-8).
std::expected<std::string, ConfigError> read_config_text(const std::filesystem::path& path);

// Reads `root/project.yml` alone, as the load reads it (environment placeholders only, the
// secrets of its secret fields registered); its notes and unknown keys are appended to `warnings`
// when given. Nothing else of the project is read or checked.
std::expected<ProjectConfig, ConfigError> read_project_file(const std::filesystem::path& root,
                                                          std::vector<ConfigWarning>* warnings = nullptr);

// Reads, interpolates and decodes one pipeline file; its unknown keys are appended to `warnings`
// when given.
std::expected<PipelineConfig, ConfigError> load_pipeline_file(const std::filesystem::path& path,
                                                              const Variables& variables,
                                                              std::vector<ConfigWarning>* warnings = nullptr);

// Loads the project at `root`. `discover_python_tools` finds the Python tools of `root/tools`
// (none when it is empty). When the load fails, `noted` (if given) receives the warnings of what
// was read before the failure: a misspelt key is often the cause of the error that follows.
// `files_read`, when given, is called as its type says.
std::expected<LoadedProject, ConfigError> load_project(const std::filesystem::path& root,
                                                       const PythonToolDiscovery& discover_python_tools = {},
                                                       std::vector<ConfigWarning>* noted = nullptr,
                                                       const FilesReadHook& files_read = {});

}  // namespace kelo::config
