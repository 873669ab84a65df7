#include "mcp/server/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "mcp/server/tool_provider.hpp"

namespace kelo::mcp_server {

namespace {

// -32602 is the JSON-RPC invalid-params code; these errors carry no data member.
RpcErrorObject invalid_params(std::string m) { return RpcErrorObject{-32602, std::move(m), std::nullopt}; }

// An absent `taskId` and a non-string one both give "missing `taskId`"; only a string that is not
// in the store gives "unknown taskId `…`".
std::expected<SharedTaskEntry, RpcErrorObject> lookup(const TaskStore& store, const json::Value& params) {
  const json::Value* id = params.find("taskId");
  if (id == nullptr || !id->is_string()) return std::unexpected(invalid_params("missing `taskId`"));
  auto entry = store.get(*id->as_string());
  if (!entry) return std::unexpected(invalid_params(fmt::format("unknown taskId `{}`", *id->as_string())));
  return entry;
}

}  // namespace

const char* task_status_text(TaskStatus s) {
  switch (s) {
    case TaskStatus::Working: return "working";
    case TaskStatus::InputRequired: return "input_required";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Cancelled: return "cancelled";
  }
  // A value outside the five enumerators reads as "working".
  return "working";
}

json::Value McpTask::to_json() const {
  json::Value o = json::Value::object();
  o.set("taskId", task_id);
  o.set("status", task_status_text(status));
  if (status_message) o.set("statusMessage", *status_message);
  o.set("createdAt", created_at);
  o.set("lastUpdatedAt", last_updated_at);
  // `ttl` is always written, as JSON null when no ttl was asked for, while `statusMessage` and
  // `pollInterval` are left out when unset.
  o.set("ttl", ttl ? json::Value(*ttl) : json::Value());
  if (poll_interval) o.set("pollInterval", *poll_interval);
  return o;
}

McpTask TaskEntry::snapshot() const {
  // The state lock makes status, message and update time one consistent reading; the id, ttl and
  // creation time are read from the entry itself.
  std::lock_guard<std::mutex> g(state->mutex);
  McpTask t;
  t.task_id = task_id;
  t.status = state->status;
  t.status_message = state->status_message;
  t.created_at = time::format_rfc3339_utc(created_at);
  t.last_updated_at = time::format_rfc3339_utc(state->last_updated_at);
  t.ttl = ttl;
  // Every snapshot advertises the same poll interval, 1000.
  t.poll_interval = 1000;
  return t;
}

bool TaskStore::insert_if_free(SharedTaskEntry entry) {
  std::lock_guard<std::mutex> g(mutex_);
  // try_emplace leaves an existing entry in place, so a duplicate id changes nothing and returns
  // false.
  return entries_.try_emplace(entry->task_id, entry).second;
}

SharedTaskEntry TaskStore::get(const std::string& task_id) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = entries_.find(task_id);
  return it == entries_.end() ? nullptr : it->second;
}

std::vector<SharedTaskEntry> TaskStore::list() const {
  std::vector<SharedTaskEntry> out;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& [id, e] : entries_) out.push_back(e);
  }
  // The pointers are copied under the lock and sorted after it is released; stable_sort keeps the
  // map's ascending id order among equal creation times, so tasks "b" and "a" created at the same
  // instant list as "a", "b".
  std::stable_sort(out.begin(), out.end(), [](const SharedTaskEntry& a, const SharedTaskEntry& b) {
    return std::pair(a->created_at.seconds, a->created_at.nanos) < std::pair(b->created_at.seconds, b->created_at.nanos);
  });
  return out;
}

SharedTaskEntry TaskStore::find_by_request(const json::Value& request_id) const {
  std::lock_guard<std::mutex> g(mutex_);
  // A linear scan in task-id order, so with several matches the one with the smallest id is
  // returned.
  for (const auto& [id, e] : entries_) {
    if (e->request_id == request_id) return e;
  }
  return nullptr;
}

namespace {

std::optional<std::int64_t> ttl_of(const json::Value& task) {
  const json::Value* ttl = task.find("ttl");
  if (ttl == nullptr || !ttl->is_integer()) return std::nullopt;
  // A retention time below zero means nothing; it is no ttl, as a fraction or a text is none.
  const std::optional<std::int64_t> ms = ttl->as_i64();
  // A negative ttl, or an integer that `as_i64` cannot give, leaves the task with no ttl.
  if (ms && *ms < 0) return std::nullopt;
  return ms;
}

}  // namespace

