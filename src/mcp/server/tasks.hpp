// MCP tasks: tools/call runs that go on in the background, polled by the client with tasks/get,
// tasks/list, tasks/result and stopped with tasks/cancel. Tasks of one server are never removed.
//
// A task is working until its run ends (completed, whatever the run's outcome) or it is cancelled;
// a cancelled task keeps that status and never gets a result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server/frames.hpp"
#include "platform/json/value.hpp"
#include "platform/task/task.hpp"
#include "platform/time/time.hpp"

namespace kelo::mcp_server {

enum class TaskStatus { Working, InputRequired, Completed, Failed, Cancelled };
const char* task_status_text(TaskStatus s);

// The `_meta` key under which a tools/call may name its task.
inline constexpr const char* kTaskMetaKey = "modelcontextprotocol.io/task";
// The related-task key as the protocol's own documents and SDKs spell it, and the spelling kelo
// wrote first, which earlier clients match on. Answers carry both.
inline constexpr const char* kRelatedTaskMetaKey = "io.modelcontextprotocol/related-task";
inline constexpr const char* kRelatedTaskMetaKeyDotted = "modelcontextprotocol.io/related-task";

struct McpTask {
  std::string task_id;
  TaskStatus status = TaskStatus::Working;
  std::optional<std::string> status_message;
  std::string created_at;       // RFC 3339, "+00:00"
  std::string last_updated_at;  // RFC 3339, "+00:00"
  std::optional<std::int64_t> ttl;
  std::optional<std::int64_t> poll_interval;

  // Keys in byte order: createdAt, lastUpdatedAt, pollInterval (when set), status,
  // statusMessage (when set), taskId, ttl (null when absent).
  json::Value to_json() const;
};

struct TaskState {
  std::mutex mutex;
  std::optional<std::string> status_message;
  std::optional<json::Value> result;
  time::Timestamp last_updated_at;
  TaskStatus status = TaskStatus::Working;
};

struct TaskEntry {
  std::optional<std::int64_t> ttl;
  std::string task_id;
  std::string pipeline;
  json::Value request_id;
  task::CancelToken abort;  // cancelling it stops the background run
  std::shared_ptr<TaskState> state;
  time::Timestamp created_at;

  McpTask snapshot() const;
};

using SharedTaskEntry = std::shared_ptr<TaskEntry>;

class TaskStore {
 public:
  // Adds the entry unless its id is taken; false when taken (nothing changes then).
  bool insert_if_free(SharedTaskEntry entry);
  SharedTaskEntry get(const std::string& task_id) const;
  // Oldest first.
  std::vector<SharedTaskEntry> list() const;
  // The first entry whose creating request id equals `request_id` (JSON equality).
  SharedTaskEntry find_by_request(const json::Value& request_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SharedTaskEntry> entries_;
};

struct TaskRequest {
  // Absent when the client leaves the id to the server.
  std::optional<std::string> task_id;
  std::optional<std::int64_t> ttl;
};

// The task request of a tools/call, in either of its two forms:
//   - params._meta[kTaskMetaKey] = {"taskId": "<client's id>", "ttl": N}, when "taskId" is a string;
//   - params.task = {"ttl": N}, an object, as protocol 2025-11-25 asks: the server picks the id.
// The first form wins when both are present. "ttl" counts only as an integer from 0 to the
// largest signed 64-bit one; any other value is no ttl.
std::optional<TaskRequest> parse_task_request(const json::Value& params);

// {kRelatedTaskMetaKey: {"taskId": id}, kRelatedTaskMetaKeyDotted: {"taskId": id}}
json::Value related_task_meta(const std::string& task_id);

// A working (or input_required) task becomes cancelled with "cancelled by requestor" and its run
// is stopped; a finished task is left alone.
void cancel_task(const TaskEntry& entry);

// The four methods, given the request's params (present) and the store. Errors: -32602
// "missing `taskId`", "unknown taskId `{}`", "task `{}` is not completed (status: {})".
// tasks/get and tasks/cancel answer the task itself (after the cancel) with its related-task
// `_meta`; tasks/result the stored tool result with that `_meta`.
std::expected<json::Value, RpcErrorObject> tasks_get(const TaskStore& store, const json::Value& params);
json::Value tasks_list(const TaskStore& store);
std::expected<json::Value, RpcErrorObject> tasks_result(const TaskStore& store, const json::Value& params);
std::expected<json::Value, RpcErrorObject> tasks_cancel(const TaskStore& store, const json::Value& params);

}  // namespace kelo::mcp_server
