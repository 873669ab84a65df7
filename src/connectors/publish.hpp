// The events connectors publish: the pair of an input text and the outcome of an output delivery.
#pragma once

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