std::optional<TaskRequest> parse_task_request(const json::Value& params) {
  const json::Value* meta = params.find("_meta");
  const json::Value* named = meta != nullptr ? meta->find(kTaskMetaKey) : nullptr;
  const json::Value* id = named != nullptr ? named->find("taskId") : nullptr;
  // The `_meta` form counts only when its taskId is a string; otherwise `params.task` is tried, so
  // {"_meta":{kTaskMetaKey:{"taskId":5}},"task":{"ttl":60000}} gives no id and ttl 60000, and
  // neither form present means a plain call.
  if (id != nullptr && id->is_string()) return TaskRequest{*id->as_string(), ttl_of(*named)};
  const json::Value* task = params.find("task");
  if (task != nullptr && task->is_object()) return TaskRequest{std::nullopt, ttl_of(*task)};
  return std::nullopt;
}

json::Value related_task_meta(const std::string& task_id) {
  json::Value inner = json::Value::object();
  inner.set("taskId", task_id);
  json::Value o = json::Value::object();
  o.set(kRelatedTaskMetaKey, inner);
  // `inner` is copied under the first key and moved under the second, so both keys hold the same
  // id.
  o.set(kRelatedTaskMetaKeyDotted, std::move(inner));
  return o;
}

void cancel_task(const TaskEntry& entry) {
  {
    std::lock_guard<std::mutex> g(entry.state->mutex);
    // Only a working or input_required task changes; a second cancel or a finished task returns
    // here, keeping its message and time and not cancelling the token again.
    if (entry.state->status != TaskStatus::Working && entry.state->status != TaskStatus::InputRequired) return;
    entry.state->status = TaskStatus::Cancelled;
    entry.state->status_message = "cancelled by requestor";
    entry.state->last_updated_at = time::Timestamp::now();
  }
  // The token is cancelled after the state lock is released, with the status already set to
  // cancelled.
  entry.abort.cancel();
}

std::expected<json::Value, RpcErrorObject> tasks_get(const TaskStore& store, const json::Value& params) {
  auto entry = lookup(store, params);
  if (!entry) return std::unexpected(std::move(entry.error()));
  json::Value v = (*entry)->snapshot().to_json();
  v.set("_meta", related_task_meta((*entry)->task_id));
  return v;
}

json::Value tasks_list(const TaskStore& store) {
  json::Value tasks = json::Value::array();
  // Oldest first, as `list` sorts; unlike the single-task answers, list items carry no `_meta`.
  for (const auto& e : store.list()) tasks.push(e->snapshot().to_json());
  json::Value o = json::Value::object();
  o.set("tasks", std::move(tasks));
  return o;
}

std::expected<json::Value, RpcErrorObject> tasks_result(const TaskStore& store, const json::Value& params) {
  auto entry = lookup(store, params);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const auto& e = **entry;
  // The lock stays held while the result is copied out, so the run cannot change it in the middle.
  std::lock_guard<std::mutex> g(e.state->mutex);
  // Failed and cancelled tasks are refused too, e.g. "task `t1` is not completed (status:
  // cancelled)".
  if (e.state->status != TaskStatus::Completed) {
    return std::unexpected(invalid_params(
        fmt::format("task `{}` is not completed (status: {})", e.task_id, task_status_text(e.state->status))));
  }
  json::Value v;
  if (e.state->result) {
    v = *e.state->result;
  } else {
    // A completed task with no stored result answers a non-error text result "(no output)".
    v = text_tool_result("(no output)", false);
  }
  // A stored result that is not an object is returned without the related-task `_meta`.
  if (v.is_object()) v.set("_meta", related_task_meta(e.task_id));
  return v;
}

std::expected<json::Value, RpcErrorObject> tasks_cancel(const TaskStore& store, const json::Value& params) {
  auto entry = lookup(store, params);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // A finished task is answered with its unchanged snapshot; only a running one is first
  // cancelled.
  cancel_task(**entry);
  json::Value v = (*entry)->snapshot().to_json();
  v.set("_meta", related_task_meta((*entry)->task_id));
  return v;
}

}  // namespace kelo::mcp_server
