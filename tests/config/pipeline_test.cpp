/*
 * These tests feed YAML text to decode_pipeline and check either the decoded PipelineConfig or the
 * exact error text. Passing cases inspect the name, inputs, steps, output and exposure fields.
 * Failing cases are collected into rows of input and expected message, then handed to expect_rows
 * together with the decoder, or compared directly against outcome(). Nested errors name a dotted
 * path to the offending node and give the line and column of that node. Step shape is checked by
 * listing every on/off combination of the agent, task, tool and args keys.
 */
#include <gtest/gtest.h>

#include "config/agent.hpp"
#include "config/pipeline.hpp"
#include "helpers.hpp"

using namespace kelo::config;
using namespace kelo::config::testing;

// Only name and steps are required. An unrelated top-level key such as version is ignored, even
// when it holds nested content.
TEST(PipelineConfig, MinimalAndExposure) {
  auto p = decode_pipeline("name: idle\nsteps: []\nversion: {a: [1]}\n");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->name, "idle");
  EXPECT_TRUE(p->inputs.empty() && p->steps.empty());
  // Every optional top-level field is left unset when its key is omitted.
  EXPECT_FALSE(p->output || p->approval_channel || p->expose || p->description);

  // Each of these forms decodes without an MCP exposure: a blank, null or empty expose, a null or
  // blank mcp, and a sibling rest key whose content is never checked.
  for (const char* e : {"expose:", "expose: ~", "expose: {}", "expose: {mcp: null}", "expose: {mcp: }",
                        "expose: {rest: [1], mcp: ~}"}) {
    auto q = decode_pipeline(std::string("name: p\nsteps: []\n") + e + "\n");
    ASSERT_TRUE(q) << e << ": " << q.error().display();
    // expose may be set while mcp is unset, so this check fails only when both are present.
    EXPECT_FALSE(q->expose && q->expose->mcp) << e;
  }
  // An empty map under mcp, unlike null or blank, yields a default-constructed McpExpose.
  auto x = decode_pipeline("name: p\nsteps: []\nexpose: {mcp: {}}\n");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->expose->mcp, McpExpose{});
  // A blank steps value decodes as an empty list here, yet an explicit ~ is rejected further down
  // as a unit value. approval_channel is kept as plain text.
  auto y = decode_pipeline("name: p\nsteps:\napproval_channel: nope\nexpose: {mcp: {name: triage, mode: async, title: t}}\n");
  ASSERT_TRUE(y) << y.error().display();
  EXPECT_EQ(y->expose->mcp->name, "triage");
  EXPECT_EQ(y->expose->mcp->mode, McpExposeMode::Async);
  EXPECT_EQ(y->approval_channel, "nope");
  // A YAML tag on the mode scalar is ignored, so !async selects the same variant as async.
  auto tag = decode_pipeline("name: p\nsteps: []\nexpose: {mcp: {mode: !async }}\n");
  ASSERT_TRUE(tag) << tag.error().display();
  EXPECT_EQ(tag->expose->mcp->mode, McpExposeMode::Async);

  // Root-level missing or duplicate fields carry no position. For nested errors the column points
  // at the offending value: in "expose: {mcp: {mode: Async}}" the A sits at column 22. Variant
  // names are case sensitive. Under mode, ~ is read as literal text rather than null, and a
  // sequence is reported as lacking a tag.
  expect_rows(
      {
          {"steps: []\n", "missing field `name`"},
          {"name: p\n", "missing field `steps`"},
          {"# comment\n", "missing field `name`"},
          {"", "missing field `name`"},
          {"version: 2\n", "missing field `name`"},
          {"name: main\nname: main\nsteps: []\n", "duplicate field `name`"},
          {"- a\n", "invalid type: sequence, expected struct PipelineConfig"},
          {"name: p\nsteps: ~\n", "steps: invalid type: unit value, expected a sequence at line 2 column 8"},
          {"name: p\nsteps: {}\n", "steps: invalid type: map, expected a sequence at line 2 column 8"},
          {"name: p\nsteps: []\nexpose: true\n",
           "expose: invalid type: boolean `true`, expected struct PipelineExpose at line 3 column 9"},
          {"name: p\nsteps: []\nexpose: {mcp: [1]}\n",
           "expose.mcp: invalid type: sequence, expected struct McpExpose at line 3 column 15"},
          {"name: p\nsteps: []\nexpose: {mcp: {mode: Async}}\n",
           "expose.mcp.mode: unknown variant `Async`, expected `sync` or `async` at line 3 column 22"},
          {"name: p\nsteps: []\nexpose: {mcp: {mode: ~}}\n",
           "expose.mcp.mode: unknown variant `~`, expected `sync` or `async` at line 3 column 22"},
          {"name: p\nsteps: []\nexpose: {mcp: {mode: [sync]}}\n",
           "expose.mcp.mode: invalid type: sequence, expected a YAML tag starting with '!' at line 3 column 22"},
          {"name: p\nsteps: []\nexpose: {mcp: {mode: sync, mode: sync}}\n",
           "expose.mcp: duplicate field `mode` at line 3 column 15"},
      },
      decode_pipeline);
}

