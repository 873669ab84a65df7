/*
 * Checks the JSON reader against exact expectations: error messages with their line and column,
 * how numbers fall into unsigned, signed and floating classes, the nesting budget, and whether
 * skip_value, check_value and parse_members agree with full parsing. Further tests drive the typed
 * readers and the pull API (enter, bump, next_key or next_element, leave, end_map) the way a
 * record decoder would. Others read buffered values that keep key order and repeats, and pin the
 * standard error texts. Lines count from 1, and columns count the bytes consumed on the current
 * line, so before anything is read the column is 0.
 */
#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json/write.hpp"

namespace kelo::json {
namespace {

// On success this returns "ok: " plus the compact text, so a case that should fail shows what was
// parsed instead of an unhelpful mismatch.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  if (v) return "ok: " + to_compact(*v);
  return v.error().to_string();
}

TEST(Parse, SyntaxErrorsAndPositions) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":1, 2})", "key must be a string at line 1 column 9"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12x")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xed\xa0\x80\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xe0\x80\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xe1\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xf4\x90\x80\x80\" ", "invalid unicode code point at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-123.5e307", "number out of range at line 1 column 10"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"1x", "trailing characters at line 1 column 2"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"{\"a\":\r\n\t1,\n  \"b\" 2}", "expected `:` at line 3 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << testing::PrintToString(c.text);
}

// Integers that fit stay integers: up to 2^64-1 as unsigned and down to -2^63 as signed. One past
// either end becomes a double, as does every text with a fraction or exponent. Too small a
// magnitude rounds to zero, while too large a magnitude is an error, and a repeated key keeps its
// last value.
TEST(Parse, NumberClassesAndStrings) {
  struct Case {
    std::string text;
    Value value;
  } cases[] = {
      {"0", Value(0)},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-1", Value(-1)},
      {"1.0", Value(1.0)},
      {"1e3", Value(1000.0)},
      {"1E-2", Value(0.01)},
      {"-2.5e+1", Value(-25.0)},
      {"1e-400", Value(0.0)},
      {"5e-324", Value(5e-324)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
      {R"("a\"\\\/\b\f\n\r\t")", Value("a\"\\/\b\f\n\r\t")},
      {R"("\u00e9\u20AC\ud83d\ude00")", Value("\u00e9\u20ac\U0001F600")},
      {R"("\u0000")", Value(std::string("\0", 1))},
      {"\"caf\xc3\xa9 \x7f\"", Value("caf\xc3\xa9 \x7f")},
      {"\"\xe2\x82\xac\xf0\x9f\x98\x80\xee\x80\x80\xed\x9f\xbf\"", Value("\xe2\x82\xac\xf0\x9f\x98\x80\xee\x80\x80\xed\x9f\xbf")},
      {R"( {"b":[true,false,null],"a":{}} )",
       Value(Value::Object{{"a", Value::object()}, {"b", Value::Array{true, false, Value()}}})},
      {R"({"a":1,"a":2})", Value(Value::Object{{"a", 2}})},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // "-0" is read as a double, not an integer, so its sign survives; -1e-400 likewise underflows to
  // a negative zero.
  auto neg_zero = parse("-0");
  ASSERT_TRUE(neg_zero && neg_zero->is_f64());
  EXPECT_TRUE(std::signbit(*neg_zero->as_float()));
  auto tiny = parse("-1e-400");
  ASSERT_TRUE(tiny && tiny->is_f64());
  EXPECT_TRUE(std::signbit(*tiny->as_float()));
}

