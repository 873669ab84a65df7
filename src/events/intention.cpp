/*
 * Names an intention and writes it as compact JSON. kind_name and tag index two tables by the
 * variant's alternative index. to_json writes a "type"/"data" envelope and, through std::visit,
 * calls the fields overload that matches the alternative held.
 */
#include "events/intention.hpp"

#include "platform/json/write.hpp"

namespace kelo::events {
namespace {

// Both tables follow Intention::Variant's order, e.g. WebSearch at index 3 maps to "WebSearch" and
// "web_search".
constexpr std::string_view kNames[] = {"ExecuteShellCommand", "WriteFile",    "ReadFile",      "WebSearch",
                                       "WebScrape",           "WriteMemory",  "SpawnSubAgent", "CallCustomTool"};
constexpr std::string_view kTags[] = {"execute_shell_command", "write_file",   "read_file",       "web_search",
                                      "web_scrape",            "write_memory", "spawn_sub_agent", "call_custom_tool"};

using json::JsonObjectWriter;

// Each overload writes one alternative's members in declaration order; the absent optional timeout
// is written through the optional writer.
void fields(JsonObjectWriter& w, const Intention::ExecuteShellCommand& v) {
  json::json_write_str_field(w, "command", v.command);
  json::json_write_opt_u64_field(w, "timeout_secs", v.timeout_secs);
}
void fields(JsonObjectWriter& w, const Intention::WriteFile& v) {
  json::json_write_str_field(w, "path", v.path);
  json::json_write_str_field(w, "content", v.content);
}
void fields(JsonObjectWriter& w, const Intention::ReadFile& v) { json::json_write_str_field(w, "path", v.path); }
void fields(JsonObjectWriter& w, const Intention::WebSearch& v) { json::json_write_str_field(w, "query", v.query); }
void fields(JsonObjectWriter& w, const Intention::WebScrape& v) { json::json_write_str_field(w, "url", v.url); }
void fields(JsonObjectWriter& w, const Intention::WriteMemory& v) {
  json::json_write_str_field(w, "key", v.key);
  json::json_write_str_field(w, "content", v.content);
}
void fields(JsonObjectWriter& w, const Intention::SpawnSubAgent& v) {
  json::json_write_str_field(w, "name", v.name);
  json::json_write_str_field(w, "task", v.task);
}
void fields(JsonObjectWriter& w, const Intention::CallCustomTool& v) {
  json::json_write_str_field(w, "tool_name", v.tool_name);
  json::json_write_str_field(w, "arguments", v.arguments);
}

}  // namespace

std::string_view Intention::kind_name() const noexcept { return kNames[value.index()]; }
std::string_view Intention::tag() const noexcept { return kTags[value.index()]; }

// Only an ExecuteShellCommand can be true. std::string stores its length apart from its bytes, so
// find searches past an embedded NUL instead of stopping at it.
bool Intention::is_nul_command() const noexcept {
  const auto* shell = std::get_if<ExecuteShellCommand>(&value);
  return shell != nullptr && shell->command.find('\0') != std::string::npos;
}

// The outer writer holds "type" and the "data" key, and the inner object holds the fields; closing
// inner before outer keeps the braces nested. 128 bytes is only a starting reserve.
std::string Intention::to_json() const {
  std::string out;
  out.reserve(128);
  JsonObjectWriter outer = json::json_begin_object(out);
  json::json_write_variant_tag(outer, kind_name());
  json::json_write_member_key(outer, "data");
  JsonObjectWriter inner = json::json_begin_object(out);
  std::visit([&](const auto& v) { fields(inner, v); }, value);
  json::json_end_object(inner);
  json::json_end_object(outer);
  return out;
}

}  // namespace kelo::events
