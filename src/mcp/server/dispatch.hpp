// Answers one JSON-RPC request of the MCP client: initialize, ping, tools/list and tools/call
// (the project's exposed pipelines run as tools through the pipeline driver).
//
//   auto outcome = handle_request(state, request);  // a result with notifications, or an error
//
// Every answer is a JSON value, so its objects come out with their keys in byte order.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server/background.hpp"
#include "mcp/server/client_link.hpp"
#include "mcp/server/filter.hpp"
#include "mcp/server/frames.hpp"
#include "mcp/server/tasks.hpp"
#include "mcp/server/tool_provider.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::mcp_server {

// The shared handles every request task is given.
struct ServerState {
  assembly::SharedRuntime runtime;
  std::shared_ptr<const PipelineExposeFilter> pipeline_expose_filter;
  std::shared_ptr<ClientLink> link;
  OutgoingQueue outgoing;
  // Stops the waits of pipeline runs (model calls, approvals) when the server ends.
  task::CancelToken cancel = task::CancelToken::never();
  std::shared_ptr<TaskStore> tasks = std::make_shared<TaskStore>();
  // The background runs of task-augmented calls, joined when the server ends.
  std::shared_ptr<BackgroundTasks> runs = std::make_shared<BackgroundTasks>();
  // The observability tools, when the command enabled them.
  SharedToolProvider observability = nullptr;
};

struct RequestResult {
  json::Value value;
  std::vector<Notification> notifications;  // written in order before the response
};

using RequestOutcome = std::expected<RequestResult, RpcErrorObject>;

inline constexpr const char* kProtocolVersion = "2025-11-25";
inline constexpr const char* kServerVersion = "0.7.3";

// Method table (exact, case-sensitive names): initialize, ping, tools/list, tools/call,
// tasks/get, tasks/list, tasks/result, tasks/cancel; any other method gives -32601
// "unknown method `{}`". Blocks for the length of a tools/call run.
RequestOutcome handle_request(const ServerState& state, const RpcRequest& request);

// The tools/list answer: exposed pipelines that pass the filter, ordered by pipeline name, then
// the tools of `extra` when given.
json::Value tools_list(const config::LoadedProject& project, const PipelineExposeFilter& filter,
                       const McpToolProvider* extra = nullptr);

// tools/call with present params: a name the observability provider handles goes to it (its
// result or error unchanged, any task request ignored); otherwise finds the exposed pipeline by
// its tool name and turns the arguments into inputs. A plain call waits for the run; a call with
// a task request (`parse_task_request`: the client's id under params._meta, or params.task with
// an id the server picks) starts the run in the background on the stream "mcp-task-{task id}"
// (announced with PipelineRequested and closed with PipelineCompleted,
// source "mcp") and answers at once with the task, after the notification
// "notifications/tasks/created". Every run started is reported to the provider. Errors: -32602
// "missing tool `name`", -32601 "unknown tool `{}`", -32602 "`arguments` must be an object",
// -32602 "taskId `{}` is already in use".
RequestOutcome handle_tools_call(const ServerState& state, const json::Value& request_id, const json::Value& params);

// Tool-call arguments as pipeline inputs: null members skipped, strings as they are, other
// values as their compact JSON text. Null arguments give no inputs.
std::expected<std::map<std::string, std::string>, RpcErrorObject> arguments_to_inputs(const json::Value& arguments);

// {"content":[{"text":…,"type":"text"}],"isError":!success}; the text is the final output when
// there is one, else "(no output)" on success, "pipeline failed: {error}" or "pipeline failed".
json::Value pipeline_tool_result(bool success, const std::optional<std::string>& final_output,
                                 const std::optional<std::string>& error);

}  // namespace kelo::mcp_server
