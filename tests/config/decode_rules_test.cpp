/*
 * Pins down the YAML decoding rules shared by the config decoders. These cover which integer and
 * boolean spellings are accepted, how text fields take scalars, anchors, aliases and merge keys,
 * and the nesting and alias-repetition limits. They also cover multi-document and syntax errors
 * and how error positions are counted. A small one-field record decoder built from the decode
 * combinators isolates integer handling, and a few tests call the combinators directly for
 * closed-set names and untagged unions.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/agent.hpp"
#include "config/project.hpp"
#include "helpers.hpp"

using namespace kelo::config;
using namespace kelo::config::testing;

namespace {

// A one-field record used only to reach a bare u64 decoder through a document.
struct Limits {
  std::uint64_t n = 0;
};

// Built once as function statics: the record description declares n through def, and map_to
// projects the decoded record onto its n value; the nesting test decodes without n, so the field
// may be absent.
const Decoder<std::uint64_t>& timeout_decoder() {
  static const RecordDesc<Limits> desc{"Limits", "struct Limits", {}, {def("n", &Limits::n, u64())}};
  static const Decoder<std::uint64_t> d =
      map_to<Limits, std::uint64_t>(record(desc), [](Limits l) { return l.n; });
  return d;
}

Decoded<std::uint64_t> decode_n(std::string_view text) { return decode_document(text, timeout_decoder()); }

std::string nested(std::size_t levels) {
  // `a:` holds levels-1 nested sequences below the root mapping.
  std::string s = "a: ";
  // For 128 levels this gives 127 opening and 127 closing brackets.
  for (std::size_t i = 1; i < levels; ++i) s += "[";
  for (std::size_t i = 1; i < levels; ++i) s += "]";
  return s + "\n";
}

}  // namespace

// Every value sits under the same key n, so error columns refer to the value after "n: ".
TEST(DecodeRules, IntegerSpellings) {
  struct Row {
    std::string value;
    std::string outcome;
    std::uint64_t n;
  };
  // Signs and 0x, 0o and 0b prefixes are accepted, but a leading zero is not read as octal and
  // falls back to a string. Quoted text is a string unless tagged !!int, and 1e3 is a float shown
  // as 1000.0. An empty value is a unit value placed one column earlier than the others. One past
  // the u64 maximum is an invalid value rather than an invalid type.
  std::vector<Row> rows = {
      {"30", "ok", 30},
      {"+30", "ok", 30},
      {"0x1E", "ok", 30},
      {"0o36", "ok", 30},
      {"0b11110", "ok", 30},
      {"0", "ok", 0},
      {"18446744073709551615", "ok", 18446744073709551615u},
      {"!!int \"12\"", "ok", 12},
      {"\"30\"", "n: invalid type: string \"30\", expected u64 at line 1 column 4", 0},
      {"030", "n: invalid type: string \"030\", expected u64 at line 1 column 4", 0},
      {"-1", "n: invalid type: integer `-1`, expected u64 at line 1 column 4", 0},
      {"1.5", "n: invalid type: floating point `1.5`, expected u64 at line 1 column 4", 0},
      {"1e3", "n: invalid type: floating point `1000.0`, expected u64 at line 1 column 4", 0},
      {"~", "n: invalid type: unit value, expected u64 at line 1 column 4", 0},
      {"", "n: invalid type: unit value, expected u64 at line 1 column 3", 0},
      {"true", "n: invalid type: boolean `true`, expected u64 at line 1 column 4", 0},
      {"[1]", "n: invalid type: sequence, expected u64 at line 1 column 4", 0},
      {"0x-1", "n: invalid type: string \"0x-1\", expected u64 at line 1 column 4", 0},
      {"18446744073709551616",
       "n: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 4", 0},
  };
  for (const auto& row : rows) {
    auto r = decode_n("n: " + row.value + "\n");
    EXPECT_EQ(outcome(r), row.outcome) << row.value;
    // Only successful rows carry a number to compare.
    if (r) {
      EXPECT_EQ(*r, row.n) << row.value;
    }
  }
}

// Only the lower-case, capitalised and upper-case spellings of true and false are booleans; other
// YAML 1.1 words, digits, quoted text and mixed case are all refused.
TEST(DecodeRules, BooleanSpellings) {
  for (const char* t : {"true", "True", "TRUE"}) {
    auto p = decode_project(std::string("name: x\npolicy: {enabled: ") + t + "}\n");
    ASSERT_TRUE(p) << t;
    EXPECT_TRUE(p->policy.enabled);
  }
  for (const char* f : {"false", "False", "FALSE"}) {
    auto p = decode_project(std::string("name: x\npolicy: {enabled: ") + f + "}\n");
    ASSERT_TRUE(p) << f;
    EXPECT_FALSE(p->policy.enabled);
  }
  for (const char* bad : {"yes", "no", "on", "off", "1", "0", "'true'", "tRUE"}) {
    auto p = decode_project(std::string("name: x\npolicy: {enabled: ") + bad + "}\n");
    ASSERT_FALSE(p) << bad;
    EXPECT_NE(p.error().message().find("expected a boolean"), std::string::npos) << bad;
  }
}

TEST(DecodeRules, TextTakesAnyScalarAsWritten) {
  // Numbers, a quoted tilde, a literal block, a !!str tag and list items of any scalar all come
  // through as their written text. The literal block keeps its final newline, and an unquoted ~
  // inside a text list stays the text ~.
  auto a = decode_agent("name: 42\ndescription: \"~\"\nmodel: |\n  line\nsystem_prompt: !!str true\ntools: [read_file, 7, ~]\n");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->name, "42");
  EXPECT_EQ(a->description, "~");
  EXPECT_EQ(a->model, "line\n");
  EXPECT_EQ(a->system_prompt, "true");
  EXPECT_EQ(a->tools, (std::vector<std::string>{"read_file", "7", "~"}));
  // A plain `!!null` tag with a null word is absent; with other text it is an invalid value.
  auto n = decode_agent("name: a\ndescription: !!null null\n");
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_FALSE(n->description);
  EXPECT_EQ(outcome(decode_agent("name: a\ndescription: !!null x\n")),
            "description: invalid value: string \"x\", expected null at line 2 column 14");
}

TEST(DecodeRules, AliasesAnchorsAndMergeKeys) {
  // An anchored scalar is reused as a map value and inside a flow list, and the merge key copies
  // the policy's keys into contracts, which still decodes.
  auto p = decode_project(
      "name: &n demo\nvariables:\n  A: *n\npolicy: &pol {enabled: true, allow: [ls]}\ncontracts:\n"
      "  <<: *pol\n  file_write: {allowed_dirs: [*n]}\n");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->variables.at("A"), "demo");
  EXPECT_TRUE(p->policy.enabled);
  EXPECT_EQ(p->contracts.file_write.allowed_dirs, std::vector<std::string>{"demo"});
  // An anchor under a key the record does not read still leaves the root missing name.
  auto root = decode_agent("x: &a {name: shared}\n");
  EXPECT_EQ(outcome(root), "missing field `name`");
  expect_rows(
      {
          {"name: x\nversion: *nope\n", "version: unknown anchor at line 2 column 10"},
      },
      decode_project);
  // A sequence that contains an alias of itself is stopped by the depth limit instead of expanding
  // for ever.
  auto self = decode_project("name: x\nconnectors: &a [*a]\n");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "recursion limit exceeded");
}

TEST(DecodeRules, RepetitionLimit) {
  // Each level doubles the alias uses; the bound is 100 times the events of the document.
  std::string text = "name: x\nv0: &v0 [a, b]\n";
  // Level i holds 2 to the power i+1 scalars, so v20 alone stands for 2,097,152 of them.
  for (int i = 1; i <= 20; ++i)
    text += "v" + std::to_string(i) + ": &v" + std::to_string(i) + " [*v" + std::to_string(i - 1) + ", *v" +
            std::to_string(i - 1) + "]\n";
  auto p = decode_project(text);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "repetition limit exceeded");
  // A few uses pass.
  EXPECT_TRUE(decode_project("name: x\nv0: &v0 [a, b]\nv1: [*v0, *v0]\nv2: [*v0, *v0]\n"));
}

TEST(DecodeRules, NestingDepth) {
  // Counting the root mapping, 128 nested levels are the deepest accepted; the record never reads
  // the key a, so unread values are still walked and counted.
  EXPECT_EQ(outcome(decode_n(nested(128))), "ok");
  auto deep = decode_n(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  // Raw values count too.
  std::string raw = "name: x\nconnectors: ";
  // Two hundred nested brackets under a key that is decoded as a raw value also hit the depth
  // limit.
  for (int i = 0; i < 200; ++i) raw += "[";
  for (int i = 0; i < 200; ++i) raw += "]";
  auto p = decode_project(raw + "\n");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "recursion limit exceeded");
}

TEST(DecodeRules, DocumentsAndMalformedYaml) {
  // A trailing --- opens a second document even when that document is empty, while a closing ...
  // and a leading --- are accepted. The reader's control-character error gives a byte position
  // rather than a line and column.
  expect_rows(
      {
          {"name: a\n---\nname: b\n", "deserializing from YAML containing more than one document is not supported"},
          {"name: a\n---\n", "deserializing from YAML containing more than one document is not supported"},
          {"name: a\n...\n", "ok"},
          {"---\nname: a\n", "ok"},
          // A decoding error met before the broken part of the text wins.
          {"name: [a, b\n", "name: invalid type: sequence, expected a string at line 1 column 7"},
          {"name: x\nconnectors: [a, b\n",
           "did not find expected ',' or ']' at line 3 column 1, while parsing a flow sequence at line 2 column 13"},
          {"name: a: b\n", "mapping values are not allowed in this context at line 1 column 8"},
          {"name: \x01\n", "control characters are not allowed at position 6"},
          // The first error in document order wins: the decoding error comes before the broken tail.
          {"name: x\npolicy: {enabled: 3}\nbad: [\n", "policy.enabled: invalid type: integer `3`, expected a boolean at line 2 column 19"},
          {"name: x\nbad: [\n", "did not find expected node content at line 3 column 1, while parsing a flow node"},
          // The multiple-document check follows the decoded first document.
          {"policy: 1\n---\n", "policy: invalid type: integer `1`, expected struct PolicyConfig at line 1 column 9"},
      },
      decode_project);
}

// Locations are 0-based: in the first row the 5 is on the third line at index 11.
TEST(DecodeRules, PositionsUnderLineEndingsAndWideCharacters) {
  struct Row {
    std::string text;
    std::size_t line, column;
  };
  // CRLF endings count as one line break, and wide characters on earlier lines do not shift the
  // column. An é on the same line counts as one column, so the 5 sits at column 24 although its
  // byte index is 25.
  std::vector<Row> rows = {
      {"name: x\npolicy:\n  enabled: 5\n", 2, 11},
      {"name: x\r\npolicy:\r\n  enabled: 5\r\n", 2, 11},
      {"name: ééé\npolicy: {enabled: 5}\n", 1, 18},
      {"name: x\npolicy: {é: 1, enabled: 5}\n", 1, 24},
  };
  for (const auto& row : rows) {
    auto p = decode_project(row.text);
    ASSERT_FALSE(p);
    auto loc = p.error().location();
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->line, row.line);
    EXPECT_EQ(loc->column, row.column);
  }
}

TEST(DecodeRules, ClosedSetNames) {
  // One name is quoted alone, two are joined by or, and three or more are listed after "one of".
  EXPECT_EQ(expected_names({"a"}), "`a`");
  EXPECT_EQ(expected_names({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(expected_names({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}).message(), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(DecodeRules, UntaggedUnionTriesEachVariant) {
  using Filter = std::variant<std::string, std::vector<std::string>>;
  // A scalar matches only the text variant and a sequence only the list variant; a mapping matches
  // neither, so the error names the union.
  Decoder<Filter> d = untagged<Filter>(
      "FilterRule",
      {map_to<std::string, Filter>(text(), [](std::string s) { return Filter(std::move(s)); }),
       map_to<std::vector<std::string>, Filter>(list(text()), [](std::vector<std::string> v) { return Filter(v); })});
  auto a = decode_document("x", d);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<std::string>(*a), "x");
  auto b = decode_document("[x, y]", d);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<1>(*b).size(), 2u);
  EXPECT_EQ(outcome(decode_document("{a: 1}", d)), "data did not match any variant of untagged enum FilterRule");
}
