/*
 * Checks the JSON writer byte for byte: how doubles are formatted, how strings are escaped, how
 * whole Value trees print in compact and pretty form, and how a record is written field by field
 * into a caller's string. Each test compares against hand-written text. The long-text test checks
 * the escaper against a byte-at-a-time rule written in the test, on random inputs from a fixed
 * seed.
 */
#include "platform/json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kelo::json {
namespace {

// By the table, magnitudes from 1e-5 through 9999999999999998.0 print as plain decimals that keep
// a digit after the point (1.0, 1000.0). At 9.99e-6 and below, or 1e16 and above, they switch to
// exponent form, with '+' on positive exponents (1e+16) and no sign added on negative ones
// (1.5e-7). Negative zero keeps its sign.
TEST(WriteF64, LayoutAtBoundaries) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {1.5e-7, "1.5e-7"},
      {1234.5, "1234.5"},
      {1000.0, "1000.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345e16, "1.2345e+16"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789012345.67, "123456789012345.67"},
      {1e100, "1e+100"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.d), c.text) << c.text;
}

TEST(WriteEscaped, EscapeSet) {
  struct Case {
    // A std::string, so the case built with an explicit length keeps its embedded NUL.
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\tb\nc\"d\\e", R"("a\tb\nc\"d\\e")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1b\x1f", R"("\u001b\u001f")"},
      {"é/\x7f", "\"é/\x7f\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Longer than one 8-byte block, escapes at block edges and inside runs.
      {"0123456\"89abcdef\\ghijklmnopq\x1f", R"("0123456\"89abcdef\\ghijklmnopq\u001f")"},
      {"\n0123456789abcdefghij\t", R"("\n0123456789abcdefghij\t")"},
      {"abcdefgh\x7f\xc3\xa9ijklmnop", "\"abcdefgh\x7f\xc3\xa9ijklmnop\""},
  };
  for (const auto& c : cases) {
    std::string out;
    // write_string adds the surrounding quotes itself, while write_escaped in the next test
    // appends only the escaped body.
    write_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Long texts against a byte-at-a-time statement of the escape rule: runs and escapes of every
// length around the writer's block and buffer sizes.
TEST(WriteEscaped, LongTextsMatchByteRule) {
  // Applies the same rule as the table above one byte at a time, so any block-wise path in the
  // writer has to agree with it on every byte.
  auto reference = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += "0123456789abcdef"[c >> 4];
            out += "0123456789abcdef"[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out;
  };
  std::mt19937 rng(99);
  for (int n = 0; n < 300; ++n) {
    std::string s;
    std::size_t len = rng() % (n < 250 ? 200 : 20000);
    // Every third case escapes about one byte in one to three, which puts escapes side by side.
    // The rest escape about one byte in up to 3000, which leaves long plain runs. The first 250
    // cases stay under 200 bytes, and the last 50 go up to 20000.
    int escape_every = 1 + static_cast<int>(rng() % (n % 3 == 0 ? 3 : 3000));
    for (std::size_t k = 0; k < len; ++k) {
      // Escape bytes are drawn from quote, backslash, newline, 0x01, 0x1f and tab. The plain pool
      // holds 0x7f and the two bytes of a UTF-8 'é', and these must come out unchanged.
      if (static_cast<int>(rng() % escape_every) == 0)
        s.push_back("\"\\\n\x01\x1f\t"[rng() % 6]);
      else
        s.push_back("abc /\x7f\xc3\xa9~"[rng() % 9]);
    }
    // Starting from non-empty text checks that write_escaped appends and leaves the existing text
    // in place.
    std::string out = "prefix";
    write_escaped(out, s);
    ASSERT_EQ(out, "prefix" + reference(s)) << "case " << n;
    std::string quoted;
    write_string(quoted, s);
    ASSERT_EQ(quoted, "\"" + reference(s) + "\"") << "case " << n;
  }
}

// Keys come out in byte order ("" < "a" < "ab" < "b") whatever order they were inserted in.
// Setting "b" a second time replaces its value instead of adding a second key.
TEST(WriteCompact, Values) {
  Value obj = Value::object();
  obj.set("b", 1);
  // The 64-bit extremes must print exactly, and 2.0 keeps its '.0' so it reads back as a float,
  // not as the integer 2.
  obj.set("a", Value::Array{Value(), true, false, -5, std::numeric_limits<std::uint64_t>::max(),
                            std::numeric_limits<std::int64_t>::min(), 2.0, "s"});
  obj.set("", Value::object());
  obj.set("ab", Value::array());
  obj.set("b", 2u);  // replaces
  EXPECT_EQ(to_compact(obj),
            R"({"":{},"a":[null,true,false,-5,18446744073709551615,-9223372036854775808,2.0,"s"],"ab":[],"b":2})");
  // NaN has no JSON form and is written as null.
  EXPECT_EQ(to_compact(Value(std::nan(""))), "null");
  EXPECT_EQ(to_compact(Value(0)), "0");
}

// Uses two spaces per level, ': ' after each key and one element per line, while empty arrays and
// objects stay on one line as [] and {}.
TEST(WritePretty, Layout) {
  Value v = Value::object();
  v.set("list", Value::Array{1, 1.0, Value::array(), Value::object()});
  v.set("name", "x\ny");
  v["nested"]["k"] = Value();
  EXPECT_EQ(to_pretty(v),
            "{\n  \"list\": [\n    1,\n    1.0,\n    [],\n    {}\n  ],\n  \"name\": \"x\\ny\",\n"
            "  \"nested\": {\n    \"k\": null\n  }\n}");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  EXPECT_EQ(to_pretty(Value(3.5)), "3.5");
}

// Every call appends straight to out. A nested object is therefore begun on the same string right
// after json_write_member_key, and it must be ended before the parent writes its next field. The
// opt_ and value variants write null for nullopt or a null pointer, while an engaged 0 is written
// as 0.
TEST(ObjectWriter, RecordSteps) {
  std::string out;
  auto w = json_begin_object(out);
  json_write_str_field(w, "a", "id");
  json_write_opt_str_field(w, "b", std::nullopt);
  json_write_bool_field(w, "c", true);
  json_write_u64_field(w, "d", 7);
  json_write_opt_u64_field(w, "e", std::nullopt);
  json_write_opt_u64_field(w, "f", 0);
  json_write_i64_field(w, "g", -3);
  json_write_u32_field(w, "h", 4294967295u);
  // Printed as lowercase hex in the 8-4-4-4-12 grouping shown in the expected text.
  std::array<std::uint8_t, 16> id{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  json_write_opt_uuid_field(w, "i", &id);
  json_write_opt_uuid_field(w, "j", nullptr);
  Value null_value;
  json_write_value_field(w, "k", &null_value);
  json_write_value_field(w, "l", nullptr);
  json_write_member_key(w, "m");
  auto inner = json_begin_empty_object(out);
  json_end_object(inner);
  json_write_member_key(w, "n");
  auto tagged = json_begin_object(out);
  // The variant tag goes under the key "type", while the internal tag takes both its key and its
  // value from the caller.
  json_write_variant_tag(tagged, "Step");
  json_write_internal_tag(tagged, "form", "any_of");
  json_end_object(tagged);
  json_end_object(w);
  EXPECT_EQ(out,
            R"({"a":"id","b":null,"c":true,"d":7,"e":null,"f":0,"g":-3,"h":4294967295,)"
            R"("i":"00112233-4455-6677-8899-aabbccddeeff","j":null,"k":null,"l":null,"m":{},)"
            R"("n":{"type":"Step","form":"any_of"}})");
}

}  // namespace
}  // namespace kelo::json
