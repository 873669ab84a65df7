#include "handlers/step_tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "events/store/effect_barrier.hpp"
#include "handlers/full_stack.hpp"
#include "handlers/tool_args.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"
#include "platform/time/time.hpp"
#include "runtime/context/context_window.hpp"

namespace kelo::handlers {
namespace {

using llm::Message;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDescriptionTaskBytes = 80;
constexpr std::size_t kPreviewBytes = 100;
constexpr std::size_t kArgumentsBytes = 200;
constexpr std::size_t kResultPreviewBytes = 200;

std::string cut(std::string_view s, std::size_t n) { return std::string(text::truncate_utf8(s, n)); }

std::uint64_t elapsed_ms(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct CallResult {
  std::string text;
  bool is_error = false;
  bool replayed = false;
};

// A call's result, or why the run stops before it (the run's log failed: the call did not happen).
using CallOutcome = std::expected<CallResult, std::string>;

CallResult interrupted_call(bool started) {
  return {std::string(started ? kCallInterrupted : kCallNotStarted), true, false};
}

std::unexpected<std::string> stopped_call(std::string_view cause) { return std::unexpected(log_unwritable(cause)); }

// The gate, then the executor (steps shared by both step kinds once the call may be judged). Once
// the run is cancelled no call starts, and a call that comes back after the cancel (its shell
// stopped, or an answer that arrived late) is recorded as interrupted, never with its result.
// The gate's own wait for a person stays on the calling thread, which may have a small stack; the
// catalog and the gate's reading run where a full stack is (full_stack.hpp), and the executor puts
// the call's deep work there itself, so that a call waiting on a server waits on this thread.
CallOutcome judge_and_run_unguarded(std::string_view tool, std::string_view arguments, const StepShared& s) {
  if (s.cancel.cancelled()) return interrupted_call(false);
  struct Asked {
    std::optional<events::Intention> intention;  // none: not judged (a fork's no_resume tool)
    std::optional<std::string> forced;
  };
  Asked asked = with_full_stack([&] {
    Asked a;
    if (s.resuming && s.catalog->no_resume(tool)) return a;
    a.intention = s.catalog->build_intention(tool, arguments);
    if (s.catalog->requires_approval(tool)) a.forced = fmt::format("tool '{}' is marked requires_approval: true", tool);
    return a;
  });
  if (!asked.intention) return CallResult{no_resume_placeholder(tool), false, true};
  if (asked.intention->is_nul_command())
    return CallResult{fmt::format("[tool error] {}", events::kNulCommandText), true, false};
  // The gate may put the call to a person: not once the run's record has a hole.
  if (auto failed = s.appends.first_failure()) return stopped_call(*failed);
  vuve::EvaluationOutcome outcome = s.orchestrator->evaluate(*asked.intention, s.run_stream_id, s.correlation_id,
                                                            std::move(asked.forced), s.approval_channel,
                                                            s.approval_timeout, s.cancel);
  if (s.cancel.cancelled()) return interrupted_call(false);
  // A verdict the log did not take (the gate then asks no one and runs nothing) stops the run.
  if (auto failed = s.appends.first_failure()) return stopped_call(*failed);
  std::string text;
  switch (outcome.kind) {
    case vuve::EvaluationOutcome::Kind::Allowed: {
      if (auto failed = s.appends.first_failure()) return stopped_call(*failed);
      runtime::ToolCallContext ctx{s.project_root, s.memory, s.run_stream_id, s.correlation_id, s.cancel,
                                   std::move(outcome.shell_directory), outcome.outside_walls};
      // The run's barrier, which the executor calls just before the call acts (a shell's command:
      // once its session started, whose start it covers too).
      std::optional<std::string> stopped;
      ctx.before_effect = [&] {
        stopped = s.appends.before_effect();
        return !stopped;
      };
      // The executor takes its deep work where a full stack is itself: a call waiting on a server
      // then holds no full-stack worker, and its run's slots are given back meanwhile.
      auto r = s.executor->execute(tool, arguments, ctx);
      if (stopped) return stopped_call(*stopped);
      if (s.cancel.cancelled()) return interrupted_call(true);
      text = r ? std::move(*r) : "[tool error] " + r.error();
      break;
    }
    case vuve::EvaluationOutcome::Kind::Denied:
      text = "[denied by policy] " + outcome.reason;
      break;
    case vuve::EvaluationOutcome::Kind::Rejected:
      text = outcome.reason.empty() ? "[rejected by human]" : "[rejected by human] " + outcome.reason;
      break;
    case vuve::EvaluationOutcome::Kind::NoApprovalChannel:
      text = "[requires approval but no approval handler configured]";
      break;
  }
  bool err = runtime::is_error_result(text);
  return CallResult{std::move(text), err, false};
}

// judge_and_run_unguarded, where a failure that escapes the gate or the executor (memory running out
// included) is the call's error result.
CallOutcome judge_and_run(std::string_view tool, std::string_view arguments, const StepShared& s) {
  try {
    return judge_and_run_unguarded(tool, arguments, s);
  } catch (const std::bad_alloc&) {
    return CallResult{"[tool error] out of memory", true, false};
  } catch (const std::exception& e) {
    return CallResult{fmt::format("[tool error] {}", e.what()), true, false};
  }
}

void publish_completed(const StepShared& s, std::string_view step_stream, std::string call_id, CallResult r,
                       std::uint64_t duration) {
  events::ToolCallCompleted c;
  c.call_id = std::move(call_id);
  c.result_preview = cut(r.text, kResultPreviewBytes);
  c.result = std::move(r.text);
  c.is_error = r.is_error;
  c.duration_ms = duration;
  c.replayed = r.replayed;
  emit_run_event(*s.bus, step_stream, s.correlation_id, std::move(c));
}

// One model call of an agent step: the conversation rebuilt, the call, both logged. The reply's
// calls and text, or the step's error.
struct ModelTurn {
  std::vector<llm::ToolCallInfo> calls;
  std::optional<std::string> text;
};

std::expected<ModelTurn, std::string> model_turn(const AgentStepInputs& in, const StepShared& s,
                                                 runtime::ContextBuilder& builder, std::string_view step_stream,
                                                 const std::vector<llm::ToolDefinition>& tools,
                                                 std::uint64_t iteration) {
  auto messages = builder.build();
  if (!messages) return std::unexpected(fmt::format("[{}] context build failed: {}", in.step_id, messages.error().to_string()));
  emit_run_event(*s.bus, step_stream, s.correlation_id,
                 events::LlmCallStarted{iteration, messages->size(), runtime::approx_context_chars(*messages)});
  llm::ChatRequest request;
  request.messages = std::move(*messages);
  request.tools = tools;
  request.temperature = 0.7f;
  request.max_tokens = 4096;
  // What the model is told of is on the disk first, and nothing is asked once the run's log failed.
  if (auto failed = s.appends.before_effect()) return std::unexpected(log_unwritable(*failed));
  auto response = in.provider->chat(request, &s.cancel);
  if (!response) {
    // The step's error keeps its fixed text; why the endpoint failed, and what to do, goes to
    // the person watching.
    if (std::string hint = response.error().unreachable_hint(); !hint.empty()) {
      std::string line = fmt::format("[{}] {}\n", in.step_id, hint);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    return std::unexpected(fmt::format("[{}] LLM call failed: {}", in.step_id, response.error().to_string()));
  }
  auto* reply = response->message.get_if<Message::Assistant>();
  if (!reply) return std::unexpected(fmt::format("[{}] unexpected message type from LLM", in.step_id));
  {
    events::LlmCallCompleted done;
    // The log's copy of the answer; the loop goes on with the answer's own calls and text, moved
    // out after it, so that a large call is copied once, not twice.
    done.response_message = response->message;
    done.has_tool_calls = !reply->tool_calls.empty();
    done.usage = response->usage;
    if (reply->content) done.content_preview = cut(*reply->content, kPreviewBytes);
    emit_run_event(*s.bus, step_stream, s.correlation_id, std::move(done));
  }
  return ModelTurn{std::move(reply->tool_calls), std::move(reply->content)};
}

}  // namespace

// The step's loop runs on the calling thread, which may have a small stack (a served run's); each
// model turn, logging and call runs where a full stack is (full_stack.hpp).
StepOutcome run_agent_step(const AgentStepInputs& in, const StepShared& s) {
  const std::uint64_t max_iterations = in.agent.max_iterations.value_or(in.default_max_iterations);
  const std::vector<llm::ToolDefinition> tools =
      with_full_stack([&] { return runtime::agent_tool_definitions(in.agent.tools, *s.catalog); });
  const std::string step_stream = step_stream_id(s.run_stream_id, in.step_id);

  runtime::ContextBuilder builder;
  builder.config = in.context_config;
  builder.step_stream_id = step_stream;
  builder.system_prompt = in.agent.system_prompt ? *in.agent.system_prompt
                                                 : fmt::format("You are the '{}' agent.", in.agent.name);
  builder.user_message = in.upstream_context.empty()
                             ? in.task
                             : fmt::format("{}\n\n---\nContext from previous steps:\n{}", in.task, in.upstream_context);
  builder.store = in.store;
  builder.memory = s.memory;
  builder.provider = in.provider;
  builder.bus = s.bus;
  builder.cancel = &s.cancel;
  builder.appends = &s.appends;
  if (in.fresh_context) builder.step_start = time::Timestamp::now();

  emit_run_event(*s.bus, s.run_stream_id, s.correlation_id,
                 events::WorkflowNodeStarted{
                     in.step_id, fmt::format("agent={}, task=\"{}\"", in.agent.name, cut(in.task, kDescriptionTaskBytes))});

  auto offered = [&](std::string_view name) {
    return std::any_of(tools.begin(), tools.end(), [&](const llm::ToolDefinition& d) { return d.name == name; });
  };

  for (std::uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
    auto turn = with_full_stack([&] { return model_turn(in, s, builder, step_stream, tools, iteration); });
    if (!turn) return std::unexpected(std::move(turn.error()));
    const std::vector<llm::ToolCallInfo> calls = std::move(turn->calls);
    const std::optional<std::string> text = std::move(turn->text);
    if (calls.empty()) {
      emit_run_event(*s.bus, s.run_stream_id, s.correlation_id, events::WorkflowNodeCompleted{in.step_id, true});
      return StepResult{in.step_id, in.agent.name, text.value_or(std::string()), iteration, true};
    }
    for (const llm::ToolCallInfo& call : calls) {
      const auto start = Clock::now();
      emit_run_event(*s.bus, step_stream, s.correlation_id,
                     events::ToolCallRequested{call.name, cut(call.arguments, kArgumentsBytes), call.id});
      CallResult r;
      if (!offered(call.name)) {
        r = {fmt::format("[tool error] tool '{}' is not available to this step", call.name), true, false};
      } else {
        CallOutcome judged = judge_and_run(call.name, call.arguments, s);
        if (!judged) return std::unexpected(std::move(judged.error()));
        r = std::move(*judged);
      }
      publish_completed(s, step_stream, call.id, std::move(r), elapsed_ms(start));
    }
    // The calls after a cut were recorded as not started; the model is not asked again.
    if (s.cancel.cancelled()) return std::unexpected(fmt::format("[{}] {}", in.step_id, kInterruptedStep));
  }
  return StepResult{in.step_id, in.agent.name,
                    fmt::format("[max iterations ({}) reached without final answer]", max_iterations), max_iterations,
                    false};
}

StepOutcome run_tool_step(const ToolStepInputs& in, const StepShared& s) {
  const std::string step_stream = step_stream_id(s.run_stream_id, in.step_id);
  emit_run_event(*s.bus, s.run_stream_id, s.correlation_id,
                 events::WorkflowNodeStarted{in.step_id, fmt::format("tool={}", in.tool)});
  // Writing an in-memory value cannot fail here: the value's numbers are finite by construction.
  const std::string arguments = with_full_stack([&] { return json::to_compact(in.args); });
  const std::string call_id = uuid::Uuid::new_v4().to_string();
  emit_run_event(*s.bus, step_stream, s.correlation_id,
                 events::ToolCallRequested{in.tool, cut(arguments, kArgumentsBytes), call_id});
  const auto start = Clock::now();
  CallOutcome judged = judge_and_run(in.tool, arguments, s);
  if (!judged) return std::unexpected(std::move(judged.error()));
  CallResult r = std::move(*judged);
  const bool ok = !r.is_error;
  std::string output = r.text;
  publish_completed(s, step_stream, call_id, std::move(r), elapsed_ms(start));
  emit_run_event(*s.bus, s.run_stream_id, s.correlation_id, events::WorkflowNodeCompleted{in.step_id, ok});
  return StepResult{in.step_id, "tool:" + in.tool, std::move(output), 1, ok};
}

}  // namespace kelo::handlers
