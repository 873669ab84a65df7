// The events connectors publish: the pair of an input text and the outcome of an output delivery.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/context.hpp"
#include "events/bus/bus.hpp"
#include "platform/task/task.hpp"

namespace kelo::connectors {

// Publishes UserMessageReceived (the text as a user message, `connector` as source and connector)
// on `stream` and, when `pipeline` is set and the first publish succeeded, PipelineRequested with
// `inputs`; both carry one fresh correlation id. Publish failures are dropped. Returns whether the
// message event was stored.
bool publish_input(events::EventBus& bus, const std::string& stream, const std::string& connector, std::string text,
                   const std::optional<std::string>& pipeline, std::map<std::string, std::string> inputs);

// The same with the single input `pipeline_input` -> text.
bool publish_text(events::EventBus& bus, const std::string& stream, const std::string& connector,
                  const std::string& text, const std::optional<std::string>& pipeline,
                  const std::string& pipeline_input);

// Publishes an outcome event (OutboundDispatched or OutboundFailed) on `stream_id` with `sink` as
// source and the delivered event's correlation id; a failed publish is ignored.
void publish_outbound_event(events::EventBus& bus, const std::string& stream_id, events::EventKind outcome,
                            const std::string& sink, const std::optional<uuid::Uuid>& correlation_id);

// What delivering one event came to: the status to record, or the failure text.
using DeliveryResult = std::expected<std::uint16_t, std::string>;

// Runs `deliver` for `event` and publishes its outcome as `sink` of type `sink_type`:
// OutboundDispatched with the status, or OutboundFailed with the failure text. An exception escaping
// `deliver` (memory running out included: "out of memory") is a failed delivery like any other, so
// the output goes on with the next event.
void deliver_and_record(events::EventBus& bus, const events::Event& event, const std::string& sink,
                        std::string_view sink_type, const std::function<DeliveryResult()>& deliver);

// The failure text of an exception caught while handling one event.
std::string caught_failure_text(std::exception_ptr caught);

// Which events an output delivers: its kind set, minus the events that would feed a loop (outcome
// events of this very output, and outcome events that were themselves triggered by an outcome).
struct OutputFilter {
  KindSet kinds;
  std::string sink;
  std::string_view sink_type;
  bool passes(const events::Event& event) const;
};

// Removes the carriage returns at the end of `line`.
std::string_view trim_trailing_cr(std::string_view line);

// Waits for the next event of `sub` unless `stop` is cancelled first; nullptr at cancellation or
// at the end of the subscription.
events::SharedEvent next_event(const events::Subscription& sub, const task::CancelToken& stop);

}  // namespace kelo::connectors