// Clearing the copy's tool args afterwards must make the two configs unequal, which shows that the
// copy does not share its args tree with the source.
TEST(PipelineConfig, CopyIsEqualAndIndependent) {
  auto p = decode_pipeline("name: p\nsteps:\n  - {id: a, tool: t, args: {x: [1, 2]}}\n");
  ASSERT_TRUE(p);
  PipelineConfig copy = *p;
  EXPECT_EQ(copy, *p);
  // std::get succeeds only because the input declares a tool step; an agent step here would throw
  // bad_variant_access.
  std::get<ToolStep>(copy.steps[0].kind).args.entries().clear();
  EXPECT_NE(copy, *p);
}

// Only name is required for an input. type defaults to String and required to false, and a null
// description counts as absent. A tagged type such as !object is accepted, and unknown keys like
// other are ignored.
TEST(PipelineInputs, EntriesDefaultsAndErrors) {
  auto p = decode_pipeline(
      "name: p\nsteps: []\ninputs:\n  - name: q\n  - {name: n, type: \"integer\", required: true, description: ~}\n"
      "  - {name: o, type: !object , description: text, other: [x]}\n");
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->inputs.size(), 3u);
  EXPECT_EQ(p->inputs[0], (PipelineInput{"q", PipelineInputType::String, false, std::nullopt}));
  EXPECT_EQ(p->inputs[1], (PipelineInput{"n", PipelineInputType::Integer, true, std::nullopt}));
  EXPECT_EQ(p->inputs[2].type, PipelineInputType::Object);
  EXPECT_EQ(p->inputs[2].description, "text");
  // This is the shared tail of every unknown-type message, listing the six accepted type names in
  // that order.
  const std::string types = "expected one of `string`, `integer`, `number`, `boolean`, `object`, `array`";
  // A blank list item is treated as an empty mapping missing name and is positioned just after the
  // dash (column 4), while a sequence item points at its first character (column 5). Both a blank
  // type and null are read as literal text, which gives the empty and `null` variants. required
  // takes no null. A duplicate key points at the start of its mapping.
  expect_rows(
      {
          {"name: p\nsteps: []\ninputs:\n  -\n", "inputs.\\[0\\]: missing field `name` at line 4 column 4"},
          {"name: p\nsteps: []\ninputs:\n  - [a]\n",
           "inputs.\\[0\\]: invalid type: sequence, expected struct PipelineInput at line 4 column 5"},
          {"name: p\nsteps: []\ninputs: [{name: a, type: String}]\n",
           "inputs.\\[0\\].type: unknown variant `String`, " + types + " at line 3 column 26"},
          {"name: p\nsteps: []\ninputs: [{name: a, type: }]\n",
           "inputs.\\[0\\].type: unknown variant ``, " + types + " at line 3 column 26"},
          {"name: p\nsteps: []\ninputs: [{name: a, type: null}]\n",
           "inputs.\\[0\\].type: unknown variant `null`, " + types + " at line 3 column 26"},
          {"name: p\nsteps: []\ninputs: [{name: a, type: {x: 1}}]\n",
           "inputs.\\[0\\].type: invalid type: map, expected a YAML tag starting with '!' at line 3 column 26"},
          {"name: p\nsteps: []\ninputs: [{name: a, required: ~}]\n",
           "inputs.\\[0\\].required: invalid type: unit value, expected a boolean at line 3 column 30"},
          {"name: p\nsteps: []\ninputs: [{name: a, type: string, type: string}]\n",
           "inputs.\\[0\\]: duplicate field `type` at line 3 column 10"},
      },
      decode_pipeline);
}

