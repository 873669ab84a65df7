/*
 * Checks the project validator against pipelines decoded from YAML, agents built in code and a
 * KnownTools list. Each table row puts a pipeline body under `name: p` and runs validate_project.
 * The result is compared either as "ok" or as the error's display text. A second table checks the
 * way-on text, which names the nearest known name and then lists the known ones. Step-output
 * reference scanning and KnownTools matching are checked on their own first.
 */
#include <gtest/gtest.h>

#include "config/validate.hpp"

using namespace kelo::config;

namespace {

// Decodes one pipeline and keys it by its own name. A decode failure is recorded as a test failure
// but still returns an empty map, so that row goes on to validate an empty project.
std::unordered_map<std::string, PipelineConfig> one_pipeline(std::string_view yaml) {
  auto p = decode_pipeline(yaml);
  EXPECT_TRUE(p) << p.error().display();
  std::unordered_map<std::string, PipelineConfig> m;
  if (p) m.emplace(p->name, *p);
  return m;
}

// Builds agent configs with only name and tools set. emplace keeps the first entry if a name is
// given twice.
std::unordered_map<std::string, AgentConfig> agents(std::vector<std::pair<std::string, std::vector<std::string>>> list) {
  std::unordered_map<std::string, AgentConfig> m;
  for (auto& [name, tools] : list) {
    AgentConfig a;
    a.name = name;
    a.tools = tools;
    m.emplace(name, a);
  }
  return m;
}

}  // namespace

TEST(KnownTools, NamesAndContains) {
  // names() lists the five built-in tools first, then the given names in constructor order.
  // `files` is also accepted as the prefix `mcp__files__` followed by any tool part, even an empty
  // one.
  KnownTools k{{"t"}, {"p"}, {"files"}, {}};
  std::vector<std::string_view> expected = {"execute_shell_command", "write_file", "read_file", "write_memory",
                                            "spawn_sub_agent", "t", "p", "files"};
  EXPECT_EQ(k.names(), expected);
  for (auto name : {"read_file", "t", "p", "mcp__files__search", "mcp__files__"}) EXPECT_TRUE(k.contains(name)) << name;
  // Matching is case-sensitive (`T` fails), and `read_memory` is not built in. A prefixed name
  // needs the server name and both `__` separators, so `mcp__files` fails, and `mcp____x` has an
  // empty server part and fails too.
  for (auto name : {"read_memory", "mcp__files", "mcp__docs__search", "files", "T", "mcp____x"})
    EXPECT_FALSE(k.contains(name)) << name;
}

TEST(StepOutputRefs, Scanning) {
  struct Row {
    std::string text;
    std::vector<std::string> ids;
  };
  // Each id is the text between `${steps.` and the next `.output}`, so it may hold dots (`a.b`),
  // or even a space and a second `${steps.` when the first reference is never closed. An empty id,
  // a `.result` suffix or a missing `.output}` yields nothing. Repeats in one text are all kept in
  // order.
  std::vector<Row> rows = {
      {"${steps.a.output}", {"a"}},
      {"x ${steps.a.b.output} ${steps.c.output}", {"a.b", "c"}},
      {"${steps..output} ${steps.a.result} ${steps.x}", {}},
      {"${steps.a ${steps.b.output}", {"a ${steps.b"}},
      {"${steps.}", {}},
      {"${steps.a.output}${steps.a.output}", {"a", "a"}},
  };
  for (const auto& r : rows) EXPECT_EQ(step_output_refs(r.text), r.ids) << r.text;
  // The args map holds a reference in a key, one inside a sequence and one in a `!t`-tagged
  // scalar. Collection returns only `k` and `v`: the second `k` is not repeated and the tagged
  // reference is not returned.
  auto v = decode_pipeline(
      "name: p\nsteps:\n  - id: s\n    tool: t\n    args: {\"${steps.k.output}\": [\"${steps.v.output}\", !t \"${steps.x.output}\"], "
      "again: \"${steps.k.output}\"}\n");
  ASSERT_TRUE(v);
  std::vector<std::string> ids;
  collect_step_output_refs(std::get<ToolStep>(v->steps[0].kind).args, ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"k", "v"}));
}

