/*
 * Keeps one name-to-entry map per tool kind (built-in, declarative, MCP, Python) and answers every
 * lookup across them in that fixed order, so a name present in two maps resolves to the earlier
 * kind. The constructor seeds the built-ins; merge_tool_catalog then adds the project's
 * declarative tools, each MCP server's tools and the discovered Python tools, in that order, and
 * stops at the first collision or bad name. The definition, flag and intention queries all read
 * the same four maps.
 */
#include "runtime/assembly/tool_catalog.hpp"

#include <fmt/format.h>

#include "engine/definitions.hpp"
#include "runtime/executor/arguments.hpp"
#include "runtime/executor/mappers.hpp"

namespace kelo::assembly {

// Each built-in definition is registered with the mapper runtime::builtin_mapper gives for its
// name.
ToolCatalog::ToolCatalog() {
  for (llm::ToolDefinition& d : engine::builtin_definitions()) {
    IntentionMapper mapper = runtime::builtin_mapper(d.name);
    register_builtin(d.name, std::move(d.description), std::move(d.parameters), mapper);
  }
}

void ToolCatalog::register_builtin(std::string name, std::string description, json::Value parameters,
                                   IntentionMapper mapper) {
  // Both flags are false, so requires_approval and no_resume answer false for every built-in; the
  // name is copied into the definition before it is moved into the key, and a repeated name
  // replaces the earlier entry.
  BuiltinTool t{llm::ToolDefinition{name, std::move(description), std::move(parameters)}, mapper, false, false};
  builtin_.insert_or_assign(std::move(name), std::move(t));
}

// Applies f to the first match in the built-in, declarative, MCP and Python maps, in that order; f
// must return one type for every entry kind, because all returns deduce a single type.
template <class F>
auto ToolCatalog::find(std::string_view name, F&& f) const {
  const std::string key(name);
  if (auto it = builtin_.find(key); it != builtin_.end()) return std::optional{f(it->second)};
  if (auto it = declarative_.find(key); it != declarative_.end()) return std::optional{f(it->second)};
  if (auto it = mcp_.find(key); it != mcp_.end()) return std::optional{f(it->second)};
  if (auto it = python_.find(key); it != python_.end()) return std::optional{f(it->second)};
  // No match gives an empty optional of f's result type; the decltype operand is never evaluated,
  // so begin() is not dereferenced even when builtin_ is empty.
  return decltype(std::optional{f(builtin_.begin()->second)}){};
}

namespace {

struct Flags {
  bool requires_approval;
  bool no_resume;
};

Flags flags_of(const BuiltinTool& t) { return {t.requires_approval, t.no_resume}; }
// A declarative tool whose config leaves a flag unset counts it as false.
Flags flags_of(const DeclarativeTool& t) {
  return {t.config.requires_approval.value_or(false), t.config.no_resume.value_or(false)};
}
Flags flags_of(const McpToolEntry& t) { return {t.requires_approval, t.no_resume}; }
Flags flags_of(const PythonToolEntry& t) { return {t.requires_approval, t.no_resume}; }

}  // namespace

std::optional<llm::ToolDefinition> ToolCatalog::definition(std::string_view name) const {
  return find(name, [](const auto& e) { return e.definition; });
}

// A name in no map needs no approval; no_resume below answers false for it the same way.
bool ToolCatalog::requires_approval(std::string_view name) const {
  return find(name, [](const auto& e) { return flags_of(e).requires_approval; }).value_or(false);
}

bool ToolCatalog::no_resume(std::string_view name) const {
  return find(name, [](const auto& e) { return flags_of(e).no_resume; }).value_or(false);
}

bool ToolCatalog::contains(std::string_view name) const {
  const std::string key(name);
  return builtin_.contains(key) || declarative_.contains(key) || mcp_.contains(key) || python_.contains(key);
}

events::Intention ToolCatalog::build_intention(std::string_view name, std::string_view arguments) const {
  const std::string key(name);
  // A built-in without a mapper falls through and ends as a generic CallCustomTool.
  if (auto it = builtin_.find(key); it != builtin_.end() && it->second.mapper != nullptr) {
    return it->second.mapper(arguments);
  }
  if (auto it = declarative_.find(key); it != declarative_.end()) {
    if (const auto* shell = std::get_if<config::ShellImplementation>(&it->second.config.implementation)) {
      // Rendered exactly as the executor renders it, so the policy judges the command that runs.
      // A template the values cannot be placed into runs nothing: the executor refuses the call.
      const runtime::ToolArgs args = runtime::parse_tool_arguments(arguments);
      if (auto command = runtime::render_shell_template(shell->command_template, args)) {
        return events::Intention{events::Intention::ExecuteShellCommand{std::move(*command), shell->timeout_secs}};
      }
    }
  }
  // Also reached by a declarative tool that is not shell-implemented or whose template fails to
  // render; the raw argument text is passed on unchanged.
  return events::Intention{events::Intention::CallCustomTool{key, std::string(arguments)}};
}

// Counts by a linear scan of every MCP entry; an unknown server, or one with no tools, gives 0.
std::size_t ToolCatalog::mcp_tool_count(std::string_view server) const {
  std::size_t n = 0;
  for (const auto& [id, e] : mcp_) n += e.server == server ? 1 : 0;
  return n;
}

// Keeps joined ids unambiguous: server `a__b` with tool `c` would give `mcp__a__b__c`, which is
// also server `a` with tool `b__c`.
std::optional<std::string> segment_error(std::string_view segment) {
  if (segment.empty()) return std::string("empty segment");
  if (segment.find("__") != std::string_view::npos) {
    return fmt::format("segment '{}' contains '__' (reserved separator)", segment);
  }
  return std::nullopt;
}

// A tool with no input schema gets {"type":"object","properties":{}}, so every MCP definition has
// parameters; any other schema is kept as given.
json::Value mcp_parameters(const json::Value& input_schema) {
  if (!input_schema.is_null()) return input_schema;
  json::Value params = json::Value::object();
  params.set("properties", json::Value::object());
  params.set("type", "object");
  return params;
}

std::expected<void, std::string> ToolCatalog::add_declarative(const config::ToolConfig& tool) {
  // Checked only against built-ins; a later declarative tool of the same name replaces the earlier
  // one.
  if (builtin_.contains(tool.name)) {
    return std::unexpected(fmt::format("declarative tool '{}' collides with built-in tool of the same name", tool.name));
  }
  declarative_.insert_or_assign(tool.name,
                                DeclarativeTool{{tool.name, tool.description, tool.parameters}, tool});
  return {};
}

std::expected<void, std::string> ToolCatalog::add_mcp_server(const std::string& server, const McpServerTools& tools) {
  if (auto e = segment_error(server)) return std::unexpected(fmt::format("mcp server name: {}", *e));
  for (const mcp::McpTool& t : tools.tools) {
    if (auto e = segment_error(t.name)) return std::unexpected(fmt::format("mcp tool '{}': {}", t.name, *e));
    std::string id = fmt::format("mcp__{}__{}", server, t.name);
    // Python tools are not checked here: add_python checks each against everything already
    // present, and merge_tool_catalog adds them last. Tools of this server added before a failing
    // one stay in the map.
    if (builtin_.contains(id) || declarative_.contains(id) || mcp_.contains(id)) {
      return std::unexpected(fmt::format("mcp tool id '{}' collides with existing entry", id));
    }
    // Approval applies to the whole server; no_resume only to the tools named in the server's
    // no_resume set.
    McpToolEntry entry{{id, t.description.value_or(std::string()), mcp_parameters(t.input_schema)},
                       server,
                       t.name,
                       tools.requires_approval,
                       tools.no_resume.contains(t.name)};
    mcp_.emplace(std::move(id), std::move(entry));
  }
  return {};
}

std::expected<void, std::string> ToolCatalog::add_python(PythonToolDefinition tool) {
  // A Python tool may share its name with no tool of any kind, so the emplace below never finds an
  // existing key.
  if (contains(tool.name)) {
    return std::unexpected(
        fmt::format("python tool '{}' (from {}) collides with an existing tool", tool.name, tool.source.string()));
  }
  std::string name = tool.name;
  PythonToolEntry entry{{tool.name, std::move(tool.description), std::move(tool.parameters)},
                        std::move(tool.source),
                        std::move(tool.callable),
                        tool.is_coroutine,
                        tool.requires_approval,
                        tool.no_resume,
                        std::move(tool.unnamed),
                        tool.any_name};
  python_.emplace(std::move(name), std::move(entry));
  return {};
}

std::expected<std::shared_ptr<const ToolCatalog>, std::string> merge_tool_catalog(
    const std::unordered_map<std::string, config::ToolConfig>& declarative,
    const std::map<std::string, McpServerTools>& mcp_servers, const std::filesystem::path& root,
    const PythonToolDiscovery& discover_python) {
  auto catalog = std::make_shared<ToolCatalog>();
  // Names come from an unordered map, so when several would fail, which error is returned depends
  // on its iteration order; the first error ends the merge.
  for (const auto& [name, tool] : declarative) {
    if (auto r = catalog->add_declarative(tool); !r) return std::unexpected("tool catalog error: " + r.error());
  }
  for (const auto& [server, tools] : mcp_servers) {
    if (auto r = catalog->add_mcp_server(server, tools); !r) return std::unexpected("mcp catalog error: " + r.error());
  }
  // Without a discovery function no Python tools are added; of the scan only its tools are read.
  if (discover_python) {
    PythonToolScan scan = discover_python(root);
    for (PythonToolDefinition& tool : scan.tools) {
      if (auto r = catalog->add_python(std::move(tool)); !r) {
        return std::unexpected("python catalog error: " + r.error());
      }
    }
  }
  // Handed out as const, so the catalog cannot change once merged.
  return catalog;
}

}  // namespace kelo::assembly
