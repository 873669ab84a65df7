// ActionExecutor: runs one tool call that the policy gate let through and gives its result text,
// marked as success or error. A tool failure is never raised: bad arguments, unknown names,
// broken connections all become error texts for the model.
//
//   auto exec = std::make_shared<DefaultActionExecutor>(tables, shell_pool, mcp_registry);
//   ToolCallContext ctx{project_root, memory, run_stream_id, correlation_id};  // tool_ports.hpp
//   auto r = exec->execute("execute_shell_command", R"({"command":"ls"})", ctx);  // text or error text
//
// Dispatch, first match wins: "execute_shell_command" (the run's shell session, keyed by the
// context's stream id, started in the project root); an MCP tool id of the tables; a Python tool;
// a declarative tool (`kind: shell` through the same shell session, `kind: http` through the HTTP
// client); a tool of an MCP server that did not start gets that server's failure; anything else
// goes to the built-in tools (engine/builtin_tools.hpp). The context's token cuts a shell command
// (its shell included), abandons an HTTP call, cancels an MCP request (the server is told) and
// stops waiting for a Python function, which runs on alone to its end with its result dropped.
//
// Any number of calls may run at once: the executor holds no lock; the shell pool, the MCP
// registry and the run memory guard their own state, and the tables are only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "config/tool.hpp"
#include "engine/run_memory.hpp"
#include "engine/tool_result.hpp"
#include "platform/http/client.hpp"
#include "runtime/context/tool_ports.hpp"
#include "runtime/executor/http_tool.hpp"
#include "platform/json/value.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::mcp {
class McpServerRegistry;
}

namespace kelo::runtime {

class ShellSessionPool;
struct ShellOutput;
struct ShellError;

// The server and the server's own tool name behind an MCP tool id (`mcp__<server>__<tool>`).
struct McpToolEntry {
  std::string server;
  std::string tool;
  friend bool operator==(const McpToolEntry&, const McpToolEntry&) = default;
};

// The tables of the tool catalog that the executor reads. A name is in at most one of them.
class ToolTables {
 public:
  virtual ~ToolTables() = default;
  virtual const McpToolEntry* mcp_tool(std::string_view id) const = 0;
  virtual bool has_python_tool(std::string_view name) const = 0;
  virtual const config::ToolConfig* declarative_tool(std::string_view name) const = 0;
};

// Plain tables (tests, and runtimes that build them directly).
struct StaticToolTables final : ToolTables {
  std::map<std::string, McpToolEntry, std::less<>> mcp_tools;
  std::set<std::string, std::less<>> python_tools;  // the names; the bridge holds the callables
  std::map<std::string, config::ToolConfig, std::less<>> declarative_tools;

  const McpToolEntry* mcp_tool(std::string_view id) const override;
  bool has_python_tool(std::string_view name) const override;
  const config::ToolConfig* declarative_tool(std::string_view name) const override;
};

// Runs a Python tool: the Python bindings install one. `run` is called on a thread of its own with
// the tool name, the arguments value and the executor's tables; it takes the interpreter lock,
// looks the tool up, calls it with the arguments as keyword arguments, runs a coroutine to its end
// and returns str() of the value. Its error texts are made with `python_tool_error`.
class PythonToolInvoker {
 public:
  virtual ~PythonToolInvoker() = default;
  virtual engine::ToolResult run(const std::string& name, const json::Value& arguments,
                                 const std::shared_ptr<const ToolTables>& tables) = 0;
};

enum class PythonFailure { NotRegistered, ArgConversion, Raised, Coroutine, Str, Join };

// "python tool '{}' not registered", "python tool '{}' arg conversion: {}",
// "python tool '{}' raised: {}", "python tool '{}' coroutine: {}", "python tool '{}' str(): {}",
// "python tool '{}' join: {}" (`detail` is unused for NotRegistered).
std::string python_tool_error(PythonFailure failure, std::string_view name, std::string_view detail = {});

struct ExecutorOptions {
  http::ClientOptions http = default_http_tool_options();
};

class DefaultActionExecutor final : public ActionExecutor {
 public:
  DefaultActionExecutor(std::shared_ptr<const ToolTables> catalog, std::shared_ptr<ShellSessionPool> shell_pool,
                        std::shared_ptr<mcp::McpServerRegistry> mcp_registry = nullptr,
                        std::shared_ptr<PythonToolInvoker> python = nullptr, ExecutorOptions options = {});

  // The result as the pipeline's steps take it: the text, or the error text.
  std::expected<std::string, std::string> execute(std::string_view tool_name, std::string_view arguments,
                                                  const ToolCallContext& context) const override;
  // The same call, with the result and its error flag as one value. The process's registered
  // secrets are masked in the text (platform/text/secret_mask.hpp).
  engine::ToolResult run(std::string_view tool_name, std::string_view arguments, const ToolCallContext& context) const;

 private:
  // Whether the call's command goes to the shell pool, which syncs the log just before it.
  bool runs_in_shell(std::string_view tool_name) const;
  engine::ToolResult run_unmasked(std::string_view tool_name, std::string_view arguments,
                                  const ToolCallContext& context) const;
  engine::ToolResult run_shell(uint64_t timeout_secs, std::string_view command, const ToolCallContext& context) const;
  engine::ToolResult execute_shell_command(std::string_view arguments, const ToolCallContext& context) const;
  engine::ToolResult execute_declarative_shell(const config::ShellImplementation& impl, std::string_view arguments,
                                               const ToolCallContext& context) const;
  engine::ToolResult execute_mcp(std::string_view id, const McpToolEntry& entry, std::string_view arguments,
                                 const task::CancelToken& cancel) const;
  engine::ToolResult execute_python(std::string_view name, std::string_view arguments,
                                    const task::CancelToken& cancel) const;

  std::shared_ptr<const ToolTables> catalog_;
  std::shared_ptr<ShellSessionPool> shell_pool_;
  std::shared_ptr<mcp::McpServerRegistry> mcp_registry_;
  std::shared_ptr<PythonToolInvoker> python_;
  ExecutorOptions options_;
};

// The default time-out of shell commands, in seconds.
inline constexpr uint64_t kDefaultShellTimeoutSecs = 30;

// A time-out in seconds as a duration, saturated at about 30 years (any u64 is accepted).
std::chrono::nanoseconds shell_timeout(uint64_t secs);

}  // namespace kelo::runtime
