/*
 * Publishing helpers shared by connectors. Input connectors turn a text into a user message, plus
 * an optional pipeline request, under one correlation id. Outputs run each delivery through
 * deliver_and_record, which syncs the store before the effect and then publishes the outcome.
 * OutputFilter keeps outputs from answering their own outcome events, and next_event is the
 * cancellable wait that output loops are built on.
 */
#include "connectors/publish.hpp"

#include <exception>
#include <new>

#include "events/event_kind.hpp"
#include "events/store/effect_barrier.hpp"
#include "llm/message/message.hpp"

namespace kelo::connectors {

bool publish_input(events::EventBus& bus, const std::string& stream, const std::string& connector, std::string text,
                   const std::optional<std::string>& pipeline, std::map<std::string, std::string> inputs) {
  // One id is shared by the pair, so the pipeline request can be matched to the message that
  // caused it.
  const uuid::Uuid correlation = uuid::Uuid::new_v4();
  events::Event message =
      events::Event::create(stream, events::UserMessageReceived{llm::Message::user(std::move(text)), connector},
                            connector)
          .with_correlation(correlation);
  // If the message is not stored, no pipeline request is published, and false tells the caller.
  if (!bus.publish(std::move(message))) return false;
  if (pipeline) {
    events::Event request =
        events::Event::create(stream, events::PipelineRequested{*pipeline, std::move(inputs)}, connector)
            .with_correlation(correlation);
    (void)bus.publish(std::move(request));
  }
  return true;
}

bool publish_text(events::EventBus& bus, const std::string& stream, const std::string& connector,
                  const std::string& text, const std::optional<std::string>& pipeline,
                  const std::string& pipeline_input) {
  std::map<std::string, std::string> inputs;
  // The pipeline's single input is the same text under the key pipeline_input; without a pipeline,
  // the map stays empty.
  if (pipeline) inputs.emplace(pipeline_input, text);
  return publish_input(bus, stream, connector, text, pipeline, std::move(inputs));
}

void publish_outbound_event(events::EventBus& bus, const std::string& stream_id, events::EventKind outcome,
                            const std::string& sink, const std::optional<uuid::Uuid>& correlation_id) {
  events::Event e = events::Event::create(stream_id, std::move(outcome), sink);
  if (correlation_id) e = std::move(e).with_correlation(*correlation_id);
  (void)bus.publish(std::move(e));
}

// bad_alloc is caught before std::exception, which it derives from, so it gets its fixed text
// instead of its what(). Anything that is not a std::exception becomes "unknown error".
std::string caught_failure_text(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void deliver_and_record(events::EventBus& bus, const events::Event& event, const std::string& sink,
                        std::string_view sink_type, const std::function<DeliveryResult()>& deliver) {
  try {
    // The trigger's kind tag is kept on the outcome, so OutputFilter can recognise outcomes that
    // were caused by other outcomes.
    std::string triggered_by(event.kind.kind_tag());
    DeliveryResult result = [&]() -> DeliveryResult {
      try {
        (void)events::sync_before_effect();  // what goes out is on the disk first
        return deliver();
      } catch (...) {
        return std::unexpected(caught_failure_text(std::current_exception()));
      }
    }();
    events::EventKind outcome =
        result ? events::EventKind(events::OutboundDispatched{sink, std::string(sink_type), *result, triggered_by})
               : events::EventKind(
                     events::OutboundFailed{sink, std::string(sink_type), std::move(result.error()), triggered_by});
    // The outcome goes to the delivered event's stream and carries its correlation id, when there
    // is one.
    publish_outbound_event(bus, event.stream_id, std::move(outcome), sink, event.correlation_id);
  } catch (...) {
    // Not even the outcome could be made: like a failed publish, it is dropped.
  }
}

namespace {
bool is_outcome_tag(std::string_view tag) { return tag == "outbound_dispatched" || tag == "outbound_failed"; }
}  // namespace

bool OutputFilter::passes(const events::Event& event) const {
  if (!kinds.passes(event)) return false;
  if (const auto* d = event.kind.get_if<events::OutboundDispatched>()) {
    // Drops this output's own outcomes, matched on both sink name and type, and any outcome
    // triggered by another outcome. For example, output A's dispatch outcome reaches output B, but
    // B's resulting outcome is triggered_by "outbound_dispatched" and stops at A.
    if (d->sink == sink && d->sink_type == sink_type) return false;
    if (is_outcome_tag(d->triggered_by)) return false;
  } else if (const auto* f = event.kind.get_if<events::OutboundFailed>()) {
    if (f->sink == sink && f->sink_type == sink_type) return false;
    if (is_outcome_tag(f->triggered_by)) return false;
  }
  return true;
}

std::string_view trim_trailing_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

events::SharedEvent next_event(const events::Subscription& sub, const task::CancelToken& stop) {
  auto e = sub.recv(stop);
  // An empty result from recv means cancellation or end of the subscription; both become nullptr.
  if (!e) return nullptr;
  return std::move(*e);
}

}  // namespace kelo::connectors