TEST(ValidateProject, Faults) {
  // Besides the built-ins only `search` and the server prefix for `fs` are known, so the agent's
  // `mcp__fs__read` and a tool step `mcp__fs__anything` pass.
  KnownTools known{{"search"}, {}, {"fs"}, {}};
  auto a = agents({{"writer", {"search", "read_file", "mcp__fs__read"}}});
  struct Row {
    std::string pipeline;  // steps and output of pipeline `p`
    std::string outcome;   // "ok" or the display text
  };
  // Pipeline faults are reported against `pipelines/p.yml`. The cycle rows below carry their own
  // message with no file prefix.
  const std::string ve = "validation error in pipelines/p.yml: ";
  // The rows fix the order of checks. An unknown referenced step is reported before a missing
  // depends_on entry. A step referring to its own output in args passes, but depending on itself
  // is a cycle. `when:` without depends_on is refused before its text is parsed, and error
  // positions count whitespace (position 2 for two spaces). In `any_of: [a, x, x]` the unknown `x`
  // is reported before the repeat. A cycle message lists only the steps on the loop (a -> c -> b),
  // not `d`, which merely depends on it.
  std::vector<Row> rows = {
      {"steps:\n  - {id: a, agent: writer, task: x}\noutput: {step: a}\n", "ok"},
      {"steps:\n  - {id: a, agent: nobody, task: x}\n", ve + "step `a` references unknown agent `nobody`"},
      {"steps:\n  - {id: a, tool: nope}\n", ve + "tool step `a` references unknown tool `nope`"},
      {"steps:\n  - {id: a, tool: mcp__fs__anything}\n", "ok"},
      {"steps:\n  - {id: a, tool: mcp__other__x}\n", ve + "tool step `a` references unknown tool `mcp__other__x`"},
      {"steps:\n  - {id: a, tool: search, args: {q: \"${steps.a.output}\"}}\n", "ok"},
      {"steps:\n  - {id: a, tool: search}\n  - {id: b, tool: search, args: \"${steps.a.output}\"}\n",
       ve + "tool step `b` references `${steps.a.output}` in args but `a` is not in depends_on"},
      {"steps:\n  - {id: b, tool: search, depends_on: [x], args: \"${steps.x.output}\"}\n",
       ve + "tool step `b` references unknown step `${steps.x.output}`"},
      // A step that does not exist is reported before the missing depends_on entry.
      {"steps:\n  - {id: search, tool: search}\n  - {id: b, tool: search, depends_on: [search], "
       "args: \"${steps.serach.output}\"}\n",
       ve + "tool step `b` references unknown step `${steps.serach.output}`"},
      {"steps:\n  - {id: b, tool: search, when: \"not parsed\"}\n",
       ve + "step `b` has `when:` but no `depends_on` — nothing has happened yet to branch on"},
      {"steps:\n  - {id: b, tool: search, depends_on: [ghost]}\n", ve + "step `b` depends on unknown step `ghost`"},
      {"steps:\n  - {id: a, tool: search}\n  - {id: b, tool: search, depends_on: [a], when: \"  \"}\n",
       ve + "step `b` has invalid `when:` expression: expected value at position 2"},
      {"steps:\n  - {id: a, tool: search}\n  - {id: b, tool: search, depends_on: [a], when: \"${steps.z.output} == x\"}\n",
       ve + "step `b` `when:` references unknown step `${steps.z.output}`"},
      {"steps:\n  - {id: a, tool: search}\n  - {id: c, tool: search}\n"
       "  - {id: b, tool: search, depends_on: [a], when: \"${steps.c.output} == x\"}\n",
       ve + "step `b` `when:` references `${steps.c.output}` but `c` is not in depends_on — would race against an "
            "unrelated branch"},
      {"steps:\n  - {id: a, tool: search}\n  - {id: b, tool: search, depends_on: [a], when: \"${steps.a.output} == 'yes'\"}\n",
       "ok"},
      {"steps:\n  - {id: a, tool: search}\noutput: {step: b}\n", ve + "output references unknown step `b`"},
      {"steps:\n  - {id: a, tool: search}\noutput: {any_of: ~}\n", ve + "output `any_of:` must list at least one step"},
      {"steps:\n  - {id: a, tool: search}\noutput: {any_of: [a, x, x]}\n", ve + "output `any_of:` references unknown step `x`"},
      {"steps:\n  - {id: a, tool: search}\noutput: {any_of: [a, a]}\n", ve + "output `any_of:` lists `a` more than once"},
      {"steps:\n  - {id: a, tool: search, depends_on: [c]}\n  - {id: b, tool: search, depends_on: [a]}\n"
       "  - {id: c, tool: search, depends_on: [b]}\n  - {id: d, tool: search, depends_on: [a]}\n",
       "cycle detected in pipeline `p` steps: a -> c -> b"},
      {"steps:\n  - {id: s, tool: search, depends_on: [s]}\n", "cycle detected in pipeline `p` steps: s"},
      {"steps:\n  - {id: a, tool: search, depends_on: [a], when: \"${steps.a.output} == x\"}\n",
       "cycle detected in pipeline `p` steps: a"},
  };
  // Success maps to "ok", so success and error rows share one comparison.
  for (const auto& row : rows) {
    auto r = validate_project(a, one_pipeline("name: p\n" + row.pipeline), known);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), row.outcome) << row.pipeline;
  }
  // An agent's unknown tool is reported against `agents/w.yml`, and its hint lists the known tools
  // in names() order. An empty project with no agents or pipelines validates.
  auto bad_agent = validate_project(agents({{"w", {"read_file", "ghost"}}}), {}, known);
  ASSERT_FALSE(bad_agent);
  EXPECT_EQ(bad_agent.error().display(), "validation error in agents/w.yml: agent `w` references unknown tool `ghost`");
  EXPECT_EQ(bad_agent.error().get<ConfigError::Validation>()->hint,
            "known tools: execute_shell_command, write_file, read_file, write_memory, spawn_sub_agent, search, fs");
  EXPECT_TRUE(validate_project({}, {}, known));
}

