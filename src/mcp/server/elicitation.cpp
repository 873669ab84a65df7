/*
 * Turns each approval request on the bus that names this channel into an "elicitation/create"
 * question to the connected client, and publishes the client's answer back on the bus as the
 * decision. `start` subscribes, then spawns one listener thread that keeps only ApprovalRequested
 * events for its name and spawns one asker thread per question. Each asker runs `ask`, which
 * checks the client's capability, sends the request and hands the result to `publish_decision`. A
 * single stop token, created in `start` and returned in the handle, ends the listener's wait and
 * every asker's pending request together.
 */
#include "mcp/server/elicitation.hpp"

#include <fmt/format.h>

#include "approval/decision.hpp"
#include "mcp/server/background.hpp"

namespace kelo::mcp_server {

namespace {

// The fields of one request, copied out of its event so that the asker thread owns them after the
// event is gone.
struct Question {
  std::string approval_id;
  std::string stream_id;
  std::string description;
  std::optional<std::string> explanation;
  std::optional<uuid::Uuid> correlation_id;
};

// Builds the decision with decided_by "mcp_elicitation:{channel}". A reason is attached only when
// the event is a denial, so a reason passed with a grant is dropped.
void publish_decision(events::EventBus& bus, const std::string& channel, const Question& q, bool granted,
                      std::optional<std::string> reason) {
  events::Event e = approval::decision_event(granted, q.approval_id, q.stream_id,
                                             fmt::format("mcp_elicitation:{}", channel), q.correlation_id);
  if (reason) {
    if (auto* denied = e.kind.get_if<events::ApprovalDenied>()) denied->reason = std::move(reason);
  }
  // A lost decision leaves the request to the orchestrator's own time limit; one that comes after the
  // request was decided (its run closed meanwhile) is not the request's and is not appended.
  (void)approval::decide_once(bus, std::move(e));
}

void ask(const Question& q, const std::string& channel, ClientLink& link, events::EventBus& bus,
         const task::CancelToken& stop) {
  // Only a declared true asks the client; any other value denies at once without a request.
  if (link.client_elicitation() != true) {
    publish_decision(bus, channel, q, false, "client_no_elicitation");
    return;
  }
  // The listener's stop token is passed on, so stopping the channel ends this wait through the
  // failure branch below instead of leaving the thread blocked.
  auto answer = link.request("elicitation/create", elicitation_params(q.description, q.explanation), stop);
  if (!answer) {
    publish_decision(bus, channel, q, false, fmt::format("elicitation_failed: {}", answer.error()));
    return;
  }
  // A received answer gives a grant or a plain denial; no reason is attached either way.
  publish_decision(bus, channel, q, elicitation_grants(*answer), std::nullopt);
}

}  // namespace

// The message joins the two texts, e.g. "Delete x" with explanation "cleanup" gives "Delete
// x\n\nReason: cleanup"; without an explanation the description is sent alone.
json::Value elicitation_params(const std::string& description, const std::optional<std::string>& explanation) {
  json::Value decision = json::Value::object();
  decision.set("description", "Approve or deny the requested action");
  json::Value choices = json::Value::array();
  choices.push("approve");
  choices.push("deny");
  decision.set("enum", std::move(choices));
  decision.set("type", "string");
  json::Value properties = json::Value::object();
  properties.set("decision", std::move(decision));
  json::Value required = json::Value::array();
  required.push("decision");
  json::Value schema = json::Value::object();
  schema.set("properties", std::move(properties));
  schema.set("required", std::move(required));
  schema.set("type", "object");
  json::Value params = json::Value::object();
  params.set("message", explanation ? fmt::format("{}\n\nReason: {}", description, *explanation) : description);
  params.set("requestedSchema", std::move(schema));
  return params;
}

// Each member must be present and a string: an action other than "accept", a missing content or
// decision, or any decision but "approve" all give false.
bool elicitation_grants(const json::Value& answer) {
  const json::Value* action = answer.find("action");
  if (action == nullptr || action->as_string() == nullptr || *action->as_string() != "accept") return false;
  const json::Value* content = answer.find("content");
  const json::Value* decision = content != nullptr ? content->find("decision") : nullptr;
  return decision != nullptr && decision->as_string() != nullptr && *decision->as_string() == "approve";
}

// The subscription sits behind a shared pointer so that the listener thread keeps it alive after
// `start` returns.
std::expected<approval::ApprovalChannelHandle, std::string> ElicitationChannel::start(events::EventBusPtr bus) {
  auto sub = std::make_shared<events::Subscription>(bus->subscribe());
  task::CancelToken stop;
  auto listener = task::Task::spawn(
      [name = name_, link = link_, sub, bus, stop] {
        BackgroundTasks questions;
        for (;;) {
          auto next = sub->recv(stop);
          if (!next) break;  // stopped, or the bus is gone
          const events::Event& event = **next;
          const auto* req = event.kind.get_if<events::ApprovalRequested>();
          // Events of other kinds, or requests for other channels, are skipped.
          if (req == nullptr || req->channel != name) continue;
          Question q{req->approval_id, req->stream_id, req->description, req->explanation, event.correlation_id};
          // One thread per question, so a slow client never holds up the others.
          auto t = task::Task::spawn([q, name, link, bus, stop] { ask(q, name, *link, *bus, stop); }, "kelo-elicit");
          // A question whose thread cannot start is denied at once, so its request does not wait
          // for a decision that would never come.
          if (t) {
            questions.add(std::move(*t));
          } else {
            publish_decision(*bus, name, q, false, fmt::format("elicitation_failed: {}", t.error()));
          }
        }
        // The open questions see `stop` too; they publish their denial and end.
        questions.join_all();
      },
      "kelo-elicitation");
  if (!listener) return std::unexpected(std::move(listener.error()));
  // The handle carries the listener together with the stop token; cancelling that token stops the
  // listener, which then joins its askers.
  approval::ApprovalChannelHandle handle{name_, {}};
  handle.tasks.push_back(approval::ChannelTask{std::move(*listener), stop});
  return handle;
}

}  // namespace kelo::mcp_server
