/*
 * Turns a built-in tool call's JSON arguments into the matching events::Intention. builtin_mapper
 * picks a mapper by tool name. Each mapper asks members_of for the members it needs in one read,
 * and text_of turns any absent or non-string member into the empty text.
 */
#include "runtime/executor/mappers.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "platform/json/reader.hpp"

namespace kelo::runtime {

namespace {

// The named members of the arguments, as `parse(arguments)->find(name)` gives them (all absent when
// the text is no JSON object); the rest of the text is read but not built.
template <class... Names>
std::array<std::optional<json::Value>, sizeof...(Names)> members_of(std::string_view arguments, Names... names) {
  std::array<std::optional<json::Value>, sizeof...(Names)> out;
  auto m = json::parse_members(arguments, {std::string_view(names)...});
  // Values are moved in the order the names were given, so the callers' structured bindings line
  // up with the names. When the text did not parse or is not an object, nothing is moved and every
  // slot stays absent.
  if (m && m->object) std::move(m->values.begin(), m->values.end(), out.begin());
  return out;
}

// A member that is present but is not a string, such as a number, gives the empty text just as a
// missing one does.
std::string text_of(const std::optional<json::Value>& v) {
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

events::Intention map_execute_shell_command(std::string_view arguments) {
  auto [command, t] = members_of(arguments, "command", "timeout_secs");
  // A timeout_secs that as_u64 does not accept, such as -1, leaves the timeout absent rather than
  // failing the call.
  std::optional<std::uint64_t> timeout = t ? t->as_u64() : std::nullopt;
  return {events::Intention::ExecuteShellCommand{text_of(command), timeout}};
}

events::Intention map_write_file(std::string_view arguments) {
  auto [path, content] = members_of(arguments, "path", "content");
  return {events::Intention::WriteFile{text_of(path), text_of(content)}};
}

events::Intention map_read_file(std::string_view arguments) {
  auto [path] = members_of(arguments, "path");
  return {events::Intention::ReadFile{text_of(path)}};
}

events::Intention map_write_memory(std::string_view arguments) {
  auto [key, content] = members_of(arguments, "key", "content");
  return {events::Intention::WriteMemory{text_of(key), text_of(content)}};
}

events::Intention map_spawn_sub_agent(std::string_view arguments) {
  auto [name, task] = members_of(arguments, "name", "task");
  return {events::Intention::SpawnSubAgent{text_of(name), text_of(task)}};
}

// Names are compared exactly and case-sensitively, so Write_File gets nullptr like any unknown
// name.
IntentionMapper builtin_mapper(std::string_view tool_name) {
  if (tool_name == "execute_shell_command") return &map_execute_shell_command;
  if (tool_name == "write_file") return &map_write_file;
  if (tool_name == "read_file") return &map_read_file;
  if (tool_name == "write_memory") return &map_write_memory;
  if (tool_name == "spawn_sub_agent") return &map_spawn_sub_agent;
  return nullptr;
}

}  // namespace kelo::runtime
