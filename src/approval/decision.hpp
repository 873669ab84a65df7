#pragma once
// One decision per approval. Every decision this process writes (a channel's answer, the
// orchestrator's time-out, the replay's and the closers' denials: close_requests.hpp) goes through
// `decide_once`, which appends it only while the log holds no decision of its approval id, under one
// lock for the whole process: of two answers to one request the first is the request's, and the
// second is not appended but returned, so that whoever gave it can be told. (A process reads what
// another appended when it looks; two processes deciding one request within the same instant are
// not kept apart.)
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/bus/bus.hpp"
#include "events/event.hpp"
#include "events/store/store.hpp"

namespace kelo::approval {

// A decision the log holds.
struct RecordedDecision {
  bool granted = false;
  std::optional<std::string> reason;
  bool operator==(const RecordedDecision&) const = default;
};

// The first decision of `approval_id` among `stream_events`, if any.
std::optional<RecordedDecision> find_decision(const std::vector<events::Event>& stream_events,
                                              std::string_view approval_id);

// The decision of `approval_id` in the stream `stream_id` of `store` (read through its stream
// index), if any; none when the stream cannot be read.
std::optional<RecordedDecision> find_decision(events::EventStore& store, std::string_view stream_id,
                                              std::string_view approval_id);

struct DecisionOutcome {
  enum class Kind { Appended, AlreadyDecided, Failed };
  Kind kind = Kind::Failed;
  RecordedDecision earlier;  // AlreadyDecided: the decision the log holds
  std::string error;         // Failed: the store's error text
};

// Publishes `decision` (an ApprovalGranted or ApprovalDenied, read from the stream its payload
// names) unless the approval is decided already. Under `decision_lock()`.
DecisionOutcome decide_once(events::EventBus& bus, events::Event decision);

// The lock every decision of the process is written under.
std::mutex& decision_lock();

// What the one who answered a decided request is told: "already decided: granted", or "already
// decided: denied" followed by " ({reason})" when the denial has one.
std::string already_decided_text(const RecordedDecision& decision);

}  // namespace kelo::approval