// Wraps 0 in depth arrays or single-key objects; each object level adds the five bytes `{"k":`.
std::string nested(int depth, bool objects) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "0";
  for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(Parse, NestingBudget) {
  EXPECT_TRUE(parse(nested(127, false)));
  EXPECT_TRUE(parse(nested(127, true)));
  // 127 levels parse, and the 128th opening bracket fails at its own byte: column 128 for arrays,
  // and 127*5+1 = 636 for objects.
  EXPECT_EQ(parse_error(nested(128, false)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(nested(128, true)), "recursion limit exceeded at line 1 column 636");
  // Skipping spends nothing and does not recurse.
  std::string deep = nested(100000, false);
  Reader r(deep);
  ASSERT_TRUE(r.skip_value());
  EXPECT_TRUE(r.end());
  EXPECT_EQ(r.remaining_depth(), Reader::kDefaultDepth);
}

// Skipping checks structure but words some errors its own way: "[1,]" gives expected value rather
// than trailing comma, "-" gives invalid number rather than EOF, and a brace after a comma in an
// object asks for a string key.
TEST(Skip, AcceptsAnyWellFormedValueAndReportsMalformed) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: skipped, reader at the end
  } cases[] = {
      {R"({"a":[{"b":[1,-2.5e3,"x\u0041",null]},{}],"c":{"d":[[]]}})", nullptr},
      {"  \"\\ud800\"", nullptr},  // skipping does not judge surrogates
      {"1e999", nullptr},          // nor number ranges
      {"[1,]", "expected value at line 1 column 4"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      {"[{\"a\":tru}]", "expected ident at line 1 column 10"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b"})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[[1]", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto s = r.skip_value();
    if (!c.error) {
      EXPECT_TRUE(s) << c.text << ": " << s.error().to_string();
      // Success also requires the reader to stand at the end of the text.
      EXPECT_TRUE(r.at_end()) << c.text;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().to_string(), c.error) << c.text;
    }
  }
}

// parse_members reads the whole text as parse does: it fails on the same texts with the same errors
// (also inside members it does not build), and what it finds is what parse's object holds.
TEST(ParseMembers, AgreesWithParse) {
  // 128 array levels inside rows exceed the budget even though rows is never built, so
  // parse_members must still fail as parse does.
  const std::string deep = nested(128, false);
  const std::string texts[] = {
      R"({"command":"echo x","rows":[1,2,{"a":[3]}],"timeout_secs":5})",
      R"({"rows":["a","b"],"command":"first","command":"last"})",  // the last of a repeated key
      R"({"comm\u0061nd":"escaped key"})",
      R"({"command":"\"quoted\" \u00e9","other":{}})",
      R"(  {"timeout_secs": 18446744073709551615} )",
      R"({"command":null,"timeout_secs":-1.5})",
      R"({})",
      R"([{"command":"in an array"}])",  // no object: nothing found
      R"("command")",
      "{\"command\":\"x\",\"rows\":" + deep + "}",  // too deep where nothing is built
      "{\"rows\":[\"\xff\"],\"command\":\"x\"}",  // not UTF-8 where nothing is built
      R"({"rows":[1e999],"command":"x"})",  // out of range where nothing is built
      R"({"rows":["\ud800"],"command":"x"})",
      R"({"command":"x","rows":[1,]})",
      R"({"command":"x"} trailing)",
      R"({"command":"x",})",
      R"({"command" "x"})",
      R"({"command":"x")",
      "",
      "  ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    auto whole = parse(text);
    // Three names are requested; values holds one optional per name in that order, and object
    // tells whether the top level was an object.
    auto picked = parse_members(text, {"command", "timeout_secs", "absent"});
    // The message shows the error of whichever side failed.
    ASSERT_EQ(whole.has_value(), picked.has_value()) << (whole ? picked.error().to_string() : whole.error().to_string());
    if (!whole) {
      EXPECT_EQ(picked.error().to_string(), whole.error().to_string());
      continue;
    }
    ASSERT_EQ(picked->values.size(), 3u);
    EXPECT_EQ(picked->object, whole->is_object());
    const char* names[] = {"command", "timeout_secs", "absent"};
    for (std::size_t i = 0; i < 3; ++i) {
      // find yields the last of repeated keys, so the second text expects "last" for command.
      const Value* expected = whole->is_object() ? whole->find(names[i]) : nullptr;
      ASSERT_EQ(picked->values[i].has_value(), expected != nullptr) << names[i];
      if (expected) {
        EXPECT_EQ(to_compact(*picked->values[i]), to_compact(*expected)) << names[i];
      }
    }
  }
}