// Each row is a four-character on/off string over the step keys together with the expected result.
// The whole table is the sixteen combinations.
TEST(PipelineSteps, ShapeTable) {
  // Keys given (1) or not (0): agent, task, tool, args.
  struct Row {
    const char* keys;
    // Holds either a successful step kind, or the full error text that is compared via outcome().
    const char* result;  // "agent", "tool", or the message form
  };
  const char* EITHER = "steps: step `s`: must specify either `agent:` + `task:` or `tool:` (ADR-0024) at line 4 column 3";
  const char* BOTH = "steps: step `s`: cannot specify both `agent:` and `tool:` (ADR-0024) at line 4 column 3";
  const char* TASK = "steps: step `s`: `task:` is required for agent steps at line 4 column 3";
  const char* AGENT = "steps: step `s`: `agent:` is required at line 4 column 3";
  const char* TOOL = "steps: step `s`: `tool:` is required for tool steps at line 4 column 3";
  // An agent-side key (agent or task) combined with any tool-side key (tool or args) gives BOTH.
  // Neither side gives EITHER. A side that is only partly given reports its missing key. For
  // example, 0001 is args alone, so tool is required.
  std::vector<Row> rows = {
      {"0000", EITHER}, {"0001", TOOL}, {"0010", "tool"}, {"0011", "tool"}, {"0100", AGENT}, {"0101", BOTH},
      {"0110", BOTH},   {"0111", BOTH}, {"1000", TASK},   {"1001", BOTH},   {"1010", BOTH},  {"1011", BOTH},
      {"1100", "agent"}, {"1101", BOTH}, {"1110", BOTH}, {"1111", BOTH},
  };
  // Order matches the character positions in Row::keys.
  const char* names[] = {"agent", "task", "tool", "args"};
  for (const auto& row : rows) {
    std::string text = "name: p\n# a comment line\nsteps:\n  - id: s\n";
    for (int k = 0; k < 4; ++k) {
      // The absent agent and tool keys (the even indices) are written as explicit nulls, so the
      // table also proves that null counts as absent for them. An absent task or args is simply
      // omitted.
      if (row.keys[k] == '1') text += std::string("    ") + names[k] + ": v\n";
      else if (k % 2 == 0) text += std::string("    ") + names[k] + ": ~\n";  // null counts as absent
    }
    auto p = decode_pipeline(text);
    std::string r = row.result;
    if (r == "agent" || r == "tool") {
      ASSERT_TRUE(p) << row.keys << ": " << p.error().display();
      ASSERT_EQ(p->steps.size(), 1u);
      EXPECT_EQ(std::holds_alternative<AgentStep>(p->steps[0].kind), r == "agent") << row.keys;
      // A tool step without an args key gets a null args value, not an empty mapping.
      if (r == "tool" && row.keys[3] == '0') {
        EXPECT_TRUE(std::get<ToolStep>(p->steps[0].kind).args.is_null());
      }
    } else {
      EXPECT_EQ(outcome(p), r) << row.keys;
    }
  }
}

