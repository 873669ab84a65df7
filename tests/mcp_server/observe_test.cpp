// The run-observability tools over a real store: descriptors, scope, the three queries and the
// step reconstruction, on logs written event by event.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "cli/logview/event_lines.hpp"
#include "events/event.hpp"
#include "mcp/observe/observability.hpp"
#include "mcp_server_fixture.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::mcp_observe {
namespace {

using mcp_server::testing::Project;
using Message = llm::Message;

// Adds two agents and a four-step chain, fetch → sum → tidy → later. Sum's task quotes fetch's
// output and a step "none" that does not exist. Each test appends its own events to the runtime's
// store before querying.
class Observe : public ::testing::Test {
 protected:
  void SetUp() override {
    project.write("agents/helper.yml", "name: helper\nsystem_prompt: Be brief.\ntools: []\n");
    project.write("agents/mute.yml", "name: mute\ntools: []\n");
    project.write("pipelines/research.yml",
                  "name: research\nsteps:\n  - {id: fetch, agent: mute, task: \"get ${inputs.topic}\"}\n"
                  "  - id: sum\n    agent: helper\n    depends_on: [fetch]\n"
                  "    task: \"Sum ${inputs.topic}: ${steps.fetch.output} / ${steps.none.output}\"\n"
                  "  - {id: tidy, tool: greet, depends_on: [sum]}\n"
                  "  - {id: later, tool: greet, depends_on: [tidy]}\n");
    rt = project.runtime();
  }
  void add(const std::string& stream, events::EventKind kind, int at_second) {
    // Appends straight to the store, bypassing the bus.
    auto e = events::Event::create(stream, std::move(kind), "test");
    // Every event lands 250 ms past a whole second: at_second 2 gives the base plus 2250 ms. That
    // is why every timestamp checked below ends in ".250+00:00".
    e.timestamp = time::Timestamp::from_unix_millis(1700000000000 + at_second * 1000 + 250);
    auto seq = rt->store->append(e);
    EXPECT_TRUE(seq) << seq.error().to_string();
    // Copied to `log`, so tests can compare against the CLI summary of the exact event.
    log.push_back(e);
  }
  // A finished run of `pipeline` on `stream`, started at `at`.
  void finished(const std::string& stream, const std::string& pipeline, int at, bool ok,
                std::optional<std::string> error = std::nullopt) {
    add(stream, events::PipelineRequested{pipeline, {}}, at);
    // The completion lands 2 s after the request, which gives duration_ms 2000 in listings.
    add(stream, events::PipelineCompleted{pipeline, ok, std::nullopt, std::move(error)}, at + 2);
  }
  json::Value call(ObservabilityTools& tools, std::string_view name, const std::string& args) {
    auto r = tools.call_tool(name, *json::parse(args));
    // Errors become a string of the form "error <code>: <message>", so cases can compare errors
    // and results in one value.
    if (!r) return json::Value(fmt::format("error {}: {}", r.error().code, r.error().message));
    EXPECT_EQ(*r->find("isError"), json::Value(false));
    // A successful result must be a single text item holding pretty-printed JSON with no trailing
    // line feed; the round-trip check below holds it to exactly to_pretty of its parse.
    const std::string& text = *r->find("content")->at(0)->find("text")->as_string();
    EXPECT_FALSE(text.ends_with("\n"));
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    EXPECT_EQ(json::to_pretty(*v), text);
    return *v;
  }
  static std::string compact(const json::Value& v) { return json::to_compact(v); }

