/*
 * Table-driven checks of the text helpers that pipelines use: step and input reference
 * substitution in a cut and a full form, when-expression decisions, resolution of step arguments
 * to JSON, and parsing, filling and truncating of tool arguments and output. Each row runs through
 * the helper, and a mismatch reports the row's input text.
 */
#include <gtest/gtest.h>

#include "config/pipeline.hpp"
#include "handlers/step_refs.hpp"
#include "handlers/tool_args.hpp"
#include "platform/json/write.hpp"

namespace kelo::handlers {
namespace {

const std::string e2 = "\xC3\xA9";  // a two-byte character

TEST(StepRefs, Substitution) {
  const std::string out2001 = std::string(1999, 'x') + e2;  // byte 2000 lies inside the character
  const std::string out2000 = std::string(2000, 'y');
  // "chain" holds a step reference, and the row for it expects "A", so text substituted from an
  // input is resolved once more against the outputs.
  TextMap inputs = {{"topic", "tea"}, {"chain", "${steps.a.output}"}};
  TextMap outputs = {{"a", "A"}, {"long", out2001}, {"exact", out2000}};
  struct Row {
    std::string text, cut, full;
  } rows[] = {
      {"about ${inputs.topic}!", "about tea!", "about tea!"},
      {"${inputs.topic}${inputs.topic}", "teatea", "teatea"},
      {"${inputs.none} ${steps.skipped.output} ${args.x}", "${inputs.none} ${steps.skipped.output} ${args.x}",
       "${inputs.none} ${steps.skipped.output} ${args.x}"},
      {"${inputs.chain}", "A", "A"},
      {"[${steps.long.output}]", "[" + std::string(1999, 'x') + "]", "[" + out2001 + "]"},
      {"${steps.exact.output}", out2000, out2000},
  };
  // References to unknown inputs or steps, and ${args.*}, stay as written. The cut form keeps at
  // most 2000 bytes of a step output: the 2000-byte output passes whole, while the 2001-byte one
  // loses its whole straddling character and keeps 1999 bytes.
  for (const Row& r : rows) {
    EXPECT_EQ(substitute_step_refs(r.text, inputs, outputs), r.cut) << r.text;
    EXPECT_EQ(substitute_step_refs_full(r.text, inputs, outputs), r.full) << r.text;
  }
  // With no inputs or outputs, a reference is left literal.
  EXPECT_EQ(substitute_step_refs("${inputs.topic}", {}, {}), "${inputs.topic}");
}

TEST(StepRefs, WhenDecision) {
  TextMap outputs = {{"check", "yes"}, {"two", "two words"}};
  struct Row {
    std::string when;
    std::optional<bool> value;  // nullopt: an error
    std::string error;
  } rows[] = {
      {"${steps.check.output} == 'yes'", true, ""},
      {"${steps.check.output} != 'yes'", false, ""},
      {"${steps.check.output} == 'yes'  \n\t\r\f", true, ""},
      {"${steps.check.output} == 'yes'\v", std::nullopt,
       "step 's' when-expression eval failed after substitution: unexpected trailing input `\v` at position 12 "
       "(resolved: yes == 'yes'\v)"},
      {"${steps.two.output} == 'yes'", std::nullopt, ""},
  };
  // Trailing space, \n, \t, \r and \f are accepted, but \v is not. In the resolved text "yes ==
  // 'yes'" is 12 bytes, so \v sits at position 12. "two words" fails to evaluate once substituted.
  // Each error ends with ")".
  for (const Row& r : rows) {
    auto got = decide_when("s", r.when, {}, outputs);
    if (r.value) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *r.value) << r.when;
    } else {
      ASSERT_FALSE(got) << r.when;
      if (!r.error.empty()) {
        EXPECT_EQ(got.error(), r.error);
      }
      EXPECT_TRUE(got.error().ends_with(")"));
    }
  }
}

TEST(StepRefs, ResolveArgs) {
  auto p = config::decode_pipeline(
      "name: p\nsteps:\n  - id: s\n    tool: t\n    args:\n      path: \"${inputs.file}\"\n      count: 3\n      1: x\n"
      "      true: b\n      neg: -4\n      f: 1.5\n      nan: .nan\n      inf: -.inf\n      nul: ~\n"
      "      tagged: !custom \"${steps.a.output}\"\n      list: [a, {k: \"${inputs.file}\"}]\n");
  ASSERT_TRUE(p) << p.error().message();
  const auto& args = std::get<config::ToolStep>(p->steps[0].kind).args;
  // The expected output lists keys in sorted order. Keys 1 and true become strings, .nan, -.inf
  // and ~ become null, and integers stay integers. The custom tag is dropped while its text is
  // substituted, and references are resolved inside lists and maps too.
  json::Value v = resolve_step_args(args, {{"file", "f.txt"}}, {{"a", "A"}});
  EXPECT_EQ(json::to_compact(v),
            R"({"1":"x","count":3,"f":1.5,"inf":null,"list":["a",{"k":"f.txt"}],"nan":null,"neg":-4,)"
            R"("nul":null,"path":"f.txt","tagged":"A","true":"b"})");
}

TEST(ToolArgs, ParseSubstituteTruncate) {
  struct Row {
    std::string text;
    ArgumentMap want;
  } rows[] = {
      {"", {}},
      {"[1]", {}},
      {"null", {}},
      {"{\"a\":1} x", {}},
      {R"( {"s":"t\n","n":1.0,"e":1e2,"z":-0.0,"big":18446744073709551616,"o":{"k":[1,true,null]},"d":1,"d":2} )",
       {{"s", "t\n"}, {"n", "1.0"}, {"e", "100.0"}, {"z", "-0.0"}, {"big", "1.8446744073709552e+19"},
        {"o", R"({"k":[1,true,null]})"}, {"d", "2"}}},
  };
  // Anything but exactly one JSON object gives an empty map, trailing text included. Numbers are
  // rendered as parsed: 1 stays "1", 1e2 becomes "100.0", and 2^64 becomes a double. Nested values
  // become compact JSON, and for a repeated key the last value wins.
  for (const Row& r : rows) EXPECT_EQ(parse_tool_arguments(r.text), r.want) << r.text;

  EXPECT_EQ(substitute_args("${args.a}-${args.a}-${args.b}", {{"a", "x"}}), "x-x-${args.b}");
  // A single pass: a value that itself contains a reference is not expanded again.
  EXPECT_EQ(substitute_args("${args.a}", {{"a", "${args.a}"}}), "${args.a}");
  EXPECT_EQ(substitute_args("rm ${args.p}", {{"p", "'; ls"}}), "rm '; ls");  // raw by design

  const std::string marker = "...\n[truncated at 4000 chars]";
  // The limit is 4000 bytes. 4000 passes unchanged and 4001 is cut to 4000 plus the marker. A
  // character that straddles the limit is dropped whole, so 3999 bytes remain.
  EXPECT_EQ(truncate_tool_output(std::string(4000, 'a')), std::string(4000, 'a'));
  EXPECT_EQ(truncate_tool_output(std::string(4001, 'a')), std::string(4000, 'a') + marker);
  EXPECT_EQ(truncate_tool_output(std::string(3999, 'a') + e2), std::string(3999, 'a') + marker);
}

}  // namespace
}  // namespace kelo::handlers
