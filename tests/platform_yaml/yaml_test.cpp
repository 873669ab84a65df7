/*
 * Tests the YAML layer in four parts: a Parser that yields one Document at a time as a flat event
 * list with marks, styles, tags, anchors and links; core-schema typing of plain scalars; a Value
 * tree that compares by typed content and converts back to events or text; and a nesting bound
 * that stops parsing. Links are indices into the same event list. A start event links to its
 * matching end, an end links back to its start, and an alias links to its anchored node.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/yaml/event.hpp"
#include "platform/yaml/scalar.hpp"
#include "platform/yaml/value.hpp"

using namespace kelo::yaml;

namespace {

// Falls back to a default Document when next_document yields nothing, as for empty or comment-only
// input, so a test can index events without checking.
Document first(std::string_view text) {
  Parser p(text);
  auto d = p.next_document();
  return d ? std::move(*d) : Document{};
}

}  // namespace

TEST(YamlEvents, NodesMarksStylesTagsAndLinks) {
  // The 13 events run: 0 mapping start, 1 a, 2 'q', 3 b, 4 flow sequence start, 5 scalar 1, 6
  // alias, 7 sequence end, 8 c, 9 tagged empty scalar, 10 "d", 11 literal block, 12 mapping end.
  Document d = first("a: &x 'q'\nb: [1, *x]\nc: !loc\n\"d\": |\n  t\n");
  ASSERT_FALSE(d.error);
  const auto& e = d.events;
  ASSERT_EQ(e.size(), 13u);
  EXPECT_EQ(e[0].type, EventType::MappingStart);
  // A start's link is its matching end index, so a reader can skip a whole node in one step.
  EXPECT_EQ(e[0].link, 12u);
  EXPECT_EQ(e[2].style, ScalarStyle::SingleQuoted);
  EXPECT_EQ(e[2].anchor, "x");
  EXPECT_EQ(e[4].type, EventType::SequenceStart);
  EXPECT_TRUE(e[4].flow);
  EXPECT_EQ(e[4].link, 7u);
  EXPECT_EQ(e[6].type, EventType::Alias);
  EXPECT_EQ(e[6].link, 2u);  // the anchored scalar
  EXPECT_EQ(e[9].tag, "!loc");
  // A tag with no content still yields a scalar event, with empty text.
  EXPECT_EQ(e[9].value, "");
  EXPECT_EQ(e[10].style, ScalarStyle::DoubleQuoted);
  EXPECT_EQ(e[11].style, ScalarStyle::Literal);
  // The literal block keeps its final line feed.
  EXPECT_EQ(e[11].value, "t\n");
  EXPECT_EQ(e[1].start, (Mark{0, 0, 0}));
  EXPECT_EQ(e[5].start.line, 1u);
  EXPECT_EQ(e[5].start.column, 4u);
}

TEST(YamlEvents, MarksCountCharactersAndNulIsKept) {
  Document d = first("éé: \"a\\0b\"\n");
  ASSERT_EQ(d.events.size(), 4u);
  EXPECT_EQ(d.events[2].start.column, 4u);  // characters, not the 6 bytes before it
  // The \0 escape decodes to a real NUL byte inside the value, so the expected string is built
  // with an explicit length of 3.
  EXPECT_EQ(d.events[2].value, std::string("a\0b", 3));
}

TEST(YamlEvents, UnknownAnchorHasNoLinkAndSelfAliasPointsAtItsNode) {
  // Events: 0 map start, 1 a, 2 *nope, 3 b, 4 &s sequence start, 5 *s, 6 sequence end, 7 map end.
  // An undeclared anchor gives npos instead of an error, and an alias inside its own anchored node
  // links to that node's start.
  Document d = first("a: *nope\nb: &s [*s]\n");
  EXPECT_EQ(d.events[2].link, npos);
  EXPECT_EQ(d.events[5].link, 4u);
}

TEST(YamlEvents, DocumentsAndErrors) {
  struct Row {
    std::string text;
    std::size_t documents;  // documents returned
    bool error;
    std::string display;
  };
  // A trailing "---" opens a second, empty document, while "..." only ends the first. Failed
  // documents are still returned with error set. Their display positions are one-based lines and
  // columns, but a bad control character is reported by its zero-based byte position.
  std::vector<Row> rows = {
      {"", 0, false, ""},
      {"# only a comment\n", 0, false, ""},
      {"a: 1\n", 1, false, ""},
      {"a: 1\n---\n", 2, false, ""},
      {"a: 1\n...\n", 1, false, ""},
      {"a: [1, 2\n", 1, true,
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 4"},
      {"a: b: c\n", 1, true, "mapping values are not allowed in this context at line 1 column 5"},
      {"a: \x01\n", 1, true, "control characters are not allowed at position 3"},
  };
  for (const auto& row : rows) {
    Parser p(row.text);
    std::size_t n = 0;
    bool err = false;
    std::string display;
    // The guard caps the loop at 10, so a parser that never stops yielding documents fails the
    // count instead of hanging the test.
    for (int guard = 0; guard < 10; ++guard) {
      auto d = p.next_document();
      if (!d) break;
      ++n;
      if (d->error) {
        err = true;
        display = d->error->display();
      }
    }
    EXPECT_EQ(n, row.documents) << row.text;
    EXPECT_EQ(err, row.error) << row.text;
    EXPECT_EQ(display, row.display) << row.text;
  }
}

TEST(YamlScalars, CoreSchemaTyping) {
  struct Row {
    std::string text;
    CoreType type;
  };
  // Only all-lower, capitalised or all-upper spellings count, so "nULL" is a string. yes/on/off
  // stay strings. "0" is an int but "007" is not. A sign after a base prefix, a bare exponent and
  // underscores all make strings.
  std::vector<Row> rows = {
      {"", CoreType::Null},       {"~", CoreType::Null},       {"null", CoreType::Null},
      {"NULL", CoreType::Null},   {"nULL", CoreType::String},  {"true", CoreType::Bool},
      {"False", CoreType::Bool},  {"yes", CoreType::String},   {"on", CoreType::String},
      {"off", CoreType::String},  {"12", CoreType::Int},       {"+12", CoreType::Int},
      {"-12", CoreType::Int},     {"0x1F", CoreType::Int},     {"0o17", CoreType::Int},
      {"0b101", CoreType::Int},   {"0x-1", CoreType::String},  {"007", CoreType::String},
      {"0", CoreType::Int},       {"1.5", CoreType::Float},    {"-.5", CoreType::Float},
      {"1e3", CoreType::Float},   {".inf", CoreType::Float},   {"-.Inf", CoreType::Float},
      {".NaN", CoreType::Float},  {"1e", CoreType::String},    {"abc", CoreType::String},
      {"1_000", CoreType::String},
  };
  for (const auto& r : rows) EXPECT_EQ(type_plain(r.text).type, r.type) << r.text;
  // The magnitude is the absolute value as an unsigned 64-bit number: 0x1F is 31 and 0b101 is 5.
  EXPECT_EQ(type_plain("0x1F").integer.magnitude, 31u);
  EXPECT_EQ(type_plain("0b101").integer.magnitude, 5u);
  // 2^64 overflows and 2^64−1 fits, while on the negative side −2^63−1 overflows.
  EXPECT_TRUE(type_plain("18446744073709551616").integer.overflow);
  EXPECT_FALSE(type_plain("18446744073709551615").integer.overflow);
  EXPECT_TRUE(type_plain("-9223372036854775809").integer.overflow);
  // A whole-valued float keeps ".0", so 1000.0 prints "1000.0" and reads back as a float rather
  // than an int.
  EXPECT_EQ(float_text(1000.0), "1000.0");
  EXPECT_EQ(float_text(1.5), "1.5");
}

TEST(YamlValue, TypedEqualityAndDocumentRoundTrip) {
  Document d = first("- 1\n- 0x1\n- '1'\n- !t {a: [x, ~]}\n");
  ASSERT_FALSE(d.error);
  auto scalar = [&](std::size_t i) { return Value::scalar(d.events[i]); };
  // Plain 1 and 0x1 both type to the integer 1 and compare equal, while quoted '1' stays a string.
  EXPECT_EQ(scalar(1), scalar(2));     // 1 == 0x1
  EXPECT_FALSE(scalar(1) == scalar(3));  // 1 != "1"
  Value m = Value::tagged("!t", Value::mapping({{Value::string("a"),
                                                 Value::sequence({Value::string("x"), Value::null()})}}));
  Document back = m.to_document();
  // The 7 events are: 0 tagged map start, 1 a, 2 sequence start, 3 x, 4 null, 5 sequence end, 6
  // map end. Ends link back to their starts.
  ASSERT_EQ(back.events.size(), 7u);
  EXPECT_EQ(back.events[0].tag, "!t");
  EXPECT_EQ(back.events[0].link, 6u);
  EXPECT_EQ(back.events[2].link, 5u);
  EXPECT_EQ(back.events[5].link, 2u);
  EXPECT_EQ(emit(m), "!t {a: [x, ~]}");
  // Text that would read back as a bool is quoted so it keeps its string type.
  EXPECT_EQ(emit(Value::string("true")), "'true'");
}

TEST(YamlEvents, DepthBoundStopsReadingDeepDocuments) {
  std::string deep = "a: " + std::string(50000, '[') + std::string(50000, ']') + "\n";
  // The second argument is the nesting bound.
  Parser p(deep, 4);
  auto d = p.next_document();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->error);
  EXPECT_EQ(d->error->display(), "recursion limit exceeded at line 1 column 7");
  EXPECT_EQ(d->events.size(), 6u);  // map, key, then four sequence starts: the fifth level ends it
  // After a depth error the parser yields no further documents.
  EXPECT_FALSE(p.next_document());
  Parser shallow("a: [[1]]\n", 4);
  auto s = shallow.next_document();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->error);
}
