/*
 * Finds recorded approval decisions in a stream and writes a new one at most once per approval
 * within the process. It does so by checking the log and publishing under one process-wide mutex.
 */
#include "approval/decision.hpp"

namespace kelo::approval {

namespace {

// Both decision kinds are viewed through their shared ApprovalDecision base, so callers read
// approval_id, stream_id and reason alike.
const events::ApprovalDecision* decision_of(const events::Event& e) {
  if (const auto* g = e.kind.get_if<events::ApprovalGranted>()) return g;
  if (const auto* d = e.kind.get_if<events::ApprovalDenied>()) return d;
  return nullptr;
}

}  // namespace

std::optional<RecordedDecision> find_decision(const std::vector<events::Event>& stream_events,
                                              std::string_view approval_id) {
  for (const events::Event& e : stream_events) {
    const events::ApprovalDecision* d = decision_of(e);
    if (d != nullptr && d->approval_id == approval_id) {
      return RecordedDecision{e.kind.get_if<events::ApprovalGranted>() != nullptr, d->reason};
    }
  }
  return std::nullopt;
}

std::optional<RecordedDecision> find_decision(events::EventStore& store, std::string_view stream_id,
                                              std::string_view approval_id) {
  auto events = store.read_stream(stream_id, 1);
  // A read failure looks like no decision, so decide_once then publishes.
  if (!events) return std::nullopt;
  return find_decision(*events, approval_id);
}

std::mutex& decision_lock() {
  // A function-local static: built once on first use and shared by every caller.
  static std::mutex m;
  return m;
}

DecisionOutcome decide_once(events::EventBus& bus, events::Event decision) {
  const events::ApprovalDecision* d = decision_of(decision);
  if (d == nullptr) return {DecisionOutcome::Kind::Failed, {}, "not a decision"};
  std::lock_guard lock(decision_lock());
  // Without a store there is no check, and the decision is published as is.
  if (const auto& store = bus.store()) {
    if (auto earlier = find_decision(*store, d->stream_id, d->approval_id)) {
      return {DecisionOutcome::Kind::AlreadyDecided, std::move(*earlier), {}};
    }
  }
  auto published = bus.publish(std::move(decision));
  if (!published) return {DecisionOutcome::Kind::Failed, {}, published.error().to_string()};
  return {DecisionOutcome::Kind::Appended, {}, {}};
}

std::string already_decided_text(const RecordedDecision& decision) {
  // Example: a denial with reason "interrupted" gives "already decided: denied (interrupted)".
  std::string text = decision.granted ? "already decided: granted" : "already decided: denied";
  if (decision.reason) text += " (" + *decision.reason + ")";
  return text;
}

}  // namespace kelo::approval
