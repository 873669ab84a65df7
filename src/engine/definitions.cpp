/*
 * Builds the tool definitions offered to the model, each with a JSON Schema style parameters
 * object assembled by `make` from a list of typed, described arguments and a list of required
 * names.
 */
#include "engine/definitions.hpp"

#include <initializer_list>
#include <string_view>

namespace kelo::engine {

namespace {

// One property of a tool's parameters: its key, JSON type name and description.
struct Arg {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// The required list is copied as given and is not checked against `args`, so each caller must name
// only arguments it declares.
llm::ToolDefinition make(std::string_view name, std::string_view description, std::initializer_list<Arg> args,
                         std::initializer_list<std::string_view> required) {
  json::Value properties = json::Value::object();
  for (const Arg& a : args) {
    json::Value p = json::Value::object();
    p.set("type", a.type);
    p.set("description", a.description);
    // The property key is the argument's name; the order of properties follows the order of
    // `args`.
    properties.set(std::string(a.name), std::move(p));
  }
  json::Value req = json::Value::array();
  // Required names keep the order they are given in, e.g. ["path", "content"] for write_file.
  for (std::string_view r : required) req.push(r);
  json::Value params = json::Value::object();
  params.set("type", "object");
  params.set("properties", std::move(properties));
  params.set("required", std::move(req));
  return llm::ToolDefinition{std::string(name), std::string(description), std::move(params)};
}

}  // namespace

std::vector<llm::ToolDefinition> builtin_definitions() {
  std::vector<llm::ToolDefinition> out;
  // The push order here is the catalog order. Only `command` is required; the 30 second default
  // appears solely in the description text.
  out.push_back(make("execute_shell_command", "Execute a shell command on the host",
                     {{"command", "string", "The shell command to run"},
                      {"timeout_secs", "integer", "Timeout in seconds (default 30)"}},
                     {"command"}));
  out.push_back(make("write_file", "Write content to a file",
                     {{"path", "string", "Relative path from project root"},
                      {"content", "string", "File content to write"}},
                     {"path", "content"}));
  out.push_back(make("read_file", "Read a file's contents", {{"path", "string", "Relative path from project root"}},
                     {"path"}));
  out.push_back(make("write_memory", "Store a key-value pair in the agent's memory",
                     {{"key", "string", "Memory key"}, {"content", "string", "Content to store"}}, {"key", "content"}));
  out.push_back(make("spawn_sub_agent", "Spawn a sub-agent to handle a subtask",
                     {{"name", "string", "Sub-agent name"}, {"task", "string", "Task description for the sub-agent"}},
                     {"name", "task"}));
  return out;
}

}  // namespace kelo::engine
