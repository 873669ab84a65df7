#include "runtime/executor/mappers.hpp"

#include <optional>
#include <string>

#include "platform/json/reader.hpp"

namespace kelo::runtime {

namespace {

json::Value object_of(std::string_view arguments) {
  auto v = json::parse(arguments);
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

std::string text_of(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

events::Intention map_execute_shell_command(std::string_view arguments) {
  json::Value a = object_of(arguments);
  const json::Value* t = a.find("timeout_secs");
  std::optional<std::uint64_t> timeout = t ? t->as_u64() : std::nullopt;
  return {events::Intention::ExecuteShellCommand{text_of(a, "command"), timeout}};
}

events::Intention map_write_file(std::string_view arguments) {
  json::Value a = object_of(arguments);
  return {events::Intention::WriteFile{text_of(a, "path"), text_of(a, "content")}};
}

events::Intention map_read_file(std::string_view arguments) {
  json::Value a = object_of(arguments);
  return {events::Intention::ReadFile{text_of(a, "path")}};
}

events::Intention map_write_memory(std::string_view arguments) {
  json::Value a = object_of(arguments);
  return {events::Intention::WriteMemory{text_of(a, "key"), text_of(a, "content")}};
}

events::Intention map_spawn_sub_agent(std::string_view arguments) {
  json::Value a = object_of(arguments);
  return {events::Intention::SpawnSubAgent{text_of(a, "name"), text_of(a, "task")}};
}

IntentionMapper builtin_mapper(std::string_view tool_name) {
  if (tool_name == "execute_shell_command") return &map_execute_shell_command;
  if (tool_name == "write_file") return &map_write_file;
  if (tool_name == "read_file") return &map_read_file;
  if (tool_name == "write_memory") return &map_write_memory;
  if (tool_name == "spawn_sub_agent") return &map_spawn_sub_agent;
  return nullptr;
}

}  // namespace kelo::runtime
