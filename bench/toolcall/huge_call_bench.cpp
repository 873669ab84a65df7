// One huge tool call from the model, stage by stage, per MB of its arguments: `{"command": "echo x",
// "rows": [...]}` with the array making up the size. Each case is one stage the call goes through in
// a run: reading the model's answer, the log's JSON of LlmCallCompleted, masking its texts, building
// the call's intention (and the executor's reading of the same arguments), reading the event back
// for the next request, and writing that request. The whole run is bench/pipeline/huge_tool_call.py.
// Times include the page faults of fresh large blocks, as a run meets them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "events/bus/payload_mask.hpp"
#include "events/event.hpp"
#include "llm/openai.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/text/secret_mask.hpp"
#include "runtime/executor/mappers.hpp"

namespace {

using namespace kelo;

// KELO_BENCH_SMOKE=1 (the test suite's smoke run): the smallest size, only to show each case runs.
const bool kSmoke = std::getenv("KELO_BENCH_SMOKE") != nullptr;

void size_args(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  if (!kSmoke) b->Arg(8)->Arg(53);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The arguments text of about `mb` MB.
std::string huge_arguments(std::int64_t mb) {
  std::string out = R"({"command": "echo x", "rows": [)";
  const std::size_t target = static_cast<std::size_t>(mb) * 1'000'000;
  char row[32];
  for (std::uint32_t i = 0; out.size() < target; ++i) {
    const int n = std::snprintf(row, sizeof row, "%s\"row-%07u\"", i == 0 ? "" : ", ", i);
    out.append(row, static_cast<std::size_t>(n));
  }
  out += "]}";
  return out;
}

// The model's answer holding the one call, as an OpenAI-compatible endpoint sends it.
std::string response_body(const std::string& arguments) {
  std::string out = R"({"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
                    R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"execute_shell_command",)"
                    R"("arguments":)";
  json::write_string(out, arguments);
  out += R"(}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})";
  return out;
}

llm::Message answer(const std::string& arguments) {
  return llm::Message::assistant(std::nullopt, {llm::ToolCallInfo{"c1", "execute_shell_command", arguments}});
}

events::Event completed_event(const std::string& arguments) {
  events::LlmCallCompleted done;
  done.response_message = answer(arguments);
  done.has_tool_calls = true;
  return events::Event::create("run-1/step-work", std::move(done), "agent");
}

// The time per MB (10^6 bytes) of the stage's text, as a duration ("2.1ms" a MB).
void per_mb(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["per_MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

void BM_ReadResponse(benchmark::State& state) {
  const std::string args = huge_arguments(state.range(0));
  const std::string body = response_body(args);
  for (auto _ : state) {
    auto r = llm::read_openai_response(body);
    if (!r) state.SkipWithError("the answer was not read");
    benchmark::DoNotOptimize(r);
  }
  per_mb(state, body.size());
}
BENCHMARK(BM_ReadResponse)->Apply(size_args);

void BM_CompletedToJson(benchmark::State& state) {
  const events::Event e = completed_event(huge_arguments(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = e.to_json();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  per_mb(state, bytes);
}
BENCHMARK(BM_CompletedToJson)->Apply(size_args);

// Secrets registered, none in the call: a pass over each text, nothing rewritten.
void BM_MaskPayload(benchmark::State& state) {
  const std::string args = huge_arguments(state.range(0));
  const std::vector<std::string> secrets{"sk-bench-0123456789abcdef", "tok-bench-77c2d0aa", "hunter2-bench-pass"};
  const text::SecretMasker masker(secrets);
  events::Event e = completed_event(args);
  for (auto _ : state) {
    if (events::mask_payload(e.kind, masker)) state.SkipWithError("a text without secrets was changed");
  }
  per_mb(state, args.size());
}
BENCHMARK(BM_MaskPayload)->Apply(size_args);

void BM_Intention(benchmark::State& state) {
  const std::string args = huge_arguments(state.range(0));
  for (auto _ : state) {
    events::Intention i = runtime::map_execute_shell_command(args);
    const auto* shell = std::get_if<events::Intention::ExecuteShellCommand>(&i.value);
    if (shell == nullptr || shell->command != "echo x") state.SkipWithError("the command was not read");
    benchmark::DoNotOptimize(i);
  }
  per_mb(state, args.size());
}
BENCHMARK(BM_Intention)->Apply(size_args);

// The whole arguments built as a value, as the intention and the executor once read them.
void BM_ParseWhole(benchmark::State& state) {
  const std::string args = huge_arguments(state.range(0));
  for (auto _ : state) {
    auto v = json::parse(args);
    if (!v) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(v);
  }
  per_mb(state, args.size());
}
BENCHMARK(BM_ParseWhole)->Apply(size_args);

void BM_ParseMembers(benchmark::State& state) {
  const std::string args = huge_arguments(state.range(0));
  for (auto _ : state) {
    auto v = json::parse_members(args, {"command", "timeout_secs"});
    if (!v || !v->values[0]) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(v);
  }
  per_mb(state, args.size());
}
BENCHMARK(BM_ParseMembers)->Apply(size_args);

// The stored row read back when the next request is built.
void BM_CompletedFromJson(benchmark::State& state) {
  const std::string text = completed_event(huge_arguments(state.range(0))).to_json();
  for (auto _ : state) {
    auto e = events::Event::from_json(text);
    if (!e) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(e);
  }
  per_mb(state, text.size());
}
BENCHMARK(BM_CompletedFromJson)->Apply(size_args);

void BM_RequestBody(benchmark::State& state) {
  const std::string args = huge_arguments(state.range(0));
  llm::ChatRequest request;
  request.messages.push_back(llm::Message::system("Work."));
  request.messages.push_back(llm::Message::user("go"));
  request.messages.push_back(answer(args));
  request.messages.push_back(llm::Message::tool_result("c1", "x"));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = llm::openai_request_body("m", request);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  per_mb(state, bytes);
}
BENCHMARK(BM_RequestBody)->Apply(size_args);

}  // namespace
