// The read-only run-observability tools of `kelo mcp serve --expose-observability`, over the
// runtime's event log:
//   kelo.runs.list      recent runs, newest first (pipeline, status and limit filters)
//   kelo.runs.get       the state of one run
//   kelo.runs.events    a flat trace of one run's events (since_seq, types, limit)
//   kelo.runs.step_io   the reconstructed conversation and output of one step
//
//   auto tools = std::make_shared<ObservabilityTools>(runtime, ObservabilityScope::Session);
//   tools->note_run_started("pipeline-main-…");       // the server reports the runs it starts
//   auto result = tools->call_tool("kelo.runs.get", args);
//
// A successful call answers {"content":[{"text": pretty JSON of the answer,"type":"text"}],
// "isError":false}; every failure is an RPC error (code -32602 or -32603, no data). In the
// `Session` scope only runs this process started are visible. Nothing is cached: each call reads
// the store afresh. Every text of an answer comes with the secrets the process knows masked,
// whenever the events it was read from were written.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The run tools sit beside the MCP server they extend, and reach up to the run summaries of `kelo runs`.
#include "cli/logview/run_list.hpp"
#include "mcp/server/tool_provider.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::mcp_observe {

using mcp_server::RpcErrorObject;

enum class ObservabilityScope { Session, All };

// "Session" or "All".
std::string_view scope_display(ObservabilityScope scope);

// The option's text form: "session" or "all", exactly; nothing for any other text.
std::optional<ObservabilityScope> parse_scope(std::string_view text);

using ToolAnswer = std::expected<json::Value, RpcErrorObject>;

class ObservabilityTools final : public mcp_server::McpToolProvider {
 public:
  ObservabilityTools(assembly::SharedRuntime runtime, ObservabilityScope scope)
      : runtime_(std::move(runtime)), scope_(scope) {}

  std::vector<json::Value> list_tools() const override;
  bool handles(std::string_view name) const override;
  ToolAnswer call_tool(std::string_view name, const json::Value& arguments) override;
  void note_run_started(std::string_view stream_id) override;

  const assembly::Runtime& runtime() const { return *runtime_; }
  ObservabilityScope scope() const { return scope_; }
  // -32602 "run `{}` is not visible in the current observability scope (…)" for a run outside
  // the scope.
  std::expected<void, RpcErrorObject> check_run_scope(const std::string& run_id) const;
  // Keeps, in order, the runs this process started (under one lock); all of them in the `All` scope.
  void retain_visible(std::vector<cli::RunSummary>& runs) const;

 private:
  assembly::SharedRuntime runtime_;
  ObservabilityScope scope_;
  mutable std::mutex session_mutex_;
  std::set<std::string, std::less<>> session_runs_;
};

// The text of the string member `key` of an object; -32602 "missing `{key}`" otherwise.
std::expected<std::string, RpcErrorObject> require_str_arg(const json::Value& arguments, std::string_view key);

// The tool bodies: each answers the value that becomes the tool's text, or its error.
ToolAnswer runs_list(const ObservabilityTools& tools, const json::Value& arguments);
ToolAnswer runs_get(const ObservabilityTools& tools, const json::Value& arguments);
ToolAnswer runs_events(const ObservabilityTools& tools, const json::Value& arguments);
ToolAnswer step_io(const ObservabilityTools& tools, const json::Value& arguments);

}  // namespace kelo::mcp_observe
