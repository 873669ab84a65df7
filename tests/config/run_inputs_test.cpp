// The check every entry makes of a run's inputs before the run starts.
#include <gtest/gtest.h>

#include "config/pipeline.hpp"

using namespace kelo::config;

namespace {

PipelineConfig pipeline(std::vector<PipelineInput> inputs) {
  PipelineConfig p;
  p.name = "hello";
  p.inputs = std::move(inputs);
  return p;
}

PipelineInput input(std::string name, bool required) {
  PipelineInput in;
  in.name = std::move(name);
  in.required = required;
  return in;
}

std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

}  // namespace

TEST(RunInputs, RequiredAndUndeclaredNames) {
  const PipelineConfig topic = pipeline({input("topic", true), input("tone", false)});
  const PipelineConfig two = pipeline({input("a", true), input("b", true), input("c", false)});
  const PipelineConfig none = pipeline({});
  const std::string declared = " for pipeline 'hello' (declared inputs: topic (required), tone)";
  struct Row {
    const PipelineConfig* p;
    std::map<std::string, std::string> inputs;
    bool refuse_undeclared;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {&topic, {{"topic", "tea"}}, true, "ok"},
      {&topic, {{"topic", ""}}, true, "ok"},  // given, if empty
      {&topic, {}, false, "missing required input 'topic'" + declared},
      {&topic, {{"tone", "dry"}}, true, "missing required input 'topic'" + declared},
      // A misspelt name: refused as such where names are typed, else the required one is missing.
      {&topic, {{"tpoic", "tea"}}, true, "unknown input 'tpoic'" + declared},
      {&topic, {{"tpoic", "tea"}}, false, "missing required input 'topic'" + declared},
      {&topic, {{"topic", "tea"}, {"extra", "x"}, {"more", "y"}}, true, "unknown inputs 'extra', 'more'" + declared},
      {&topic, {{"topic", "tea"}, {"extra", "x"}}, false, "ok"},  // connectors add their own
      {&two, {{"c", "x"}}, false,
       "missing required inputs 'a', 'b' for pipeline 'hello' (declared inputs: a (required), b (required), c)"},
      // A pipeline that declares nothing takes whatever it is given.
      {&none, {{"anything", "x"}}, true, "ok"},
      {&none, {}, true, "ok"},
  };
  for (const auto& row : rows) {
    std::string given;
    for (const auto& [k, v] : row.inputs) given += k + "=" + v + " ";
    EXPECT_EQ(outcome(check_run_inputs(*row.p, row.inputs, row.refuse_undeclared)), row.expected) << given;
  }
}
