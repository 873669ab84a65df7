#include "mcp/server/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "events/event.hpp"
// The MCP server is a front door of runs, filed beside the MCP client: it calls the pipeline driver above it.
#include "handlers/liveness.hpp"
#include "handlers/run_pipeline.hpp"
#include "platform/json/write.hpp"
#include "platform/text/secret_mask.hpp"
#include "platform/uuid/uuid.hpp"
#include "runtime/assembly/services/run_services.hpp"

namespace kelo::mcp_server {

namespace {

// JSON-RPC error with no data member.
RpcErrorObject rpc_error(std::int64_t code, std::string message) {
  return RpcErrorObject{code, std::move(message), std::nullopt};
}

// A result with no notifications attached.
RequestOutcome plain(json::Value v) { return RequestResult{std::move(v), {}}; }

// Advertises task support (list, cancel, task-augmented tools/call) alongside tools; the answer is
// the same for every client.
json::Value initialize_answer() {
  json::Value tasks = json::Value::object();
  tasks.set("cancel", json::Value::object());
  tasks.set("list", json::Value::object());
  json::Value call = json::Value::object();
  call.set("call", json::Value::object());
  json::Value tools_req = json::Value::object();
  tools_req.set("tools", std::move(call));
  tasks.set("requests", std::move(tools_req));
  json::Value caps = json::Value::object();
  caps.set("tasks", std::move(tasks));
  caps.set("tools", json::Value::object());
  json::Value info = json::Value::object();
  info.set("name", "kelo");
  info.set("version", kServerVersion);
  json::Value out = json::Value::object();
  out.set("capabilities", std::move(caps));
  out.set("protocolVersion", kProtocolVersion);
  out.set("serverInfo", std::move(info));
  return out;
}

RequestOutcome handle_initialize(const ServerState& state, const RpcRequest& request) {
  // Without params the flag stays unset. Presence of any `elicitation` member counts:
  // {"capabilities":{"elicitation":{}}} sets true, {"capabilities":{}} sets false.
  if (request.params) {
    const json::Value* caps = request.params->find("capabilities");
    bool elicitation = caps != nullptr && caps->find("elicitation") != nullptr;
    state.link->set_client_elicitation(elicitation);
  }
  return plain(initialize_answer());
}

// Dereferences both `expose` and `mcp`, so it is called only where `exposed` holds; the configured
// MCP name wins over the pipeline's own name.
const std::string& tool_name_of(const config::PipelineConfig& p) {
  const auto& mcp = p.expose->mcp;
  return mcp->name ? *mcp->name : p.name;
}

bool exposed(const config::PipelineConfig& p) { return p.expose && p.expose->mcp; }

// Every input becomes a property typed by its input type; `required` keeps declaration order, so
// inputs a (required) and b (optional) give required ["a"].
json::Value input_schema(const config::PipelineConfig& p) {
  json::Value props = json::Value::object();
  json::Value required = json::Value::array();
  for (const auto& in : p.inputs) {
    json::Value prop = json::Value::object();
    prop.set("type", std::string(config::pipeline_input_type_name(in.type)));
    if (in.description) prop.set("description", *in.description);
    props.set(in.name, std::move(prop));
    if (in.required) required.push(in.name);
  }
  json::Value schema = json::Value::object();
  schema.set("additionalProperties", false);
  schema.set("properties", std::move(props));
  schema.set("required", std::move(required));
  schema.set("type", "object");
  return schema;
}

// Whether the event is in the log; a lost event does not stop the task.
bool publish_mcp_event(events::EventBus& bus, const std::string& stream, const uuid::Uuid& correlation,
                       events::EventKind kind) {
  return bus.publish(events::Event::create(stream, std::move(kind), "mcp").with_correlation(correlation)).has_value();
}

// Runs on the task's own thread. The completion event is published before the state is written, so
// a client that sees Completed can already find the event in the log.
void pipeline_task_body(handlers::RunServices services, handlers::PipelineRunRequest request, std::string stream,
                        std::string pipeline, std::shared_ptr<TaskState> state, uuid::Uuid correlation) {
  auto run = handlers::run_pipeline(services, std::move(request));
  // A cancelled task keeps its status and gets neither a result nor a closing event.
  if (services.cancel.cancelled()) return;
  // Starts as a failure with neither output nor error; one of the two branches below fills it in.
  events::PipelineCompleted done{pipeline, false, std::nullopt, std::nullopt};
  if (run) {
    done.success = run->success;
    done.final_output = run->final_output;
  } else {
    done.error = run.error();
  }
  // Closed in the log, the run is no longer this process's to close (handlers/liveness.hpp).
  if (publish_mcp_event(*services.bus, stream, correlation, std::move(done))) {
    // When the publish fails the claim stays, so a later process closes the run as described
    // above.
    handlers::release_current_run(stream, correlation);
  }
  std::lock_guard<std::mutex> g(state->mutex);
  // tasks/cancel may mark the task Cancelled after the token check above; re-checking under the
  // lock keeps that status and its missing result.
  if (state->status == TaskStatus::Cancelled) return;
  state->last_updated_at = time::Timestamp::now();
  state->status = TaskStatus::Completed;
  if (!run) {
    state->status_message = run.error();
    state->result = pipeline_tool_result(false, std::nullopt, run.error());
  } else {
    if (!run->success) state->status_message = "pipeline reported failure";
    state->result = pipeline_tool_result(run->success, run->final_output, std::nullopt);
  }
}

// Registers the task before anything runs, so tasks/get can find it even while the run is being
// started or has failed to spawn.
RequestOutcome start_task(const ServerState& state, const std::string& pipeline,
                          std::map<std::string, std::string> inputs, TaskRequest task_request,
                          const json::Value& request_id) {
  auto entry = std::make_shared<TaskEntry>();
  entry->ttl = task_request.ttl;
  entry->pipeline = pipeline;
  entry->request_id = request_id;
  // The run below gets this token as its cancel, separate from the inline calls' token.
  entry->abort = state.cancel.child();
  entry->state = std::make_shared<TaskState>();
  entry->created_at = time::Timestamp::now();
  entry->state->last_updated_at = entry->created_at;
  // The free-id check and the insertion are one step, so two calls cannot both take an id.
  if (task_request.task_id) {
    entry->task_id = *task_request.task_id;
    if (!state.tasks->insert_if_free(entry)) {
      return std::unexpected(rpc_error(-32602, fmt::format("taskId `{}` is already in use", entry->task_id)));
    }
  } else {
    // A fresh random id; a client may have named a task with it already, so a taken one is
    // replaced by another.
    bool inserted = false;
    // Up to eight fresh ids are tried; if all eight are taken, the error names the last one tried.
    for (int attempt = 0; attempt < 8 && !inserted; ++attempt) {
      entry->task_id = uuid::Uuid::new_v4().to_string();
      inserted = state.tasks->insert_if_free(entry);
    }
    if (!inserted) {
      return std::unexpected(rpc_error(-32602, fmt::format("taskId `{}` is already in use", entry->task_id)));
    }
  }
  const std::string& task_id = entry->task_id;
  // The task's events go to their own stream: task id "abc" gives the stream "mcp-task-abc".
  const std::string stream = "mcp-task-" + task_id;
  if (state.observability) state.observability->note_run_started(stream);
  auto request = handlers::PipelineRunRequest::create(pipeline, inputs);
  request.stream_id = stream;
  // The run is this process's from before its first event: if the process ends without closing it,
  // the next kelo process closes it.
  handlers::claim_current_run(
      handlers::RunClaim{handlers::RunKind::McpTask, stream, pipeline, request.correlation_id, false});
  (void)publish_mcp_event(*state.runtime->bus, stream, request.correlation_id,
                          events::PipelineRequested{pipeline, inputs});

  auto services = assembly::run_services(*state.runtime);
  // The run obeys the task's own token, so cancelling one task does not reach other runs.
  services.cancel = entry->abort;
  auto body = task::Task::spawn(
      [services = std::move(services), request, stream, pipeline, st = entry->state]() mutable {
        // Read before the call, because `request` is moved into a by-value parameter and argument
        // evaluation order is unspecified.
        const auto correlation = request.correlation_id;
        pipeline_task_body(std::move(services), std::move(request), std::move(stream), std::move(pipeline),
                           std::move(st), correlation);
      },
      "mcp-task");
  // With no thread there is no run: the task is completed at once with the spawn error as its
  // failed result, so tasks/result still has an answer.
  if (!body) {
    std::lock_guard<std::mutex> g(entry->state->mutex);
    entry->state->status = TaskStatus::Completed;
    entry->state->status_message = body.error();
    entry->state->result = pipeline_tool_result(false, std::nullopt, body.error());
    entry->state->last_updated_at = time::Timestamp::now();
  } else {
    // Kept so the server's `join_all` waits for this run before it ends.
    state.runs->add(std::move(*body));
  }

  json::Value answer = json::Value::object();
  answer.set("_meta", related_task_meta(task_id));
  // The snapshot is taken now, so a fast run or a failed spawn can already show as completed.
  answer.set("task", entry->snapshot().to_json());
  json::Value note = json::Value::object();
  note.set("_meta", related_task_meta(task_id));
  RequestResult out{std::move(answer), {}};
  // The created notification goes out together with the answer, both carrying the related-task
  // meta.
  out.notifications.push_back(Notification{"notifications/tasks/created", std::move(note)});
  return out;
}

}  // namespace

// Pipelines are sorted by their key, so the list order does not depend on the project's container;
// extra tools follow in their provider's order. A description comes from the MCP exposure first,
// then from the pipeline, and is omitted when neither has one.
json::Value tools_list(const config::LoadedProject& project, const PipelineExposeFilter& filter,
                       const McpToolProvider* extra) {
  std::vector<std::pair<const std::string*, const config::PipelineConfig*>> all;
  for (const auto& [name, p] : project.pipelines) all.emplace_back(&name, &p);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  json::Value tools = json::Value::array();
  for (const auto& [name, p] : all) {
    if (!filter.passes(*name) || !exposed(*p)) continue;
    json::Value tool = json::Value::object();
    tool.set("name", tool_name_of(*p));
    if (p->expose->mcp->description) {
      tool.set("description", *p->expose->mcp->description);
    } else if (p->description) {
      tool.set("description", *p->description);
    }
    tool.set("inputSchema", input_schema(*p));
    tools.push(std::move(tool));
  }
  if (extra != nullptr) {
    for (auto& tool : extra->list_tools()) tools.push(std::move(tool));
  }
  json::Value out = json::Value::object();
  out.set("tools", std::move(tools));
  return out;
}

// Null arguments give no inputs, and null members are skipped. Strings pass as they are, booleans
// become "true"/"false", and anything else becomes compact JSON: {"n":3,"s":"x","b":true,"z":null}
// gives n="3", s="x", b="true".
std::expected<std::map<std::string, std::string>, RpcErrorObject> arguments_to_inputs(const json::Value& arguments) {
  std::map<std::string, std::string> inputs;
  if (arguments.is_null()) return inputs;
  const json::Object* members = arguments.as_object();
  if (members == nullptr) return std::unexpected(rpc_error(-32602, "`arguments` must be an object"));
  for (const auto& [key, v] : *members) {
    if (v.is_null()) continue;
    if (const std::string* s = v.as_string()) {
      inputs.emplace(key, *s);
    } else if (const auto b = v.as_bool()) {
      inputs.emplace(key, *b ? "true" : "false");
    } else {
      // Values hold finite numbers only, so writing cannot fail.
      inputs.emplace(key, json::to_compact(v));
    }
  }
  return inputs;
}

// An output wins even on failure; otherwise success gives "(no output)" and an error "boom" gives
// "pipeline failed: boom". The result is an error exactly when `success` is false.
json::Value pipeline_tool_result(bool success, const std::optional<std::string>& final_output,
                                 const std::optional<std::string>& error) {
  std::string text;
  if (final_output) {
    text = *final_output;
  } else if (success) {
    text = "(no output)";
  } else if (error) {
    text = fmt::format("pipeline failed: {}", *error);
  } else {
    text = "pipeline failed";
  }
  // What the client gets back is masked as the log is.
  text::mask_secrets(text);
  return text_tool_result(std::move(text), !success);
}

RequestOutcome handle_tools_call(const ServerState& state, const json::Value& request_id, const json::Value& params) {
  const json::Value* name_v = params.find("name");
  if (name_v == nullptr || !name_v->is_string()) return std::unexpected(rpc_error(-32602, "missing tool `name`"));
  const std::string& name = *name_v->as_string();
  // No `arguments` counts as an empty object, which passes the object check below.
  json::Value arguments = json::Value::object();
  if (const json::Value* a = params.find("arguments")) arguments = *a;

  // Extra tools take their call whole: no exposure filter, no inputs, no task.
  if (state.observability && state.observability->handles(name)) {
    auto answer = state.observability->call_tool(name, arguments);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return plain(std::move(*answer));
  }

  const std::string* pipeline = nullptr;
  const config::PipelineConfig* config = nullptr;
  // First match in the project's iteration order among pipelines that pass the filter and are
  // exposed; hidden pipelines answer as unknown tools.
  for (const auto& [key, p] : state.runtime->project->pipelines) {
    if (!state.pipeline_expose_filter->passes(key) || !exposed(p)) continue;
    if (tool_name_of(p) == name) {
      pipeline = &key;
      config = &p;
      break;
    }
  }
  // -32601 is the JSON-RPC "method not found" code.
  if (pipeline == nullptr) return std::unexpected(rpc_error(-32601, fmt::format("unknown tool `{}`", name)));

  auto inputs = arguments_to_inputs(arguments);
  // Non-object arguments are a protocol error (-32602), unlike missing inputs, which are a tool
  // error.
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // A call without a required input is a failed tool call, answered before any run or task exists.
  if (auto checked = config::check_run_inputs(*config, *inputs, false); !checked)
    return plain(pipeline_tool_result(false, std::nullopt, checked.error()));

  // A task request in the params turns the call into a task; the answer then comes before the run
  // ends.
  if (auto task_request = parse_task_request(params)) {
    return start_task(state, *pipeline, std::move(*inputs), std::move(*task_request), request_id);
  }

  auto request = handlers::PipelineRunRequest::create(*pipeline, std::move(*inputs));
  auto services = assembly::run_services(*state.runtime);
  // The inline run shares the server's token, so a server-wide cancel stops it.
  services.cancel = state.cancel;
  auto run = handlers::run_pipeline(services, std::move(request));
  // A run that fails to start is still answered as a tool result, flagged as an error, not as a
  // JSON-RPC error.
  if (!run) return plain(pipeline_tool_result(false, std::nullopt, run.error()));
  // Inline runs are noted only after they finish, and only when `run_pipeline` returned a run.
  if (state.observability) state.observability->note_run_started(run->stream_id);
  return plain(pipeline_tool_result(run->success, run->final_output, std::nullopt));
}

RequestOutcome handle_request(const ServerState& state, const RpcRequest& request) {
  const std::string& m = request.method;
  if (m == "initialize") return handle_initialize(state, request);
  if (m == "ping") return plain(json::Value::object());
  if (m == "tools/list") {
    return plain(tools_list(*state.runtime->project, *state.pipeline_expose_filter, state.observability.get()));
  }
  if (m == "tools/call") {
    auto params = require_params(request);
    if (!params) return std::unexpected(std::move(params.error()));
    // A request without an id passes a null id on.
    return handle_tools_call(state, request.id.value_or(json::Value()), *params);
  }
  if (m == "tasks/list") return plain(tasks_list(*state.tasks));
  if (m == "tasks/get" || m == "tasks/result" || m == "tasks/cancel") {
    auto params = require_params(request);
    if (!params) return std::unexpected(std::move(params.error()));
    // All three take the same params and the shared task table; only the operation differs.
    auto answer = m == "tasks/get"      ? tasks_get(*state.tasks, *params)
                  : m == "tasks/result" ? tasks_result(*state.tasks, *params)
                                        : tasks_cancel(*state.tasks, *params);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return plain(std::move(*answer));
  }
  // Anything else, notifications' methods included, is answered as method not found.
  return std::unexpected(rpc_error(-32601, fmt::format("unknown method `{}`", m)));
}

}  // namespace kelo::mcp_server
