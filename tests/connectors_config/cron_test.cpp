/*
 * Tests how cron entries decode from YAML, what they refuse, and which combinations of inputs,
 * content and pipeline the decoded config accepts through check_combination.
 */
#include "connectors/config/cron_config.hpp"
#include "fixture.hpp"

namespace kelo::connectors {
namespace {

using testing::error_of;
using testing::parse_yaml;

// Null or empty optional fields decode as absent. Tags on inputs keys and values are dropped. An
// explicit !!str tag makes 5 a string for a field that otherwise refuses integers.
TEST(CronConfig, Decodes) {
  const struct {
    const char* yaml;
    CronConfig want;
  } rows[] = {
      {"{type: cron, cron: '0 * * * *'}", {.cron = "0 * * * *"}},
      {"{cron: c, name: n, stream_id: s, content: hi, pipeline_input: q, pipeline: p}",
       {.name = "n", .cron = "c", .stream_id = "s", .content = "hi", .pipeline_input = "q", .pipeline = "p"}},
      {"{cron: c, stream_id: ~, content: , pipeline_input: null, pipeline: ~, inputs: ~}", {.cron = "c"}},
      {"{cron: c, inputs: {a: '5', b: x, !t c: !t y}}", {.cron = "c", .inputs = {{"a", "5"}, {"b", "x"}, {"c", "y"}}}},
      {"!e {cron: !!str 5}", {.cron = "5"}},
  };
  for (const auto& r : rows) {
    auto got = CronConfig::deserialize(parse_yaml(r.yaml));
    ASSERT_TRUE(got) << r.yaml << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.yaml;
  }
}

// Every text field, including the keys and values of inputs, must be a YAML string; numbers and
// booleans are never converted. inputs must be a mapping, and a repeated tagged cron key is
// refused.
TEST(CronConfig, Refuses) {
  const struct {
    const char* yaml;
    const char* error;
  } rows[] = {
      {"{type: cron}", "missing field `cron`"},
      {"{cron: ~}", "invalid type: unit value, expected a string"},
      {"{cron: 5}", "invalid type: integer `5`, expected a string"},
      {"{cron: [a]}", "invalid type: sequence, expected a string"},
      {"{name: 5, cron: c}", "invalid type: integer `5`, expected a string"},
      {"{cron: c, inputs: {a: 5}}", "invalid type: integer `5`, expected a string"},
      {"{cron: c, inputs: {a: true}}", "invalid type: boolean `true`, expected a string"},
      {"{cron: c, inputs: {1: a}}", "invalid type: integer `1`, expected a string"},
      {"{cron: c, inputs: [a]}", "invalid type: sequence, expected a map"},
      {"{cron: c, inputs: text}", "invalid type: string \"text\", expected a map"},
      {"{cron: c, content: 1.5}", "invalid type: floating point `1.5`, expected a string"},
      {"{cron: c, !t cron: d}", "duplicate field `cron`"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of<CronConfig>(r.yaml), r.error) << r.yaml;
}

// check_combination runs after decoding. inputs and content cannot both be set, but an empty
// inputs map counts as unset. A pipeline needs either a non-empty inputs map or content;
// pipeline_input alone does not satisfy it.
TEST(CronConfig, CombinationRules) {
  const std::string both = "cron: set either 'inputs:' or legacy 'content:', not both";
  const std::string neither = "cron: when 'pipeline:' is set, provide 'inputs:' (preferred) or 'content:'";
  const struct {
    const char* yaml;
    std::string error;  // empty: accepted
  } rows[] = {
      {"{cron: c}", ""},
      {"{cron: c, content: hi}", ""},
      {"{cron: c, inputs: {}, content: hi}", ""},
      {"{cron: c, inputs: {a: b}, content: hi}", both},
      {"{cron: c, inputs: {a: b}, content: hi, pipeline: p}", both},
      {"{cron: c, pipeline: p}", neither},
      {"{cron: c, pipeline: p, inputs: {}}", neither},
      {"{cron: c, pipeline: p, pipeline_input: x}", neither},
      {"{cron: c, pipeline: p, content: hi}", ""},
      {"{cron: c, pipeline: p, inputs: {a: b}, pipeline_input: unused}", ""},
  };
  for (const auto& r : rows) {
    auto cfg = CronConfig::deserialize(parse_yaml(r.yaml));
    ASSERT_TRUE(cfg) << r.yaml;
    // Decoding succeeds for every row here; only the combination check can refuse one.
    auto checked = cfg->check_combination();
    // An accepted config compares as the empty string, matching the rows that expect acceptance.
    EXPECT_EQ(checked ? std::string() : checked.error(), r.error) << r.yaml;
  }
}

}  // namespace
}  // namespace kelo::connectors
