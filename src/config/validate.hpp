// Cross-reference validation of a loaded project: the tools agents name, the agents and tools
// steps name, `depends_on` ids, step-output references, `when:` conditions, `output:` and cycles.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/agent.hpp"
#include "config/config_error.hpp"
#include "config/pipeline.hpp"
#include "config/tool.hpp"

namespace kelo::config {

// The five built-in tools, in their fixed order.
inline constexpr std::string_view kBuiltinTools[] = {"execute_shell_command", "write_file", "read_file",
                                                     "write_memory", "spawn_sub_agent"};

struct KnownTools {
  std::vector<std::string> declared_tools;
  std::vector<std::string> python_tools;
  std::vector<std::string> mcp_servers;
  // Python tool files that failed to load (a path relative to the project, the error text): an
  // unknown name is reported with them, since the tool may be missing because of them.
  std::vector<std::pair<std::string, std::string>> python_failures;
  // The project whose `tools/*.py` were searched for Python tools; empty when none were.
  std::filesystem::path python_root{};

  // Built-ins, declared tools, Python tools, then the bare server names.
  std::vector<std::string_view> names() const;
  // A known name, or `mcp__<server>__<anything>` for a configured server.
  bool contains(std::string_view name) const;
  // "agent `a` references unknown tool `t`" completed by the failed Python file that may define
  // it: " (tools/t.py failed to load: {error})" for the file named like the tool, otherwise the
  // list of failed files; nothing when none failed.
  std::string unknown_tool_cause(std::string_view name) const;
  // What to do about an unknown tool name: a plain function of that name in `tools/*.py` lacks
  // `@tool`; otherwise "did you mean `x`?" for the nearest known name; empty when neither.
  std::string unknown_tool_advice(std::string_view name) const;
};

// Appends the id of every `${steps.<id>.output}` inside the value (strings and mapping keys;
// tagged values are not looked into), skipping ids already in `out`.
void collect_step_output_refs(const yaml::Value& value, std::vector<std::string>& out);
// The ids referenced in one text, in order (duplicates kept).
std::vector<std::string> step_output_refs(std::string_view text);

std::expected<void, ConfigError> validate_project(const std::unordered_map<std::string, AgentConfig>& agents,
                                                  const std::unordered_map<std::string, PipelineConfig>& pipelines,
                                                  const KnownTools& known);

// Every `connectors:` entry's `pipeline` (when it is a text) names a pipeline of the project:
// otherwise "connector `{name}` requests unknown pipeline `{pipeline}`" in project.yml, with the
// nearest name and the list of pipelines.
std::expected<void, ConfigError> validate_connector_pipelines(
    const std::vector<yaml::Value>& connectors, const std::unordered_map<std::string, PipelineConfig>& pipelines);

// A shell tool's `command_template` holds more than white space: otherwise, in `file`, "tool
// `{tool}`: `command_template` is empty". Every `${args.NAME}` of a declarative tool's templates names a parameter its schema declares
// (when `parameters` lists `properties` and lets no other name through): otherwise, in `file`,
// "tool `{tool}`: `${args.NAME}` in `{key}` names no parameter of the tool", with the nearest
// declared name and the list of them. A call would leave such a placeholder unresolved.
std::expected<void, ConfigError> check_tool_placeholders(const ToolConfig& tool, const std::filesystem::path& file);

}  // namespace kelo::config
