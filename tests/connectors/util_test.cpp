/*
 * Tests the JSONPath helpers that connectors use on JSON documents: compiling a path under a label
 * for error messages, turning a value into text, comparing two values, and extracting one string
 * by query.
 */
#include "connectors/util.hpp"

#include <gtest/gtest.h>

#include "platform/json/reader.hpp"

namespace kelo::connectors {
namespace {

// Parses a case's JSON. A parse failure is reported and replaced by a default value, so the
// remaining cases still run.
json::Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(JsonPathHelpers, CompileReportsLabelQueryAndParserMessage) {
  // A path without a leading '$' does not compile. The error is InvalidConfig, is prefixed with
  // the label, and quotes the query.
  auto bad = compile_json_path("extract.content", "message.text");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ConnectorError::Kind::InvalidConfig);
  EXPECT_TRUE(bad.error().text().starts_with("invalid configuration: extract.content: invalid JSONPath 'message.text': "))
      << bad.error().text();
  EXPECT_TRUE(compile_json_path("filter", "$.a[?@.b == 1]"));
}

TEST(JsonPathHelpers, ValueToText) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  } cases[] = {
      {"42", "42"}, {"-7", "-7"}, {"1.5", "1.5"}, {"true", "true"}, {"false", "false"},
      {"null", std::nullopt}, {"\"a\\\"b\"", "a\"b"}, {"\"\"", ""},
      {"{ \"a\" : 1 }", "{\"a\":1}"}, {"[1, \"x\", null]", "[1,\"x\",null]"},
  };
  // Scalars print as their JSON text, strings unquoted and unescaped, containers in compact form.
  // Null gives no text at all.
  for (const auto& c : cases) EXPECT_EQ(value_to_text(doc(c.json)), c.text) << c.json;
}

TEST(JsonPathHelpers, ValuesMatchByClass) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"1", "1", true},          {"1", "1.0", false},        {"-1", "-1", true},
      {"5", "\"5\"", false},     {"true", "\"true\"", false}, {"true", "true", true},
      {"null", "null", true},    {"\"x\"", "\"x\"", true},    {"{\"b\":2,\"a\":1}", "{\"a\":1,\"b\":2}", true},
      {"[1,2]", "[2,1]", false}, {"null", "false", false},
  };
  // Numbers of different classes never match (1 vs 1.0), strings never match numbers or booleans,
  // object key order is ignored, and array order counts.
  for (const auto& c : cases) EXPECT_EQ(json_values_match(doc(c.a), doc(c.b)), c.match) << c.a << " vs " << c.b;
}

TEST(JsonPathHelpers, ExtractString) {
  json::Value d = doc(R"({"id": 42, "none": null, "list": ["first", "second"], "obj": {"k": true}})");
  struct Case {
    const char* query;
    std::expected<std::string, std::string> result;
  } cases[] = {
      {"$.id", "42"},
      {"$.missing", std::unexpected("extract.stream_id: no match")},
      {"$.none", std::unexpected("extract.stream_id: value is null")},
      {"$.list[*]", "first"},
      {"$.obj", "{\"k\":true}"},
  };
  for (const auto& c : cases) {
    auto q = compile_json_path("extract.stream_id", c.query);
    ASSERT_TRUE(q);
    // No match and a null value each give an error prefixed with the label. With several matches,
    // the first one is used, and an object comes back as compact JSON.
    EXPECT_EQ(extract_string(*q, d, "extract.stream_id"), c.result) << c.query;
  }
}

}  // namespace
}  // namespace kelo::connectors
