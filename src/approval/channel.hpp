#pragma once
// Approval channels: named bus listeners that answer the ApprovalRequested events addressed to
// their name with ApprovalGranted or ApprovalDenied, and the building, replay and shutdown of the
// channels of a project's `approvals:` section.
//
// Rules every channel keeps: subscribe without a filter before `start` returns; take up only
// requests whose `channel` equals the channel's name byte for byte; publish exactly one decision
// per request on the request's payload stream, source "approval_channel", with the request
// event's correlation id, `decided_by` "<kind>:<who>" and no reason.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "approval/duration.hpp"
#include "events/bus/bus.hpp"
#include "platform/task/task.hpp"
#include "platform/yaml/value.hpp"
#include "plugin/registry.hpp"

namespace kelo::approval {

// One long-running task of a started channel and the token that stops it. Dropping one that still
// holds its task cancels the token before the task is joined, so an error path that only releases
// a handle never waits on a listener nobody stopped.
struct ChannelTask {
  task::Task task;
  task::CancelToken stop;

  ChannelTask(task::Task t, task::CancelToken s) : task(std::move(t)), stop(std::move(s)) {}
  ChannelTask(ChannelTask&&) noexcept = default;
  ChannelTask& operator=(ChannelTask&& other) noexcept {
    if (this != &other) {
      release();
      task = std::move(other.task);
      stop = std::move(other.stop);
    }
    return *this;
  }
  ~ChannelTask() { release(); }

 private:
  void release() {
    if (!task.joinable()) return;
    stop.cancel();
    (void)task.join();
  }
};

// What a started channel leaves behind; stop it with `shutdown_approval_channels`.
struct ApprovalChannelHandle {
  std::string name;
  std::vector<ChannelTask> tasks;
};

class ApprovalChannel {
 public:
  virtual ~ApprovalChannel() = default;
  virtual std::string_view name() const = 0;
  // Spawns the channel's tasks, subscribed before it returns; an error text when it cannot start.
  virtual std::expected<ApprovalChannelHandle, std::string> start(events::EventBusPtr bus) = 0;
};

// One raw `approvals:` entry as the plugin registry sees it.
struct ApprovalEntry {
  yaml::Value value;
};

using ApprovalChannelFactory = plugin::Factory<ApprovalChannel, ApprovalEntry>;

// Builds a channel decision event: stream and payload stream = `stream_id`, source
// "approval_channel", correlation id when given, reason absent.
events::Event decision_event(bool granted, std::string approval_id, std::string stream_id, std::string decided_by,
                             std::optional<uuid::Uuid> correlation_id);

struct ApprovalChannelSet {
  std::vector<ApprovalChannelHandle> started;
  std::vector<std::pair<std::string, std::string>> failed;  // (name, error text)
};

// Builds every entry (the first bad one fails the whole call with "approvals: {}" before anything
// starts), then starts the channels one after another; a start failure lands in `failed`.
std::expected<ApprovalChannelSet, std::string> build_approval_channels(std::vector<yaml::Value> entries,
                                                                       const events::EventBusPtr& bus);

struct ApprovalReplaySummary {
  std::vector<std::string> expired;      // closed with "restart_timeout"
  std::vector<std::string> redelivered;  // handed again to this process's subscribers
  std::vector<std::string> interrupted;  // closed with "interrupted": their run had ended
};

// Reads the log's approval events (requests and decisions, through the store's kind index) in
// pages of 1024; requests without a decision anywhere in the log are denied ("interrupted") when
// their run has ended (their payload stream holds a PipelineCompleted with the request's correlation
// id; any one there for a request without correlation id), else denied ("restart_timeout") when at least
// `timeout` old, else redelivered without being appended again. Error: "approval replay: tail: {}".
std::expected<ApprovalReplaySummary, std::string> replay_pending_approvals(const events::EventBusPtr& bus,
                                                                          ApprovalTimeout timeout);

// Cancels every task of the handle, then joins them in order; never fails.
void shutdown_approval_channels(ApprovalChannelHandle handle);

// Marks standard input as taken (the MCP server's wire): terminal channels then refuse to start
// with `reason` as their error. An empty reason lifts the mark.
void reserve_standard_input(std::string reason);

}  // namespace kelo::approval

template <>
struct kelo::plugin::EntryTraits<kelo::approval::ApprovalEntry> {
  static bool is_mapping(const kelo::approval::ApprovalEntry& e) { return e.value.is_mapping(); }
  static EntryKey text_key(const kelo::approval::ApprovalEntry& e, std::string_view key) {
    const kelo::yaml::Value* v = e.value.find(key);
    if (v == nullptr) return {};
    const kelo::yaml::Value& u = v->untagged();
    if (!u.is_string()) return {EntryKey::State::Other, {}};
    return {EntryKey::State::Text, u.text()};
  }
};
