/*
 * Builds and appends the orchestrator's denials of a stream's undecided approval requests.
 * denials_of_open_requests computes them from a stream's events. The first deny_open_requests
 * appends them through a function the caller gives. The store form reads the stream and does both
 * under the decision lock.
 */
#include "approval/close_requests.hpp"

#include <mutex>
#include <set>
#include <string>

#include "approval/decision.hpp"

namespace kelo::approval {

events::Event orchestrator_denial(const events::Event& request_event, std::string_view reason) {
  // Callers here pass only ApprovalRequested events.
  const auto& request = *request_event.kind.get_if<events::ApprovalRequested>();
  events::ApprovalDenied denied;
  denied.approval_id = request.approval_id;
  denied.stream_id = request.stream_id;
  denied.decided_by = "orchestrator";
  denied.reason = std::string(reason);
  events::Event event = events::Event::create(request.stream_id, std::move(denied), "orchestrator");
  event.correlation_id = request_event.correlation_id;
  return event;
}

std::vector<events::Event> denials_of_open_requests(const std::vector<events::Event>& stream_events,
                                                    std::string_view reason) {
  std::set<std::string, std::less<>> decided;
  for (const events::Event& e : stream_events) {
    if (const auto* g = e.kind.get_if<events::ApprovalGranted>()) decided.insert(g->approval_id);
    if (const auto* d = e.kind.get_if<events::ApprovalDenied>()) decided.insert(d->approval_id);
  }
  std::vector<events::Event> out;
  for (const events::Event& e : stream_events) {
    const auto* r = e.kind.get_if<events::ApprovalRequested>();
    // The same set also marks requests already handled. A decision anywhere in the stream, or an
    // earlier request with the same id, skips the request. Example: requests A, B, B and a grant
    // of A yield one denial, of B.
    if (r == nullptr || !decided.insert(r->approval_id).second) continue;
    out.push_back(orchestrator_denial(e, reason));
  }
  return out;
}

std::size_t deny_open_requests(const std::vector<events::Event>& stream_events, std::string_view reason,
                               const AppendDecision& append, bool* all_logged) {
  std::size_t n = 0;
  bool ok = true;
  for (events::Event& e : denials_of_open_requests(stream_events, reason)) {
    if (append(std::move(e))) {
      ++n;
    } else {
      // A failed append does not stop the rest; it only clears `all_logged`.
      ok = false;
    }
  }
  if (all_logged != nullptr) *all_logged = ok;
  return n;
}

std::size_t deny_open_requests(events::EventStore& store, std::string_view stream_id, std::string_view reason,
                               const AppendDecision& append) {
  // Read and denied under the process's decision lock: an answer cannot land in between.
  std::lock_guard lock(decision_lock());
  auto events = store.read_stream(stream_id, 1);
  if (!events) return 0;
  return deny_open_requests(*events, reason, append);
}

}  // namespace kelo::approval
