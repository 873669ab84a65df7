/*
 * Builds run requests and stream names, and publishes run events. A step's stream is its run's
 * stream followed by ":step:" and the step id, so every step stream of a run begins with the run's
 * stream id.
 */
#include "handlers/run_types.hpp"

#include <utility>

#include "events/event.hpp"
#include "handlers/full_stack.hpp"

namespace kelo::handlers {

PipelineRunRequest PipelineRunRequest::create(std::string pipeline, std::map<std::string, std::string> inputs) {
  PipelineRunRequest r;
  r.pipeline = std::move(pipeline);
  r.inputs = std::move(inputs);
  // Each call draws a fresh random uuid, so two requests made with the same pipeline and inputs
  // still have different correlation ids.
  r.correlation_id = uuid::Uuid::new_v4();
  return r;
}

std::string new_run_stream_id(std::string_view pipeline) {
  std::string s = "pipeline-";
  s += pipeline;
  s += '-';
  s += uuid::Uuid::new_v4().to_string();
  return s;
}

std::string step_stream_id(std::string_view run_stream_id, std::string_view step_id) {
  std::string s(run_stream_id);
  s += ":step:";
  s += step_id;
  return s;
}

std::string log_unwritable(std::string_view cause) {
  std::string s(kLogUnwritable);
  s += cause;
  return s;
}

void emit_run_event(events::EventBus& bus, std::string_view stream_id, const uuid::Uuid& correlation_id,
                    events::EventKind kind) {
  events::Event e =
      events::Event::create(std::string(stream_id), std::move(kind), std::string(kEngineSource))
          .with_correlation(correlation_id);
  with_full_stack([&] { (void)bus.publish(std::move(e)); });
}

}  // namespace kelo::handlers