  Project project;
  assembly::SharedRuntime rt;
  std::vector<events::Event> log;
};

TEST_F(Observe, DescriptorsAndDispatch) {
  ObservabilityTools tools(rt, ObservabilityScope::All);
  auto list = tools.list_tools();
  json::Value all = json::Value::array();
  for (auto& t : list) all.push(t);
  EXPECT_EQ(compact(all),
            R"([{"description":"List recent kelo pipeline runs (newest first). Start here when investigating a run; then narrow with kelo.runs.get / events / step_io.","inputSchema":{"properties":{"limit":{"default":20,"type":"integer"},"pipeline":{"description":"Filter to one pipeline name","type":"string"},"status":{"enum":["running","ok","failed"],"type":"string"}},"type":"object"},"name":"kelo.runs.list"},)"
            R"({"description":"Current state of one run: status, current_step, total_steps, timing, and error if failed.","inputSchema":{"properties":{"run_id":{"type":"string"}},"required":["run_id"],"type":"object"},"name":"kelo.runs.get"},)"
            R"({"description":"Flat, compact event trace for a run (no nested payloads). Use since_seq/types/limit to narrow. Reach for step_io only after locating the failing step here.","inputSchema":{"properties":{"limit":{"default":50,"type":"integer"},"run_id":{"type":"string"},"since_seq":{"description":"Only events with global seq > this","type":"integer"},"types":{"description":"Filter to these event type tags","items":{"type":"string"},"type":"array"}},"required":["run_id"],"type":"object"},"name":"kelo.runs.events"},)"
            R"({"description":"Full reconstructed prompt-in / output-out for ONE step. Expensive (large) — call only after narrowing to a specific step via events.","inputSchema":{"properties":{"run_id":{"type":"string"},"step_id":{"type":"string"}},"required":["run_id","step_id"],"type":"object"},"name":"kelo.runs.step_io"}])");
  for (const char* name : {"kelo.runs.list", "kelo.runs.get", "kelo.runs.events", "kelo.runs.step_io"}) {
    EXPECT_TRUE(tools.handles(name)) << name;
  }
  // Only exact names match: a prefix, a trailing space, other letter case and the empty name are
  // all rejected.
  for (const char* name : {"kelo.runs", "kelo.runs.get ", "Kelo.runs.get", ""}) EXPECT_FALSE(tools.handles(name)) << name;
  EXPECT_EQ(call(tools, "kelo.runs.nope", "{}"), json::Value("error -32602: unknown observability tool `kelo.runs.nope`"));
  // Arguments that are no object count as absent members.
  for (const char* args : {"null", "[1]", R"({"run_id":7})"}) {
    // A run_id that is not a string is treated as absent too.
    EXPECT_EQ(call(tools, "kelo.runs.get", args), json::Value("error -32602: missing `run_id`")) << args;
  }
  EXPECT_EQ(call(tools, "kelo.runs.step_io", R"({"run_id":"r"})"), json::Value("error -32602: missing `step_id`"));
  // Null arguments are accepted for a listing, and an empty store gives an empty list.
  EXPECT_EQ(compact(call(tools, "kelo.runs.list", "null")), R"({"runs":[]})");
}

TEST_F(Observe, ListingScopeStatusAndLimit) {
  finished("old", "hello", 0, true);
  finished("failing", "hello", 10, false, "boom");
  add("open", events::PipelineRequested{"research", {}}, 20);
  // A stream with no PipelineRequested is not a run and never appears in listings.
  add("not-a-run", events::WorkflowStarted{"x", 1}, 30);

  ObservabilityTools all(rt, ObservabilityScope::All);
  // Runs come newest first by start time. A run with no completion is "running" with null duration
  // and error, and a failed run carries its error text.
  EXPECT_EQ(compact(call(all, "kelo.runs.list", "{}")),
            R"({"runs":[{"duration_ms":null,"error":null,"pipeline":"research","run_id":"open","started_at":"2023-11-14T22:13:40.250+00:00","status":"running"},)"
            R"({"duration_ms":2000,"error":"boom","pipeline":"hello","run_id":"failing","started_at":"2023-11-14T22:13:30.250+00:00","status":"failed"},)"
            R"({"duration_ms":2000,"error":null,"pipeline":"hello","run_id":"old","started_at":"2023-11-14T22:13:20.250+00:00","status":"ok"}]})");
  auto ids = [&](ObservabilityTools& t, const std::string& args) {
    std::string out;
    auto v = call(t, "kelo.runs.list", args);
    // Errors come back as their text, so error cases compare in the same column as id lists.
    if (v.is_string()) return *v.as_string();
    for (const auto& r : *v.find("runs")->as_array()) out += *r.find("run_id")->as_string() + " ";
    return out;
  };
  // A pipeline filter that is not a string and a null status are ignored. Limit 0 lists nothing,
  // while a negative, string or float limit is ignored and leaves the default. A status in the
  // wrong letter case is an error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"ok"})", "old "},
      {R"({"status":"failed","pipeline":"hello"})", "failing "},
      {R"({"pipeline":"research"})", "open "},
      {R"({"pipeline":7,"status":null})", "open failing old "},
      {R"({"limit":1})", "open "},
      {R"({"limit":0})", ""},
      {R"({"limit":-1})", "open failing old "},
      {R"({"limit":"1"})", "open failing old "},
      {R"({"limit":1.0})", "open failing old "},
      {R"({"status":"OK"})", "error -32602: invalid status `OK` (expected running|ok|failed)"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(ids(all, args), want) << args;

  ObservabilityTools session(rt, ObservabilityScope::Session);
  // Session scope shows nothing until this session notes a run.
  EXPECT_EQ(ids(session, "{}"), "");
  session.note_run_started("failing");
  // The duplicate note still lists the run once.
  session.note_run_started("failing");
  // A noted id with no events is not listed.
  session.note_run_started("never-logged");
  EXPECT_EQ(ids(session, "{}"), "failing ");
  EXPECT_EQ(ids(session, R"({"status":"ok"})"), "");
  EXPECT_EQ(call(session, "kelo.runs.get", R"({"run_id":"old"})"),
            json::Value("error -32602: run `old` is not visible in the current observability scope (this serve "
                        "session did not start it; pass --observability-scope all to widen)"));
  EXPECT_EQ(*call(session, "kelo.runs.get", R"({"run_id":"failing"})").find("status"), json::Value("failed"));
}

TEST_F(Observe, RunState) {
  ObservabilityTools tools(rt, ObservabilityScope::All);
  add("r", events::WorkflowStarted{"x", 4}, 0);
  add("r", events::PipelineRequested{"research", {}}, 1);
  add("r", events::WorkflowNodeStarted{"fetch", ""}, 2);
  add("r", events::WorkflowNodeStarted{"sum", ""}, 3);
  add("r", events::WorkflowNodeCompleted{"fetch", true}, 4);
  // current_step is the node that started but has not completed: fetch completed, so it is sum.
  // total_steps comes from WorkflowStarted's count of 4.
  EXPECT_EQ(compact(call(tools, "kelo.runs.get", R"({"run_id":"r"})")),
            R"({"current_step":"sum","error":null,"finished_at":null,"pipeline":"research","run_id":"r","started_at":"2023-11-14T22:13:20.250+00:00","status":"running","total_steps":4})");
  add("r", events::WorkflowNodeCompleted{"sum", true}, 5);
  // Once every started node has completed, current_step is null.
  EXPECT_EQ(*call(tools, "kelo.runs.get", R"({"run_id":"r"})").find("current_step"), json::Value());
  // The first completion decides; the last one gives the finish time.
  add("r", events::PipelineCompleted{"other", true, std::nullopt, "ignored"}, 6);
  // The completion for "other" arrived first with ok true, so the status is ok and error stays
  // null. This holds even though that event carries the text "ignored" and research later failed
  // with "late".
  add("r", events::PipelineCompleted{"research", false, std::nullopt, "late"}, 7);
  auto done = call(tools, "kelo.runs.get", R"({"run_id":"r"})");
  EXPECT_EQ(*done.find("status"), json::Value("ok"));
  EXPECT_EQ(*done.find("error"), json::Value());
  // finished_at comes from the event at second 7.
  EXPECT_EQ(*done.find("finished_at"), json::Value("2023-11-14T22:13:27.250+00:00"));

  add("f", events::PipelineRequested{"gone", {}}, 0);
  add("f", events::PipelineCompleted{"gone", false, std::nullopt, ""}, 1);
  auto failed = call(tools, "kelo.runs.get", R"({"run_id":"f"})");
  // An empty error string stays "" rather than null, and total_steps is null because there was no
  // WorkflowStarted.
  EXPECT_EQ(compact(failed),
            R"({"current_step":null,"error":"","finished_at":"2023-11-14T22:13:21.250+00:00","pipeline":"gone","run_id":"f","started_at":"2023-11-14T22:13:20.250+00:00","status":"failed","total_steps":null})");

  // A step substream has events but is not a run, so asking for it as a run id is rejected with
  // its own message.
  add("r:step:fetch", events::WorkflowStarted{"x", 1}, 0);
  EXPECT_EQ(call(tools, "kelo.runs.get", R"({"run_id":"nothing"})"), json::Value("error -32602: unknown run `nothing`"));
  EXPECT_EQ(call(tools, "kelo.runs.get", R"({"run_id":"r:step:fetch"})"),
            json::Value("error -32602: stream `r:step:fetch` is not a pipeline run"));
}

TEST_F(Observe, EventTrace) {
  ObservabilityTools tools(rt, ObservabilityScope::All);
  add("r", events::PipelineRequested{"research", {}}, 0);
  // The run's events include its step substreams "r:step:<id>", and the step id comes from the
  // suffix.
  add("r:step:fetch", events::ToolCallCompleted{"c1", "data", "data", false, 3, false}, 1);
  // A stream whose prefix is only similar to "r" belongs to another run and is left out.
  add("rx:step:fetch", events::ToolCallCompleted{"c9", "other run", "", false, 3, false}, 1);
  // Without the ":step:" separator the stream is not a substream of r and is left out.
  add("r:stepx", events::ToolCallCompleted{"c8", "not a step", "", false, 3, false}, 1);
  add("r", events::StepSkipped{"later", "when"}, 2);
  add("r:step:sum", events::ToolCallCompleted{"c2", "more", "more", true, 3, false}, 3);

  auto v = call(tools, "kelo.runs.events", R"({"run_id":"r"})");
  ASSERT_TRUE(v.is_object()) << compact(v);
  // Four rows: the request, fetch's tool call, the skip and sum's tool call.
  EXPECT_EQ(*v.find("count"), json::Value(4));
  std::string rows;
  std::vector<std::uint64_t> seqs;
  for (const auto& row : *v.find("events")->as_array()) {
    seqs.push_back(*row.find("seq")->as_u64());
    rows += compact(*row.find("type")) + " " + compact(*row.find("step_id")) + "\n";
    EXPECT_TRUE(row.find("ts")->as_string()->ends_with(".250+00:00"));
    // Each summary joins the CLI label and summary with a spaced em dash, as checked exactly on
    // the first row below.
    EXPECT_NE(row.find("summary")->as_string()->find(" \u2014 "), std::string::npos);
  }
  EXPECT_EQ(rows,
            "\"pipeline_requested\" null\n\"tool_call_completed\" \"fetch\"\n\"step_skipped\" null\n"
            "\"tool_call_completed\" \"sum\"\n");
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  const auto& first = *v.find("events")->at(0);
  auto display = cli::summarize_event(log[0]);
  EXPECT_EQ(*first.find("summary"), json::Value(display.label + " \u2014 " + display.summary));

  auto count = [&](const std::string& args) {
    auto r = call(tools, "kelo.runs.events", args);
    return r.is_object() ? compact(*r.find("count")) : compact(r);
  };
  // After seqs[1] only rows 3 and 4 remain. Non-string entries in `types` are ignored and an empty
  // `types` array matches nothing, while a `types` that is not an array is ignored. Limit 0 gives
  // no rows and a negative limit is ignored. An unknown run gives zero rows, not an error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"run_id":"r","since_seq":)" + std::to_string(seqs[1]) + "}", "2"},
      {R"({"run_id":"r","types":["tool_call_completed",7]})", "2"},
      {R"({"run_id":"r","types":[]})", "0"},
      {R"({"run_id":"r","types":"tool_call_completed"})", "4"},
      {R"({"run_id":"r","limit":2})", "2"},
      {R"({"run_id":"r","limit":0})", "0"},
      {R"({"run_id":"r","limit":-3})", "4"},
      {R"({"run_id":"unknown"})", "0"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(count(args), want) << args;
  // More events than one read batch: the limit is reached across batches.
  for (int i = 0; i < 300; ++i) add(i % 2 ? "noise" : "r", events::StepSkipped{"x", "y"}, 4);
  // The limit of 140 must be counted across several store reads, not within one.
  EXPECT_EQ(count(R"({"run_id":"r","limit":140})"), "140");
  EXPECT_EQ(count(R"({"run_id":"r","limit":1000})"), "154");
}

TEST_F(Observe, StepReconstruction) {
  ObservabilityTools tools(rt, ObservabilityScope::All);
  // The topic input fills ${inputs.topic} in the rebuilt task texts.
  add("r", events::PipelineRequested{"research", {{"topic", "cats"}}}, 0);
  // A skip recorded on the run stream is what makes step_io call "later" skipped.
  add("r", events::StepSkipped{"later", "when"}, 1);
  // fetch: the model answers with text.
  add("r:step:fetch", events::UserMessageReceived{Message::user("get cats"), "pipeline"}, 1);
  add("r:step:fetch", events::LlmCallCompleted{Message::assistant("cat facts"), false, std::nullopt, "cat facts"}, 2);
  // sum: a tool call only, then an empty tool result, a multimodal message and a compacted range.
  add("r:step:sum",
      events::LlmCallCompleted{Message::assistant(std::nullopt, {{"c1", "read_file", R"({"path":"a"})"}}), true,
                               std::nullopt, std::nullopt},
      3);
  add("r:step:sum", events::ToolCallCompleted{"c1", "", "", false, 1, false}, 4);
  add("r:step:sum", events::UserMessageReceived{Message::user_multimodal({llm::ContentPart::text("look")}), "x"}, 4);
  add("r:step:sum", events::UserMessageReceived{Message::user("hidden 1"), "x"}, 5);
  add("r:step:sum", events::UserMessageReceived{Message::user("hidden 2"), "x"}, 5);
  // After this, the two "hidden" messages disappear from prompt_in, and in their place comes a
  // system message carrying the compaction note.
  add("r:step:sum", events::ContextCompacted{{4, 5}, "two notes", 10}, 6);
  add("r:step:sum", events::ToolCallCompleted{"c2", "", "", false, 1, false}, 7);
  add("r:step:tidy", events::ToolCallCompleted{"t1", "tidied", "tidied", false, 1, false}, 8);

  auto sum = call(tools, "kelo.runs.step_io", R"({"run_id":"r","step_id":"sum"})");
  // Order: the agent's system prompt, then the rendered task, where fetch's output is substituted
  // and the unknown step reference is left literal. The substream messages follow, with the
  // tool-call arguments kept as a string and the multimodal message shown as "[multimodal]". Sum
  // ends on a tool result after a model call that carried no text, and its output is "".
  EXPECT_EQ(compact(sum),
            R"({"agent":"helper","note":"prompt_in is reconstructed unmasked from the step substream; the exact masked context sent per LLM iteration is not stored verbatim","output":"",)"
            R"("prompt_in":[{"content":"Be brief.","role":"system"},{"content":"Sum cats: cat facts / ${steps.none.output}","role":"user"},)"
            R"({"content":null,"role":"assistant","tool_calls":[{"arguments":"{\"path\":\"a\"}","id":"c1","name":"read_file"}]},)"
            R"({"content":"","role":"tool","tool_call_id":"c1"},{"content":"[multimodal]","role":"user"},)"
            R"({"content":"[compacted history]\ntwo notes","role":"system"},{"content":"","role":"tool","tool_call_id":"c2"}],"run_id":"r","step_id":"sum"})");

