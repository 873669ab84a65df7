/*
 * Decodes the results of MCP "tools/list" and "tools/call" into McpTool and McpCallResult. Each
 * decoder takes either an object, whose known members are read by name and whose other members are
 * ignored, or an array, whose items fill the fields in order. The first member of the wrong kind
 * stops decoding with a message built by `invalid_type` from `describe`, so one bad tool fails the
 * whole list.
 */
#include "mcp/tool.hpp"

#include <fmt/format.h>

#include "platform/json/write.hpp"
#include "platform/text/quote.hpp"

namespace kelo::mcp {

namespace {

using json::Value;

// The "kind found" part of an invalid-type message.
std::string describe(const Value& v) {
  // Signed and unsigned integers both show as "integer", and strings are quoted; for example
  // invalid_type(true, "a string") gives "invalid type: boolean `true`, expected a string".
  switch (v.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return fmt::format("boolean `{}`", *v.as_bool() ? "true" : "false");
    case Value::Type::U64:
      return fmt::format("integer `{}`", *v.as_u64());
    case Value::Type::I64:
      return fmt::format("integer `{}`", *v.as_i64());
    case Value::Type::F64:
      return fmt::format("floating point `{}`", json::format_f64(*v.as_float()));
    case Value::Type::String:
      return "string " + text::quote(*v.as_string());
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  // A type outside the eight enumerators is described as empty text.
  return {};
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// For a four-item tool array this gives "invalid length 4, expected 3 elements in sequence".
std::string too_long(std::size_t len, std::size_t fields) {
  return fmt::format("invalid length {}, expected {} elements in sequence", len, fields);
}

std::expected<std::string, std::string> read_string(const Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Value& v) {
  // Null means no description; any other non-string is an invalid-type error.
  if (v.is_null()) return std::nullopt;
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<McpTool, std::string> read_tool(const Value& v) {
  McpTool tool;
  // Array form [name, description, inputSchema]: only the name is required, and trailing items may
  // be left off.
  if (const Value::Array* a = v.as_array()) {
    if (a->empty()) return std::unexpected("invalid length 0, expected struct McpTool with 3 elements");
    auto name = read_string((*a)[0]);
    if (!name) return std::unexpected(name.error());
    tool.name = std::move(*name);
    if (a->size() > 1) {
      auto d = read_optional_string((*a)[1]);
      if (!d) return std::unexpected(d.error());
      tool.description = std::move(*d);
    }
    // The schema is kept as sent, with no check of its type.
    if (a->size() > 2) tool.input_schema = (*a)[2];
    // The length is checked only after the first three items decode, so a four-item array with a
    // bad name reports the name.
    if (a->size() > 3) return std::unexpected(too_long(a->size(), 3));
    return tool;
  }
  const Value::Object* o = v.as_object();
  if (o == nullptr) return std::unexpected(invalid_type(v, "struct McpTool"));
  bool have_name = false;
  // Members in key order, as a decoder walking the parsed object meets them.
  for (const auto& [key, member] : *o) {
    if (key == "name") {
      auto name = read_string(member);
      if (!name) return std::unexpected(name.error());
      tool.name = std::move(*name);
      have_name = true;
    } else if (key == "description") {
      auto d = read_optional_string(member);
      if (!d) return std::unexpected(d.error());
      tool.description = std::move(*d);
    } else if (key == "inputSchema") {
      tool.input_schema = member;
    }
  }
  // Presence of the name is checked after the walk, so a bad description is reported before a
  // missing name.
  if (!have_name) return std::unexpected("missing field `name`");
  return tool;
}

std::expected<std::vector<Value>, std::string> read_content(const Value& v) {
  if (const Value::Array* a = v.as_array()) return *a;
  return std::unexpected(invalid_type(v, "a sequence"));
}

std::expected<bool, std::string> read_bool(const Value& v) {
  if (auto b = v.as_bool()) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

}  // namespace

std::expected<std::vector<McpTool>, std::string> decode_tools_list(const Value& result) {
  const Value* tools = result.find("tools");
  if (tools == nullptr) return std::unexpected("response missing `tools` field");
  const Value::Array* list = tools->as_array();
  if (list == nullptr) return std::unexpected(invalid_type(*tools, "a sequence"));
  std::vector<McpTool> out;
  // Tools are appended in list order; the first one that fails discards all of them.
  out.reserve(list->size());
  for (const Value& item : *list) {
    auto tool = read_tool(item);
    if (!tool) return std::unexpected(tool.error());
    out.push_back(std::move(*tool));
  }
  return out;
}

std::expected<McpCallResult, std::string> decode_call_result(const Value& result) {
  McpCallResult out;
  // Array form [content, isError]; an empty array decodes to no content and is_error false.
  if (const Value::Array* a = result.as_array()) {
    if (!a->empty()) {
      auto c = read_content((*a)[0]);
      if (!c) return std::unexpected(c.error());
      out.content = std::move(*c);
    }
    if (a->size() > 1) {
      auto b = read_bool((*a)[1]);
      if (!b) return std::unexpected(b.error());
      out.is_error = *b;
    }
    // The two items are decoded before the length is checked, so their errors come first.
    if (a->size() > 2) return std::unexpected(too_long(a->size(), 2));
    return out;
  }
  const Value::Object* o = result.as_object();
  if (o == nullptr) return std::unexpected(invalid_type(result, "struct McpCallResult"));
  // Members missing from the object keep the defaults: empty content and is_error false.
  for (const auto& [key, member] : *o) {
    if (key == "content") {
      auto c = read_content(member);
      if (!c) return std::unexpected(c.error());
      out.content = std::move(*c);
    } else if (key == "isError") {
      auto b = read_bool(member);
      if (!b) return std::unexpected(b.error());
      out.is_error = *b;
    }
  }
  return out;
}

}  // namespace kelo::mcp
