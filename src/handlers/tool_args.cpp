/*
 * Turns a tool call's JSON argument text into a map from names to text, splices those texts into
 * `${args.NAME}` templates, caps long tool output, and builds the JSON result recorded when a
 * no_resume tool is skipped.
 */
#include "handlers/tool_args.hpp"

#include <fmt/format.h>

#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::handlers {

ArgumentMap parse_tool_arguments(std::string_view arguments) {
  ArgumentMap out;
  auto parsed = json::parse(arguments);
  if (!parsed) return out;
  const json::Object* obj = parsed->as_object();
  if (!obj) return out;
  for (const auto& [name, value] : *obj) {
    if (const std::string* s = value.as_string()) {
      out.emplace(name, *s);
    } else {
      // Non-string values (numbers, booleans, null, arrays, objects) are kept as their compact
      // JSON text, so a boolean true is stored as "true".
      out.emplace(name, json::to_compact(value));
    }
  }
  return out;
}

std::string substitute_args(std::string_view tpl, const ArgumentMap& args) {
  std::string s(tpl);
  // Names go in map order and each pass searches the previous pass's result: with a="${args.b}"
  // and b="y", "${args.a}" becomes "${args.b}" and then "y", but a value holding a name that sorts
  // earlier stays unresolved.
  for (const auto& [name, value] : args) {
    const std::string pattern = "${args." + name + "}";
    std::string out;
    std::size_t from = 0;
    std::size_t pos = s.find(pattern);
    // A name not found in the text leaves s as it is, without rebuilding it.
    if (pos == std::string::npos) continue;
    while (pos != std::string::npos) {
      out.append(s, from, pos - from);
      out += value;
      from = pos + pattern.size();
      pos = s.find(pattern, from);
    }
    out.append(s, from);
    s = std::move(out);
  }
  return s;
}

std::string truncate_tool_output(std::string_view text) {
  // Text of exactly kToolOutputCap bytes passes unchanged; one byte more is cut and marked.
  if (text.size() <= kToolOutputCap) return std::string(text);
  return fmt::format("{}...\n[truncated at {} chars]", text::truncate_utf8(text, kToolOutputCap), kToolOutputCap);
}

std::string no_resume_placeholder(std::string_view tool_name) {
  json::Value v = json::Value::object();
  v.set("note", fmt::format("side-effect skipped during resume \u2014 tool '{}' is marked no_resume", tool_name));
  v.set("ok", true);
  v.set("replayed", true);
  return json::to_compact(v);
}

}  // namespace kelo::handlers
