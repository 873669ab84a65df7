#include "approval/await_approval.hpp"

#include <limits>

#include "approval/decision.hpp"
#include "platform/task/park.hpp"

namespace kelo::approval {

task::Deadline ApprovalTimeout::deadline_after(task::Deadline now) const {
  using Dur = task::Clock::duration;
  namespace chr = std::chrono;
  const auto max_ticks = (task::kNoDeadline - now).count();  // room left on the clock
  const auto secs_limit = chr::duration_cast<chr::seconds>(Dur(max_ticks)).count();
  if (secs >= static_cast<std::uint64_t>(secs_limit)) return task::kNoDeadline;
  const Dur d = chr::duration_cast<Dur>(chr::seconds(static_cast<std::int64_t>(secs))) +
                chr::duration_cast<Dur>(chr::nanoseconds(nanos));
  if (d.count() >= max_ticks) return task::kNoDeadline;
  return now + d;
}

bool await_approval(events::EventBus& bus, std::string_view stream_id, const uuid::Uuid& correlation_id,
                    std::string_view channel, std::string_view description,
                    std::optional<std::string> explanation, ApprovalTimeout timeout, const task::CancelToken& token,
                    std::optional<std::string>* denial_reason) {
  const std::string approval_id = uuid::Uuid::new_v4().to_string();
  events::Subscription sub = bus.subscribe_correlation(correlation_id);

  // The log's work goes deep; the wait for the person does not, so it may run on a small stack.
  const bool published = task::on_full_stack([&] {
    events::ApprovalRequested request{approval_id, std::string(stream_id), std::string(description),
                                      std::move(explanation), std::string(channel)};
    return bus
        .publish(events::Event::create(std::string(stream_id), std::move(request), "orchestrator")
                     .with_correlation(correlation_id))
        .has_value();
  });
  if (!published) return false;

  const task::Deadline deadline = timeout.deadline_after(task::Clock::now());
  {
    // Minutes may pass before a person answers: the slots this thread works in go to others meanwhile.
    task::Parked parked;
    while (true) {
      auto next = sub.recv(token, deadline);
      if (!next) {
        if (next.error() == task::RecvError::Cancelled) return false;
        break;  // deadline passed or the bus is gone
      }
      const events::EventKind& kind = (*next)->kind;
      if (const auto* granted = kind.get_if<events::ApprovalGranted>()) {
        if (granted->approval_id == approval_id) return true;
      } else if (const auto* denied = kind.get_if<events::ApprovalDenied>()) {
        if (denied->approval_id == approval_id) {
          if (denial_reason) *denial_reason = denied->reason;
          return false;
        }
      }
    }
  }
  // Time is up, unless an answer reached the log first: then that answer is the request's.
  events::ApprovalDenied timed_out;
  timed_out.approval_id = approval_id;
  timed_out.stream_id = std::string(stream_id);
  timed_out.decided_by = "orchestrator";
  timed_out.reason = "timeout";
  const DecisionOutcome outcome = task::on_full_stack([&] {
    return decide_once(bus, events::Event::create(std::string(stream_id), std::move(timed_out), "orchestrator")
                                .with_correlation(correlation_id));
  });
  if (outcome.kind != DecisionOutcome::Kind::AlreadyDecided) return false;
  if (!outcome.earlier.granted && denial_reason) *denial_reason = outcome.earlier.reason;
  return outcome.earlier.granted;
}

}  // namespace kelo::approval