// The way on shown under the display text: the nearest name, then the hint the error carries.
TEST(ValidateProject, WayOnNamesTheNearest) {
  KnownTools known{{"web_search"}, {}, {}, {}};
  auto a = agents({{"default", {"read_file"}}});
  struct Row {
    std::string pipeline;
    std::string way_on;
  };
  // Tools and agents get `did you mean` plus a list when a close name exists, and only the list
  // otherwise (`qqqqqqqq`). Step references start with `no step` and then use `; did you mean` or,
  // with no close name, a period. The available steps come out sorted (b before search), not in
  // pipeline order.
  std::vector<Row> rows = {
      {"steps:\n  - {id: s, tool: web_serch}\n",
       "did you mean `web_search`? known tools: execute_shell_command, write_file, read_file, write_memory, "
       "spawn_sub_agent, web_search"},
      {"steps:\n  - {id: s, tool: qqqqqqqq}\n",
       "known tools: execute_shell_command, write_file, read_file, write_memory, spawn_sub_agent, web_search"},
      {"steps:\n  - {id: s, agent: defualt, task: t}\n", "did you mean `default`? available agents: default"},
      {"steps:\n  - {id: search, tool: read_file}\n  - {id: b, tool: read_file, depends_on: [search], "
       "args: \"${steps.serach.output}\"}\n",
       "no step `serach`; did you mean `search`? available steps: b, search"},
      {"steps:\n  - {id: a, tool: read_file, depends_on: [zzzzzz]}\n", "no step `zzzzzz`. available steps: a"},
      {"steps:\n  - {id: a, tool: read_file}\noutput: {step: aa}\n", "no step `aa`; did you mean `a`? available steps: a"},
  };
  for (const auto& row : rows) {
    auto r = validate_project(a, one_pipeline("name: p\n" + row.pipeline), known);
    ASSERT_FALSE(r) << row.pipeline;
    EXPECT_EQ(r.error().way_on(), row.way_on) << row.pipeline;
    // The way-on text follows the display text on its own `hint:` line.
    EXPECT_EQ(r.error().display_with_way_on(), r.error().display() + "\nhint: " + row.way_on);
  }
  // For an agent's tool the suggestion is kept in the error's advice field, apart from the hint
  // that lists the known tools.
  auto agent_tool = validate_project(agents({{"w", {"websearch"}}}), {}, known);
  ASSERT_FALSE(agent_tool);
  EXPECT_EQ(agent_tool.error().get<ConfigError::Validation>()->advice, "did you mean `web_search`?");
}
