#pragma once
// Closing the approval requests of a run that ends without them being decided: a run cut while a
// human was asked (Ctrl+C at the prompt, a shut-down, a process that died) must not leave its
// question open, or the next process would offer it again and take the answer meant for its own.
//
//   deny_open_requests(store, stream, "interrupted", [&](events::Event e) { return bus.publish(std::move(e)); });
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "events/event.hpp"
#include "events/store/store.hpp"

namespace kelo::approval {

// The reason the requests of a run closed as interrupted are denied with.
inline constexpr std::string_view kInterruptedReason = "interrupted";

// How a denial reaches the log: a store's append, or a bus's publish.
using AppendDecision = std::function<events::StoreResult<std::uint64_t>(events::Event)>;

// The orchestrator's denial of one request: ApprovalDenied (decided_by "orchestrator", `reason`,
// source "orchestrator") on the request's stream with the request event's correlation id.
events::Event orchestrator_denial(const events::Event& request_event, std::string_view reason);

// The ApprovalDenied events (decided_by "orchestrator", `reason`, source "orchestrator", on the
// request's stream with the request's correlation id) for every ApprovalRequested among
// `stream_events` that no ApprovalGranted or ApprovalDenied of the same approval id follows there,
// in the order the requests were made.
std::vector<events::Event> denials_of_open_requests(const std::vector<events::Event>& stream_events,
                                                    std::string_view reason);

// Appends those denials for the events of one stream. Returns how many were appended; false in
// `all_logged` (when given) if one could not be.
std::size_t deny_open_requests(const std::vector<events::Event>& stream_events, std::string_view reason,
                               const AppendDecision& append, bool* all_logged = nullptr);

// The same for the stream `stream_id` of `store`, read whole (the log's stream index, not the whole
// log), read and appended to under the process's decision lock (decision.hpp), so no decision of
// this process lands between the read and the denials. A stream that cannot be read is left alone (0).
std::size_t deny_open_requests(events::EventStore& store, std::string_view stream_id, std::string_view reason,
                               const AppendDecision& append);

}  // namespace kelo::approval
