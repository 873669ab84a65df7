/*
 * Checks the `when:` expression evaluator with a table of texts and their outcomes, and
 * ExecutionPlan::build with a table of step graphs and their expected levels. Evaluation results
 * are mapped to "true", "false" or the error's display text, so one comparison covers both. The
 * plan cases are built as tool-only pipelines by the local helper.
 */
#include <gtest/gtest.h>

#include "config/dag.hpp"
#include "config/when_expr.hpp"

using namespace kelo::config;

TEST(WhenExpr, ValuesAndErrors) {
  struct Row {
    std::string text;
    std::string outcome;  // "true", "false" or the error display
  };
  // Values are bare words or single-quoted strings compared as exact text. `1` differs from `01`,
  // a space inside quotes counts, and `=` or a parenthesis can be part of a bare word, so `(a ==
  // a)` compares `(a` with `a)`. `&&` and `||` apply left to right with no precedence: `x == x ||
  // x == y && x == y` groups as (true || false) && false, giving false. Error positions are byte
  // offsets into the text, and a missing value at the end reports the text length.
  std::vector<Row> rows = {
      {"x == 'x'", "true"},
      {"'' == ''", "true"},
      {"a == ''", "false"},
      {"' a' == a", "false"},
      {"a==b", "false"},
      {"a!=b", "true"},
      {"a=b == a=b", "true"},
      {"x == x || x == y && x == y", "false"},
      {"x == y || x == x", "true"},
      {"(a == a)", "false"},
      {"1 == 01", "false"},
      {"a\v == a\v", "true"},
      {"  a == a  ", "true"},
      {"a == a || b", "expected comparison operator (`==` or `!=`) at position 11"},
      {"a == a & b == b", "unexpected `& ` at position 7 (expected `&&` or `||`)"},
      {"a == b & c == d", "unexpected `& ` at position 7 (expected `&&` or `||`)"},
      {"a == a &", "unexpected trailing input `&` at position 7"},
      {"a", "expected comparison operator (`==` or `!=`) at position 1"},
      {"a b", "expected comparison operator (`==` or `!=`) at position 2"},
      {"a ==", "expected value at position 4"},
      {"a == ", "expected value at position 5"},
      {"", "expected value at position 0"},
      {"   ", "expected value at position 3"},
      {"== b", "expected value at position 0"},
      {"'abc == x", "unterminated string starting at position 0"},
      {"a == b c", "unexpected trailing input `c` at position 7"},
      {"a == b == c", "unexpected trailing input `== c` at position 7"},
      {"'it''s' == x", "expected comparison operator (`==` or `!=`) at position 4"},
      {"é", "expected comparison operator (`==` or `!=`) at position 2"},
      {"a == a |\xff", "unexpected `|\xef\xbf\xbd` at position 7 (expected `&&` or `||`)"},
  };
  for (const auto& row : rows) {
    auto r = when_expr::evaluate(row.text);
    std::string got = r ? (*r ? "true" : "false") : r.error().display();
    EXPECT_EQ(got, row.outcome) << row.text;
  }
}

namespace {

// Builds a pipeline named `p` in which every step runs tool `t`, keeping the given order, any
// repeated ids and the dependency lists as written.
PipelineConfig pipeline(std::vector<std::pair<std::string, std::vector<std::string>>> steps) {
  PipelineConfig p;
  p.name = "p";
  for (auto& [id, deps] : steps) {
    PipelineStep s;
    s.id = id;
    s.kind = ToolStep{"t", {}};
    s.depends_on = deps;
    p.steps.push_back(std::move(s));
  }
  return p;
}

}  // namespace

TEST(ExecutionPlan, Levels) {
  using L = std::vector<std::vector<std::string>>;
  struct Row {
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;
    L levels;
  };
  // A level holds steps whose dependencies all sit in earlier levels, and each level is sorted
  // byte-wise (`B` before `a`, classify before summarize). A dependency on an unknown step is
  // ignored. A repeated id keeps its last dependency list (`x` after `y`), and a dependency listed
  // twice counts once.
  std::vector<Row> rows = {
      {{}, {}},
      {{{"report", {"summarize", "classify"}}, {"summarize", {"fetch"}}, {"classify", {"fetch"}}, {"fetch", {}}},
       {{"fetch"}, {"classify", "summarize"}, {"report"}}},
      {{{"a", {}}, {"b", {"a"}}, {"c", {"a", "b"}}}, {{"a"}, {"b"}, {"c"}}},
      {{{"z", {"nope"}}, {"B", {}}, {"a", {}}}, {{"B", "a", "z"}}},
      {{{"x", {}}, {"y", {}}, {"x", {"y"}}}, {{"y"}, {"x"}}},
      {{{"a", {}}, {"b", {"a", "a"}}}, {{"a"}, {"b"}}},
  };
  for (const auto& row : rows) {
    auto plan = ExecutionPlan::build(pipeline(row.steps));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->levels, row.levels);
  }
  // The error lists only `s` and `d`, which depends on it, and it is compared as a set because
  // their order is not fixed. `a` and `e`, which can still run, are left out.
  auto cyc = ExecutionPlan::build(pipeline({{"a", {}}, {"s", {"s"}}, {"d", {"s"}}, {"e", {"a"}}}));
  ASSERT_FALSE(cyc);
  const auto* c = cyc.error().get<ConfigError::Cycle>();
  ASSERT_TRUE(c);
  EXPECT_EQ(std::set<std::string>(c->steps.begin(), c->steps.end()), (std::set<std::string>{"s", "d"}));
}
