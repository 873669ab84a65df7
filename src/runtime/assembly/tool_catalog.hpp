// ToolCatalog: every tool one runtime can call, merged once at build time and read-only afterwards.
//
// Four tables keyed by tool name: the five built-ins, the declarative tools of `tools/*.yml`, the
// tools of the connected MCP servers (keyed "mcp__<server>__<tool>") and the Python tools of
// `tools/*.py`. A name stands in at most one table; lookups go builtin → declarative → mcp →
// python and stop at the first table holding the name.
//
//   auto cat = merge_tool_catalog(project.tools, connected.servers, root, python_discovery);
//   cat->definition("read_file");                    // offered to the model
//   cat->build_intention("grep", R"({"p":"x"})");    // what the policy gate judges
//
// Merge failures are whole error texts: "tool catalog error: …", "mcp catalog error: …",
// "python catalog error: …".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/tool.hpp"
#include "events/intention.hpp"
#include "llm/provider.hpp"
#include "mcp/tool.hpp"
#include "platform/json/value.hpp"
#include "runtime/context/tool_ports.hpp"

namespace kelo::assembly {

// Reads a call's JSON argument text; never fails.
using IntentionMapper = events::Intention (*)(std::string_view arguments);

struct BuiltinTool {
  llm::ToolDefinition definition;
  IntentionMapper mapper = nullptr;
  bool requires_approval = false;
  bool no_resume = false;
};

struct DeclarativeTool {
  llm::ToolDefinition definition;
  config::ToolConfig config;
};

struct McpToolEntry {
  llm::ToolDefinition definition;  // name = the catalog id
  std::string server;
  std::string tool;  // the server's own name of the tool
  bool requires_approval = false;
  bool no_resume = false;
};

// One tool found by the Python tool discovery. `callable` is the bindings' reference to the
// function object; its deleter must take the interpreter lock (the catalog may die on any thread).
struct PythonToolDefinition {
  std::string name;
  std::string description;
  std::filesystem::path source;
  json::Value parameters;
  std::shared_ptr<void> callable;
  bool is_coroutine = false;
  bool requires_approval = false;
  bool no_resume = false;
  // Parameters that no argument by name reaches, as written ("*words", a positional-only "a"),
  // and whether the function takes any name (`**kwargs`); neither is in `parameters`.
  std::vector<std::string> unnamed{};
  bool any_name = false;
};

// What a discovery of `tools/*.py` yields: the tools in discovery order, and the per-file problems
// (path, message), which the merge drops.
struct PythonToolScan {
  std::vector<PythonToolDefinition> tools;
  std::vector<std::pair<std::filesystem::path, std::string>> problems;
};

// The seam the Python bindings fill; without one a runtime has no Python tools.
using PythonToolDiscovery = std::function<PythonToolScan(const std::filesystem::path& root)>;

struct PythonToolEntry {
  llm::ToolDefinition definition;
  std::filesystem::path source;
  std::shared_ptr<void> callable;
  bool is_coroutine = false;
  bool requires_approval = false;
  bool no_resume = false;
  std::vector<std::string> unnamed{};  // as PythonToolDefinition's
  bool any_name = false;
};

// The tools imported from one connected MCP server, as the asynchronous build hands them over.
struct McpServerTools {
  std::vector<mcp::McpTool> tools;  // after the allow/deny filter, in the server's order
  bool requires_approval = false;
  std::set<std::string> no_resume;  // short tool names
};

// Implements the lookups a run needs (runtime::ToolCatalog).
class ToolCatalog final : public runtime::ToolCatalog {
 public:
  // The five built-in tools; the other tables empty.
  ToolCatalog();

  // Inserts (or replaces) a built-in with both flags false.
  void register_builtin(std::string name, std::string description, json::Value parameters, IntentionMapper mapper);

  std::optional<llm::ToolDefinition> definition(std::string_view name) const override;
  bool requires_approval(std::string_view name) const override;
  bool no_resume(std::string_view name) const override;
  // Built-ins: their mapper. Declarative shell tools: ExecuteShellCommand with the command template
  // rendered from the arguments (each value escaped for its quoting place) and the tool's
  // timeout. Anything else: CallCustomTool with the arguments unchanged. Never fails.
  events::Intention build_intention(std::string_view name, std::string_view arguments) const override;

  // Number of MCP entries whose server is `server`.
  std::size_t mcp_tool_count(std::string_view server) const;

  bool contains(std::string_view name) const;

  // Fallible insertions used by the merge; the error is the unwrapped text.
  std::expected<void, std::string> add_declarative(const config::ToolConfig& tool);
  std::expected<void, std::string> add_mcp_server(const std::string& server, const McpServerTools& tools);
  std::expected<void, std::string> add_python(PythonToolDefinition tool);

  using Builtins = std::unordered_map<std::string, BuiltinTool>;
  using Declaratives = std::unordered_map<std::string, DeclarativeTool>;
  using McpTools = std::unordered_map<std::string, McpToolEntry>;
  using PythonTools = std::unordered_map<std::string, PythonToolEntry>;

  const Builtins& builtin() const { return builtin_; }
  const Declaratives& declarative() const { return declarative_; }
  const McpTools& mcp() const { return mcp_; }
  const PythonTools& python() const { return python_; }

 private:
  template <class F>
  auto find(std::string_view name, F&& f) const;

  Builtins builtin_;
  Declaratives declarative_;
  McpTools mcp_;
  PythonTools python_;
};

// "empty segment", "segment '{}' contains '__' (reserved separator)", or nothing for a good name.
std::optional<std::string> segment_error(std::string_view segment);

// The parameters offered for an MCP tool: its input schema, or {"properties":{},"type":"object"}
// for a null schema.
json::Value mcp_parameters(const json::Value& input_schema);

// The whole merge: built-ins, then declarative tools, MCP tools and Python tools.
std::expected<std::shared_ptr<const ToolCatalog>, std::string> merge_tool_catalog(
    const std::unordered_map<std::string, config::ToolConfig>& declarative,
    const std::map<std::string, McpServerTools>& mcp_servers, const std::filesystem::path& root,
    const PythonToolDiscovery& discover_python);

}  // namespace kelo::assembly
