/*
 * Tests decode_tool on YAML tool definitions, above all its `implementation` value. That value is
 * a shell or an http form selected by `kind`, written either as a map or as a sequence whose first
 * element is the kind. tool_file places a snippet inside an otherwise complete tool document, and
 * impl returns just its implementation or the decode error unchanged. Error rows go to the
 * expect_rows helper with the full display text, so wording, line and column are all set by these
 * tests.
 */
#include <gtest/gtest.h>

#include "config/tool.hpp"
#include "helpers.hpp"

using namespace kelo::config;
using namespace kelo::config::testing;

namespace {

std::string tool_file(const std::string& implementation) {
  return "name: t\ndescription: d\nparameters: {type: object}\nimplementation: " + implementation + "\n";
}

Decoded<ImplementationConfig> impl(const std::string& implementation) {
  auto t = decode_tool(tool_file(implementation));
  if (!t) return std::unexpected(t.error());
  return t->implementation;
}

}  // namespace

TEST(ToolConfig, ShellAndHttpForms) {
  auto t = decode_tool(tool_file("{kind: shell, command_template: \"echo hi\"}"));
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->name, "t");
  EXPECT_EQ(t->parameters, kelo::json::Value(kelo::json::Object{{"type", "object"}}));
  // requires_approval and no_resume are false when the document leaves them out.
  EXPECT_FALSE(t->requires_approval);
  EXPECT_FALSE(t->no_resume);
  // The shell form holds the command and an optional timeout; `echo` is the shared expectation for
  // the equivalent spellings below.
  ShellImplementation echo{"echo hi", std::nullopt};
  EXPECT_EQ(std::get<ShellImplementation>(t->implementation), echo);

  struct Row {
    std::string implementation;
    ImplementationConfig expected;
  };
  // Accepted variations: field order does not matter, and the sequence form takes the command and
  // an optional timeout after `shell`. `~` is an absent timeout, and a key the shell form has no
  // use for, such as `url`, is ignored. The integer key 0 is taken as the http form's first field,
  // the method. A repeated header keeps its last value, and a method may be a one-key map with a
  // null value.
  std::vector<Row> rows = {
      {"{command_template: \"echo hi\", kind: shell}", echo},
      {"[shell, \"echo hi\"]", echo},
      {"[shell, \"echo hi\", 5]", ShellImplementation{"echo hi", 5}},
      {"{kind: shell, command_template: x, timeout_secs: ~, url: ignored}", ShellImplementation{"x", std::nullopt}},
      {"{kind: http, url: \"/items\", method: GET}", HttpImplementation{HttpMethod::Get, "/items", {}, std::nullopt}},
      {"{kind: http, 0: POST, url: u, headers: {A: \"1\", A: \"2\"}, body_template: b}",
       HttpImplementation{HttpMethod::Post, "u", {{"A", "2"}}, "b"}},
      {"{kind: http, method: {DELETE: ~}, url: u, headers: {}}",
       HttpImplementation{HttpMethod::Delete, "u", {}, std::nullopt}},
      {"[http, PUT, u, {X: y}]", HttpImplementation{HttpMethod::Put, "u", {{"X", "y"}}, std::nullopt}},
  };
  for (const auto& row : rows) {
    auto r = impl(row.implementation);
    ASSERT_TRUE(r) << row.implementation << ": " << r.error().display();
    EXPECT_EQ(*r, row.expected) << row.implementation;
  }
}

