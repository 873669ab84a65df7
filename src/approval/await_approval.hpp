#pragma once
// The waiting side of the approval protocol: publish an ApprovalRequested naming a channel, then
// wait on a correlation subscription for the decision carrying the same approval id.
#include <optional>
#include <string>
#include <string_view>

#include "approval/duration.hpp"
#include "events/bus/bus.hpp"
#include "platform/task/task.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::approval {

// True when a human granted the request. Subscribes (filtered by `correlation_id`) before it
// publishes the request, so an immediate answer is not lost; the deadline starts after the publish.
// A failed publish of the request returns false at once. At the deadline, or when the bus goes,
// publishes its own ApprovalDenied (decided_by "orchestrator", reason "timeout") and returns false,
// unless the log holds a decision already (decision.hpp): then that one is the outcome.
// When `token` is cancelled it returns false and publishes nothing more. `denial_reason`, when
// given, receives the reason of the ApprovalDenied that ended the wait (none for other ends).
// While it waits, the slots the calling thread holds are given back (platform/task/park.hpp), and
// taken again before it returns. Only the wait runs on the calling thread, which may have a small
// stack; the log's work runs where a full one is (platform/task).
bool await_approval(events::EventBus& bus, std::string_view stream_id, const uuid::Uuid& correlation_id,
                    std::string_view channel, std::string_view description,
                    std::optional<std::string> explanation, ApprovalTimeout timeout,
                    const task::CancelToken& token = task::CancelToken::never(),
                    std::optional<std::string>* denial_reason = nullptr);

}  // namespace kelo::approval