  // No system prompt: the task comes first.
  auto fetch = call(tools, "kelo.runs.step_io", R"({"run_id":"r","step_id":"fetch"})");
  EXPECT_EQ(compact(*fetch.find("prompt_in")->at(0)), R"({"content":"get cats","role":"user"})");
  EXPECT_EQ(*fetch.find("output"), json::Value("cat facts"));

  auto tidy = call(tools, "kelo.runs.step_io", R"({"run_id":"r","step_id":"tidy"})");
  // Tidy is a tool step, so its agent is null and its only prompt entry is its tool result.
  EXPECT_EQ(*tidy.find("agent"), json::Value());
  EXPECT_EQ(compact(*tidy.find("prompt_in")), R"([{"content":"tidied","role":"tool","tool_call_id":"t1"}])");
  EXPECT_EQ(*tidy.find("output"), json::Value("tidied"));

  const std::pair<std::string, std::string> empty[] = {
      {"later", "step was skipped (no execution recorded)"},
      {"nope", "no such step in this pipeline"},
  };
  for (const auto& [step, note] : empty) {
    EXPECT_EQ(compact(call(tools, "kelo.runs.step_io", R"({"run_id":"r","step_id":")" + step + "\"}")),
              R"({"note":")" + note + R"(","output":null,"prompt_in":[],"run_id":"r","step_id":")" + step + "\"}");
  }
  // A run whose step has neither events nor a skip gets the "not yet" note instead of an error.
  add("q", events::PipelineRequested{"research", {}}, 0);
  EXPECT_EQ(*call(tools, "kelo.runs.step_io", R"({"run_id":"q","step_id":"fetch"})").find("note"),
            json::Value("no execution recorded for this step yet"));
  // step_io looks up runs the same way runs.get does, so a step substream id is an unknown run.
  EXPECT_EQ(call(tools, "kelo.runs.step_io", R"({"run_id":"r:step:tidy","step_id":"x"})"),
            json::Value("error -32602: unknown run `r:step:tidy`"));
}

}  // namespace
}  // namespace kelo::mcp_observe