// An empty task string counts as given, and unknown step keys are ignored. A numeric id is kept as
// the text "3". args keeps its tag and nested nulls. agent: ~ beside tool still yields a tool
// step, and args: null stays null.
TEST(PipelineSteps, RawRecordRulesAndPositions) {
  auto p = decode_pipeline(
      "name: p\nsteps:\n  - {id: a, agent: x, task: \"\", depends_on: [b], when: \"a == b\", name: ignored}\n"
      "  - id: 3\n    tool: t\n    args: !tag {k: [1, ~]}\n    context: {mode: fresh, other: 1}\n"
      "  - {id: c, agent: ~, tool: t, args: null, context: {}}\n");
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->steps.size(), 3u);
  EXPECT_EQ(std::get<AgentStep>(p->steps[0].kind).task, "");
  EXPECT_EQ(p->steps[0].depends_on, std::vector<std::string>{"b"});
  EXPECT_EQ(p->steps[0].when, "a == b");
  // Omitting context leaves the optional unset, unlike the empty map in the third step.
  EXPECT_FALSE(p->steps[0].context);
  EXPECT_EQ(p->steps[1].id, "3");
  const auto& args = std::get<ToolStep>(p->steps[1].kind).args;
  EXPECT_EQ(args.tag(), "!tag");
  // The ~ inside the list is kept as an item, so the list holds two entries.
  EXPECT_EQ(args.inner().find("k")->items().size(), 2u);
  EXPECT_EQ(p->steps[1].context->mode, StepContextMode::Fresh);
  EXPECT_TRUE(std::get<ToolStep>(p->steps[2].kind).args.is_null());
  // An empty context mapping defaults its mode to Inherit.
  EXPECT_EQ(p->steps[2].context->mode, StepContextMode::Inherit);
  // An empty agent string with no task asks for task, so the empty string counts as a present
  // agent. args: null alone is treated as absent and gives the either-or message. A sequence used
  // as a key is rejected while field names are read.
  expect_rows(
      {
          {"name: p\nsteps:\n  - {}\n", "steps.\\[0\\]: missing field `id` at line 3 column 5"},
          {"name: p\nsteps:\n  -\n", "steps.\\[0\\]: missing field `id` at line 3 column 4"},
          {"name: p\nsteps:\n  - x\n", "steps.\\[0\\]: invalid type: string \"x\", expected struct PipelineStepRaw at line 3 column 5"},
          {"name: p\nsteps:\n  - ~\n", "steps.\\[0\\]: invalid type: unit value, expected struct PipelineStepRaw at line 3 column 5"},
          {"name: p\nsteps:\n  - {id: a, agent: x, agent: y}\n", "steps.\\[0\\]: duplicate field `agent` at line 3 column 5"},
          {"name: p\nsteps:\n  - {id: a, agent: \"\"}\n", "steps: step `a`: `task:` is required for agent steps at line 3 column 3"},
          {"name: p\nsteps:\n  - {id: a, args: null}\n",
           "steps: step `a`: must specify either `agent:` + `task:` or `tool:` (ADR-0024) at line 3 column 3"},
          // A shape error in the third step points at the list.
          {"name: p\nsteps:\n  - {id: a, tool: t}\n  - {id: b, tool: t}\n  - {id: c}\n",
           "steps: step `c`: must specify either `agent:` + `task:` or `tool:` (ADR-0024) at line 3 column 3"},
          {"name: p\nsteps:\n  - {id: a, tool: t, depends_on: b}\n",
           "steps.\\[0\\].depends_on: invalid type: string \"b\", expected a sequence at line 3 column 34"},
          {"name: p\nsteps:\n  - {id: a, tool: t, context: fresh}\n",
           "steps.\\[0\\].context: invalid type: string \"fresh\", expected struct StepContextConfig at line 3 column 31"},
          {"name: p\nsteps:\n  - {id: a, tool: t, context: {mode: Fresh}}\n",
           "steps.\\[0\\].context.mode: unknown variant `Fresh`, expected `inherit` or `fresh` at line 3 column 38"},
          {"name: p\nsteps:\n  - {id: a, tool: t, context: {mode: }}\n",
           "steps.\\[0\\].context.mode: unknown variant ``, expected `inherit` or `fresh` at line 3 column 38"},
          {"name: p\nsteps:\n  - {id: a, tool: t, args: {k: 1, k: 2}}\n",
           "steps.\\[0\\].args: duplicate entry with key \"k\" at line 3 column 28"},
          {"name: p\nsteps:\n  - {id: a, tool: t, [k]: 1}\n",
           "steps.\\[0\\]: invalid type: sequence, expected field identifier at line 3 column 22"},
      },
      decode_pipeline);
}