// `kind` and the method names are matched case-sensitively. Sequence lengths are counted without
// the leading kind, so `[shell, "echo hi", 5, 6]` has length 3 against the 2 expected. An empty
// sequence lacks `kind`, and a bare string, an empty value or a YAML-tagged map is not taken as
// the tagged form. No value is coerced, so `"30"` is no timeout and `-1` is no u64. A null or
// empty `headers` is not a map.
TEST(ToolConfig, ImplementationErrors) {
  const std::string at = " at line 4 column 17";
  std::vector<ErrorRow> rows = {
      {"{kind: http, url: \"/items\"}", "implementation: missing field `method`" + at},
      {"{kind: http, url: u, method: get}",
       "implementation: unknown variant `get`, expected one of `GET`, `POST`, `PUT`, `PATCH`, `DELETE`" + at},
      {"{kind: HTTP}", "implementation: unknown variant `HTTP`, expected `http` or `shell`" + at},
      {"{url: x}", "implementation: missing field `kind`" + at},
      {"{kind: shell, kind: shell}", "implementation: duplicate field `kind`" + at},
      {"{kind: [shell]}", "implementation: invalid type: sequence, expected variant identifier" + at},
      {"[shell, \"echo hi\", 5, 6]", "implementation: invalid length 3, expected 2 elements in sequence" + at},
      {"[http, GET]",
       "implementation: invalid length 1, expected struct variant ImplementationConfig::Http with 4 elements" + at},
      {"[http, GET, u, {}, b, c]", "implementation: invalid length 5, expected 4 elements in sequence" + at},
      {"[]", "implementation: missing field `kind`" + at},
      {"shell", "implementation: invalid type: string \"shell\", expected internally tagged enum ImplementationConfig" + at},
      {"", "implementation: invalid type: unit value, expected internally tagged enum ImplementationConfig at line 4 "
           "column 16"},
      {"!shell {command_template: x}",
       "implementation: invalid type: map, expected internally tagged enum ImplementationConfig" + at},
      {"{kind: shell, command_template: x, timeout_secs: \"30\"}",
       "implementation: invalid type: string \"30\", expected u64" + at},
      {"{kind: shell, command_template: x, timeout_secs: -1}",
       "implementation: invalid value: integer `-1`, expected u64" + at},
      {"{kind: shell, command_template: 42}", "implementation: invalid type: integer `42`, expected a string" + at},
      {"{kind: http, method: GET, url: true}", "implementation: invalid type: boolean `true`, expected a string" + at},
      {"{kind: http, method: GET, url: u, headers: {X-Retry: 3}}",
       "implementation: invalid type: integer `3`, expected a string" + at},
      {"{kind: http, method: GET, url: u, headers: ~}", "implementation: invalid type: unit value, expected a map" + at},
      {"{kind: http, method: GET, url: u, headers: }", "implementation: invalid type: unit value, expected a map" + at},
      {"{kind: http, method: {}, url: u}", "implementation: invalid value: map, expected map with a single key" + at},
      {"{kind: http, method: {GET: ~, POST: ~}, url: u}",
       "implementation: invalid value: map, expected map with a single key" + at},
      {"{kind: http, method: 5, url: u}", "implementation: invalid type: integer `5`, expected string or map" + at},
      {"{kind: http, method: GET, url: u, true: x}",
       "implementation: invalid type: boolean `true`, expected field identifier" + at},
      {"{kind: shell, command_template: !t x}",
       "implementation: untagged and internally tagged enums do not support enum input" + at},
      {"[shell, [!t x]]", "implementation: untagged and internally tagged enums do not support enum input" + at},
      {"{kind: shell, command_template: !!str 42}", "ok"},
      {"{kind: shell, command_template: a, command_template: b}",
       "implementation: duplicate field `command_template`" + at},
  };
  // A custom tag such as `!t` on a field value is refused as enum input, while the core `!!str`
  // tag makes 42 a string and that row decodes; a field written twice is refused, whether `kind`
  // or `command_template`.
  expect_rows(rows, [](const std::string& s) { return impl(s); });
}

// `name: 7` is read as the string "7", `parameters: ~` becomes JSON null and `requires_approval:
// ~` reads as false.
TEST(ToolConfig, TopLevelKeys) {
  auto t = decode_tool(
      "name: 7\ndescription: d\nparameters: ~\nrequires_approval: ~\nno_resume: true\n"
      "implementation: {kind: shell, command_template: x}\n");
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->name, "7");
  EXPECT_TRUE(t->parameters.is_null());
  EXPECT_FALSE(t->requires_approval);
  EXPECT_EQ(t->no_resume, true);
  // parameters are turned into JSON values: -3 stays an integer, 1.5 a float, `yes` a string, `~`
  // null and hex `0x10` the integer 16.
  auto j = decode_tool(
      "name: t\ndescription: d\nparameters:\n  type: object\n  properties: {n: {type: integer, minimum: -3, "
      "default: 1.5, x: [yes, ~, 0x10]}}\nimplementation: [shell, x]\n");
  ASSERT_TRUE(j) << j.error().display();
  const kelo::json::Value* n = j->parameters.find("properties")->find("n");
  EXPECT_EQ(*n->find("minimum"), kelo::json::Value(-3));
  EXPECT_EQ(*n->find("default"), kelo::json::Value(1.5));
  EXPECT_EQ(*n->find("x"), kelo::json::Value(kelo::json::Array{"yes", nullptr, 16}));
  // The rows report the first missing field in the order name, description, parameters,
  // implementation, without a position. A non-string key inside parameters is refused with its
  // location, since JSON object keys are strings.
  expect_rows(
      {
          {"name: t\ndescription: d\nimplementation: [shell, x]\n", "missing field `parameters`"},
          {"description: d\n", "missing field `name`"},
          {"name: t\nparameters: {}\n", "missing field `description`"},
          {"name: t\ndescription: d\nparameters: {}\n", "missing field `implementation`"},
          {"- t\n", "invalid type: sequence, expected struct ToolConfig"},
          {"name: t\ndescription: d\nparameters: {[a]: 1}\n",
           "parameters: invalid type: sequence, expected a string key at line 3 column 14"},
      },
      decode_tool);
  // http_method_name gives the upper-case name; http_method_from_name has no value for a method
  // the enum lacks, such as HEAD.
  EXPECT_EQ(http_method_name(HttpMethod::Patch), "PATCH");
  EXPECT_FALSE(http_method_from_name("HEAD"));
}
