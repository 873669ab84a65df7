// Loading a project directory into a validated `LoadedProject`: `project.yml` (environment
// placeholders only), then `agents/`, `pipelines/` and `tools/` (full interpolation), Python tool
// discovery, and cross-reference validation. Nothing is cached; the first error ends the load.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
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

struct LoadedProject {
  ProjectConfig config;
  std::unordered_map<std::string, AgentConfig> agents;
  std::unordered_map<std::string, PipelineConfig> pipelines;
  std::unordered_map<std::string, ToolConfig> tools;
};

// What the discovery of `tools/*.py` reports: the tool names found, in order, and the files that
// failed with their error texts. Loading uses only the names.
struct PythonToolScan {
  std::vector<std::string> names;
  std::vector<std::pair<std::filesystem::path, std::string>> failures;
};
using PythonToolDiscovery = std::function<PythonToolScan(const std::filesystem::path& root)>;

// Reads a whole file as UTF-8 text; `Io` with the path on failure (a directory, missing file,
// bad permissions, bytes that are not UTF-8).
std::expected<std::string, ConfigError> read_config_text(const std::filesystem::path& path);

// Reads, interpolates and decodes one pipeline file.
std::expected<PipelineConfig, ConfigError> load_pipeline_file(const std::filesystem::path& path,
                                                              const Variables& variables);

// Loads the project at `root`. `discover_python_tools` finds the Python tools of `root/tools`
// (none when it is empty).
std::expected<LoadedProject, ConfigError> load_project(const std::filesystem::path& root,
                                                       const PythonToolDiscovery& discover_python_tools = {});

}  // namespace kelo::config