// The table of valid forms lists what each output form decodes to. Unknown keys, tags on the
// mapping and tags on keys or values are all ignored. A null any_of becomes an empty list.
TEST(PipelineOutput, Shapes) {
  struct Row {
    std::string output;
    std::optional<PipelineOutput> expected;
  };
  std::vector<Row> ok = {
      {"output:", std::nullopt},
      {"output: ~", std::nullopt},
      {"output: {step: a, extra: 1}", StepOutput{"a"}},
      {"output: {any_of: [a, b], note: x}", AnyOfOutput{{"a", "b"}}},
      {"output: {any_of: ~}", AnyOfOutput{}},
      {"output: !x {step: a}", StepOutput{"a"}},
      {"output: {!k step: !v a}", StepOutput{"a"}},
  };
  for (const auto& row : ok) {
    // Each row is wrapped in a minimal valid pipeline, so only the output line can fail.
    auto p = decode_pipeline("name: p\nsteps: []\n" + row.output + "\n");
    ASSERT_TRUE(p) << row.output << ": " << p.error().display();
    EXPECT_EQ(p->output, row.expected) << row.output;
  }
  // Output errors take the position of the file's top-level mapping and the root path.
  std::vector<ErrorRow> rows = {
      {"output: summarize", "`output:` must be a mapping"},
      {"output: [a]", "`output:` must be a mapping"},
      {"output: {}", "`output:` must specify either `step:` or `any_of:`; found keys: []"},
      {"output: {steps: a, 3: b, name: x}", "`output:` must specify either `step:` or `any_of:`; found keys: [steps, name]"},
      {"output: {Step: a}", "`output:` must specify either `step:` or `any_of:`; found keys: [Step]"},
      {"output: {step: a, any_of: [b]}", "`output:` cannot specify both `step:` and `any_of:` (ADR-0029)"},
      {"output: {any_of: [b], step: a}", "`output:` cannot specify both `step:` and `any_of:` (ADR-0029)"},
      {"output: {step: a, 1: x}", "invalid type: integer `1`, expected field identifier"},
      {"output: {step: 3}", "invalid type: integer `3`, expected a string"},
      {"output: {step: ~}", "invalid type: unit value, expected a string"},
      {"output: {any_of: a}", "invalid type: string \"a\", expected a sequence"},
      {"output: {any_of: [a, 2]}", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(decode_pipeline("name: p\nsteps: []\n" + row.yaml + "\n")), row.display) << row.yaml;
    EXPECT_EQ(outcome(decode_pipeline("# header\nname: p\nsteps: []\n" + row.yaml + "\n")),
              row.display + " at line 2 column 1")
        << row.yaml;
  }
  // A repeated step key is reported as a duplicate entry at the output mapping (column 9), not as
  // a duplicate field. A repeated output key is rejected even though the first one is null.
  expect_rows(
      {
          {"name: p\nsteps: []\noutput: {step: a, step: b}\n", "output: duplicate entry with key \"step\" at line 3 column 9"},
          {"name: p\nsteps: []\noutput: null\noutput: {step: a}\n", "duplicate field `output`"},
      },
      decode_pipeline);
}