// check_value reads as read_value does, building nothing: the same verdicts, the same end point.
TEST(CheckValue, AgreesWithReadValue) {
  // The first text has a tail after its value, so comparing offsets checks where each reader
  // stops, not only the verdict.
  const std::string texts[] = {
      R"({"a":[{"b":[1,-2.5e3,"x\u0041",null]},{}],"c":{"d":[[]]}} tail)",
      R"(["\ud83d\ude00", true, false, -0, 1e-400])",
      "\"\\ud800\"", "1e999", "[1,]", nested(127, true), nested(128, true), "\"\xc3\"", "{\"a\" 1}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    Reader a(text), b(text);
    auto built = a.read_value();
    auto checked = b.check_value();
    ASSERT_EQ(built.has_value(), checked.has_value());
    if (!built) {
      EXPECT_EQ(checked.error().to_string(), built.error().to_string());
    }
    EXPECT_EQ(b.offset(), a.offset());
    // Remaining depth is compared too, including after failures such as the 128-level object.
    EXPECT_EQ(b.remaining_depth(), a.remaining_depth());
  }
}

// Typed readers: wrong kinds are read whole and described.
TEST(TypedReaders, InvalidTypeAndValue) {
  // Scalars of the wrong kind are consumed to their last byte and the error points there: "  true"
  // gives column 6. For `[` and `{` the column is where the reader stood before the bracket, so
  // "{}" gives column 0. 2^64 and -0 count as floating point, as in parse, and "01" fails as
  // syntax before any type check.
  enum What { Str, Bool, U64, U32, I64, Usize };
  struct Case {
    What what;
    std::string text;
    const char* error;
  } cases[] = {
      {Str, "null", "invalid type: null, expected a string at line 1 column 4"},
      {Str, "  true", "invalid type: boolean `true`, expected a string at line 1 column 6"},
      {Str, "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {Str, "-5", "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {Str, "1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
      {Str, "1e16", "invalid type: floating point `1e+16`, expected a string at line 1 column 4"},
      {Str, "x [1]", "invalid type: sequence, expected a string at line 1 column 2"},
      {Str, "{}", "invalid type: map, expected a string at line 1 column 0"},
      {Str, "", "EOF while parsing a value at line 1 column 0"},
      {Str, "nul", "EOF while parsing a value at line 1 column 3"},
      {Str, "?", "expected value at line 1 column 1"},
      {Bool, "\"a\\\"\\n\\u001b\"", "invalid type: string \"a\\\"\\n\\u{1b}\", expected a boolean at line 1 column 13"},
      {Bool, "0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {U64, "\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {U64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {Usize, "1.0", "invalid type: floating point `1.0`, expected usize at line 1 column 3"},
      {Usize, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 20"},
      {Usize, "-0", "invalid type: floating point `-0.0`, expected usize at line 1 column 2"},
      {U32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {U32, "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {U32, "01", "invalid number at line 1 column 2"},
      {I64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {I64, "2.0", "invalid type: floating point `2.0`, expected i64 at line 1 column 3"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    if (c.text.starts_with("x")) r.bump();  // stands after a consumed byte, as after a colon
    std::optional<Error> err;
    switch (c.what) {
      case Str: if (auto v = r.read_str(); !v) err = v.error(); break;
      case Bool: if (auto v = r.read_bool(); !v) err = v.error(); break;
      case U64: if (auto v = r.read_u64(); !v) err = v.error(); break;
      // read_u64 takes the type name used in its message; the plain call reports u64.
      case Usize: if (auto v = r.read_u64("usize"); !v) err = v.error(); break;
      case U32: if (auto v = r.read_u32(); !v) err = v.error(); break;
      case I64: if (auto v = r.read_i64(); !v) err = v.error(); break;
    }
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->to_string(), c.error) << c.text;
  }
}

TEST(TypedReaders, Accepted) {
  // The readers take values one after another from one text, skipping whitespace before each;
  // read_f64 also accepts the integer 2.
  Reader r(R"( "a\u005fb" true 4294967295 18446744073709551615 -9223372036854775808 2 null 7)");
  EXPECT_EQ(r.read_str().value(), "a_b");
  EXPECT_EQ(r.read_bool().value(), true);
  EXPECT_EQ(r.read_u32().value(), 4294967295u);
  EXPECT_EQ(r.read_u64().value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.read_i64().value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.read_f64().value(), 2.0);
  // read_null_if_present consumes a null and reports true; at 7 it reports false and leaves the
  // number for read_u64.
  EXPECT_EQ(r.read_null_if_present().value(), true);
  EXPECT_EQ(r.read_null_if_present().value(), false);
  EXPECT_EQ(r.read_u64().value(), 7u);
  EXPECT_TRUE(r.end());
  Reader bad("nulL");
  // A word that starts like null but is not exactly null fails at the byte that broke it, column
  // 4.
  EXPECT_EQ(bad.read_null_if_present().error().to_string(), "expected ident at line 1 column 4");
  // A string without escapes is a view into the text.
  std::string text = R"("plain")";
  Reader v(text);
  auto s = v.read_str().value();
  // Equal pointers show no copy was made: the view starts one byte past the opening quote.
  EXPECT_EQ(s.data(), text.data() + 1);
}

// Escaped strings are decoded into a buffer sized from the string's raw length, found by looking
// for its closing quote past backslash runs: a quote after an even run ends the string, one after an
// odd run is part of it. Each owned string read keeps its own text when the next one is decoded.
TEST(TypedReaders, EscapedStringsOwnedAndSized) {
  std::string long_text;
  std::string long_json = "\"";
  // Each iteration adds escapes of every kind, so the long case holds thousands of backslash runs,
  // while long_text holds the decoded bytes.
  for (int i = 0; i < 3000; ++i) {
    long_text += "line " + std::to_string(i) + "\t\"q\"\\\n";
    long_json += "line " + std::to_string(i) + "\\t\\\"q\\\"\\\\\\n";
  }
  long_json += "\"";
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {R"("a\\")", "a\\"},                  // even run: the quote ends the string
      {R"("a\\\"b")", "a\\\"b"},              // odd run: the first quote is inside
      {R"("\\\\\"x\\")", "\\\\\"x\\"},
      {R"("\u00e9\ud83d\ude00\u0000")", std::string("\u00e9\U0001F600") + std::string(1, '\0')},
      {long_json, long_text},
  };
  for (const auto& c : cases) {
    // Each case twice in one text, then once more as an object key and as array elements.
    const std::string doc = "[" + c.json + "," + c.json + ",{" + c.json + ":" + c.json + "}]";
    Reader r(doc);
    bool first = true;
    // enter spends one depth level and bump consumes the `[`; next_element then moves past commas
    // and reports whether another element follows.
    ASSERT_TRUE(r.enter());
    r.bump();
    ASSERT_TRUE(r.next_element(first).value());
    auto one = r.read_string();
    ASSERT_TRUE(one) << c.json << ": " << one.error().to_string();
    ASSERT_TRUE(r.next_element(first).value());
    auto two = r.read_string();
    ASSERT_TRUE(two);
    // Both results are compared only after the second read, so the first owned string must not
    // have been overwritten by the next decode.
    EXPECT_EQ(*one, c.text);
    EXPECT_EQ(*two, c.text);
    // Sized once from the raw text (a reservation out of the inline buffer takes at least 30 bytes),
    // not grown by doubling past it.
    EXPECT_LE(one->capacity(), std::max<std::size_t>(c.json.size(), 30)) << c.json.substr(0, 40);
    ASSERT_TRUE(r.next_element(first).value());
    // The third element is read whole, which decodes the same text both as a key and as a value.
    auto obj = r.read_value();
    ASSERT_TRUE(obj) << obj.error().to_string();
    EXPECT_EQ(*obj, Value(Value::Object{{c.text, Value(c.text)}}));
    auto whole = parse(doc);
    ASSERT_TRUE(whole);
    EXPECT_EQ(to_compact(*whole), to_compact(Value(Value::Array{c.text, c.text, Value::Object{{c.text, Value(c.text)}}})));
    Reader b(doc);
    // The buffered reader must yield the same decoded text in all three places.
    auto buffered = b.read_buffered_value();
    ASSERT_TRUE(buffered);
    const auto& seq = *buffered->as_seq();
    ASSERT_EQ(seq.size(), 3u);
    EXPECT_EQ(seq[0].as_text()->view(), c.text);
    EXPECT_EQ(seq[1].as_text()->view(), c.text);
    EXPECT_EQ(seq[2].as_map()->at(0).first.view(), c.text);
  }
  // An escaped string that never closes still fails where it did.
  EXPECT_EQ(parse_error(R"("ab\n\\\"cd)"), "EOF while parsing a string at line 1 column 11");
  // Here the run is two, which is even, so the quote at column 7 ends the string and the `x` at
  // column 8 stands where a comma was expected.
  EXPECT_EQ(parse_error(R"(["\n\\"x])"), "expected `,` or `]` at line 1 column 8");
}

// A record reader written on the pull API the way event readers use it: a field seen twice fails
// at the repeated key, a missing one at the closing brace, a value of the wrong kind at its last byte.
Result<std::pair<std::string, std::uint64_t>> read_record(Reader& r) {
  // peek_ws looks past whitespace without consuming the value; a negative result means the text
  // ended.
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (c != '{') {
    // The sequence is entered and left only to find where its error is placed, and the error names
    // a sequence whatever the sequence holds.
    if (c == '[') {
      if (auto e = r.enter(); !e) return std::unexpected(e.error());
      r.bump();
      r.leave();
      (void)r.end_seq();  // only to place the error
      return std::unexpected(r.place(Error::invalid_type(found_sequence(), "struct Rec")));
    }
    // Any other kind is consumed to its last byte and described there, as `5` at column 1.
    return std::unexpected(r.invalid_type_here("struct Rec"));
  }
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.bump();
  // The body runs in a lambda so that leave and end_map below run on every path, keeping the depth
  // budget balanced before any error is placed.
  auto body = [&]() -> Result<std::pair<std::string, std::uint64_t>> {
    bool first = true;
    std::optional<std::string> name;
    std::optional<std::uint64_t> count;
    for (;;) {
      auto more = r.next_key(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto key = r.read_key();
      if (!key) return std::unexpected(key.error());
      // Known keys map to 0 or 1 and any other key to -1, whose value is skipped without being
      // built.
      int field = *key == "name" ? 0 : *key == "count" ? 1 : -1;
      // Repeats are caught before the colon, so the error sits at the end of the second key:
      // column 18 in `{"name":"a","name"`.
      if (field == 0 && name) return std::unexpected(Error::duplicate_field("name"));
      if (field == 1 && count) return std::unexpected(Error::duplicate_field("count"));
      if (auto e = r.parse_colon(); !e) return std::unexpected(e.error());
      if (field == 0) {
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        name = std::move(*v);
      } else if (field == 1) {
        auto v = r.read_u64();
        if (!v) return std::unexpected(v.error());
        count = *v;
      } else if (auto s = r.skip_value(); !s) {
        return std::unexpected(s.error());
      }
    }
    // Missing fields are known only once the loop ends at the closing brace, which is where place
    // later positions the error.
    if (!name) return std::unexpected(Error::missing_field("name"));
    if (!count) return std::unexpected(Error::missing_field("count"));
    return std::pair{std::move(*name), *count};
  };
  auto result = body();
  r.leave();
  auto closed = r.end_map();
  // Errors that already carry a position keep it, so a null name is reported at its own column 12
  // and not at the brace; position-less ones such as missing_field take the reader's position
  // after end_map.
  if (!result) return std::unexpected(r.place(result.error()));
  // A record that read well but does not close properly fails with end_map's error.
  if (!closed) return std::unexpected(closed.error());
  return result;
}

TEST(PullApi, RecordReaderPositions) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"name":"a","count":1})", nullptr},
      {R"({"x":{"deep":[1,{"y":2}]},"count":1,"name":"a"})", nullptr},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {"{\"count\":1 \n }", "missing field `name` at line 2 column 2"},
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name")", "duplicate field `name` at line 1 column 18"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":[1]})", "invalid type: sequence, expected u64 at line 1 column 20"},
      {R"({"name":"a","x":[1,]})", "expected value at line 1 column 20"},
      {"[]", "invalid type: sequence, expected struct Rec at line 1 column 2"},
      {"[1,2]", "invalid type: sequence, expected struct Rec at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto rec = read_record(r);
    if (!c.error) {
      ASSERT_TRUE(rec) << c.text << ": " << rec.error().to_string();
      EXPECT_EQ(rec->first, "a");
      EXPECT_EQ(rec->second, 1u);
      EXPECT_TRUE(r.end());
    } else {
      ASSERT_FALSE(rec) << c.text;
      EXPECT_EQ(rec.error().to_string(), c.error) << c.text;
    }
  }
}

// Unlike parse, the buffered value keeps keys in text order with their repeats, and a key stays a
// view into the text unless it had escapes.
TEST(Buffered, KeepsOrderRepeatsAndNumberClasses) {
  std::string text = R"({"a":1,"a":-2,"\u0062":[1.5,"x",null,true,{}]})";
  Reader r(text);
  auto v = r.read_buffered_value();
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_TRUE(r.end());
  const auto* map = v->as_map();
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->size(), 3u);
  EXPECT_EQ((*map)[0].first.view(), "a");
  EXPECT_FALSE((*map)[0].first.is_owned());
  EXPECT_EQ(*(*map)[0].second.as_u64(), 1u);
  EXPECT_EQ(*(*map)[1].second.as_i64(), -2);
  EXPECT_EQ((*map)[2].first.view(), "b");
  EXPECT_TRUE((*map)[2].first.is_owned());
  const auto* seq = (*map)[2].second.as_seq();
  ASSERT_NE(seq, nullptr);
  std::vector<std::string> described;
  for (const auto& e : *seq) described.push_back(e.describe());
  EXPECT_EQ(described, (std::vector<std::string>{"floating point `1.5`", "string \"x\"", "null", "boolean `true`", "map"}));
  EXPECT_EQ(v->describe(), "map");
  // Converting to Value collapses the repeated key to its last value, -2.
  EXPECT_EQ(to_compact(v->to_value()), R"({"a":-2,"b":[1.5,"x",null,true,{}]})");

  struct Case {
    std::string text;
    const char* error;
  } errors[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {nested(128, false), "recursion limit exceeded at line 1 column 128"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"}", "expected value at line 1 column 1"},
  };
  // Buffered reading reports errors in parse's words, such as trailing comma, rather than skip's
  // wording.
  for (const auto& c : errors) {
    Reader e(c.text);
    auto b = e.read_buffered_value();
    ASSERT_FALSE(b) << c.text;
    EXPECT_EQ(b.error().to_string(), c.error);
  }
}

TEST(Buffered, ReadStrings) {
  auto read = [](std::string_view text) {
    Reader r(text);
    // Turns a buffered sequence of strings into a vector; as the expectations show, its errors
    // carry no position.
    return read_buffered_strings(r.read_buffered_value().value());
  };
  EXPECT_EQ(read("[]").value(), std::vector<std::string>{});
  EXPECT_EQ(read(R"(["a","\n"])").value(), (std::vector<std::string>{"a", "\n"}));
  EXPECT_EQ(read(R"(["a",1])").error().to_string(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read(R"({"a":"b"})").error().to_string(), "invalid type: map, expected a sequence");
}

TEST(Errors, StandardTexts) {
  std::string_view one[] = {"step"};
  std::string_view two[] = {"step", "any_of"};
  std::string_view three[] = {"a", "b", "c"};
  // The expected list is one name alone, two joined by "or", three or more after "one of", and
  // none as a fixed phrase.
  EXPECT_EQ(Error::unknown_variant("Step", two).message(), "unknown variant `Step`, expected `step` or `any_of`");
  EXPECT_EQ(Error::unknown_variant("x", one).message(), "unknown variant `x`, expected `step`");
  EXPECT_EQ(Error::unknown_variant("x", three).message(), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(Error::unknown_variant("x", std::span<const std::string_view>()).message(),
            "unknown variant `x`, expected there are no variants");
  EXPECT_EQ(Error::invalid_length(1, "struct TokenUsage with 4 elements").message(),
            "invalid length 1, expected struct TokenUsage with 4 elements");
  EXPECT_EQ(Error::missing_field("a").to_string(), "missing field `a`");
  // place attaches a line and a column to an error that had none.
  EXPECT_EQ(Error::duplicate_field("a").place(Position{2, 3}).to_string(), "duplicate field `a` at line 2 column 3");
  EXPECT_EQ(Error::invalid_value(found_signed(-1), "usize").message(), "invalid value: integer `-1`, expected usize");
  // A whole float keeps its ".0", and a small one uses a short exponent with no padding.
  EXPECT_EQ(found_float(0.0), "floating point `0.0`");
  EXPECT_EQ(found_float(1.5e-7), "floating point `1.5e-7`");
  EXPECT_EQ(found_string("e\u0301\t"), "string \"e\\u{301}\\t\"");
}

}  // namespace
}  // namespace kelo::json
