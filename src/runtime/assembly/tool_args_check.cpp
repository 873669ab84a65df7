#include "runtime/assembly/tool_args_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "config/unknown_keys.hpp"
#include "config/validate.hpp"

namespace kelo::assembly {

namespace {

// What a tool's schema (and, for a Python tool, its signature) says of the names it is called with.
struct TakenNames {
  std::vector<std::string_view> names;     // the properties
  std::vector<std::string_view> required;  // those it cannot do without
  bool closed = true;                      // no other name is taken
  const std::vector<std::string>* unnamed = nullptr;  // parameters no name reaches
};

std::optional<TakenNames> taken_names(const json::Value& schema, const PythonToolEntry* python) {
  const json::Value* properties = schema.find("properties");
  if (!properties || !properties->as_object()) return std::nullopt;
  TakenNames out;
  for (const auto& [name, _] : *properties->as_object()) out.names.push_back(name);
  if (const json::Value* required = schema.find("required"); required && required->as_array()) {
    for (const json::Value& r : *required->as_array())
      if (const std::string* name = r.as_string()) out.required.push_back(*name);
  }
  if (const json::Value* extra = schema.find("additionalProperties"); extra && *extra != json::Value(false))
    out.closed = false;
  if (python) {
    if (python->any_name) out.closed = false;
    if (!python->unnamed.empty()) out.unnamed = &python->unnamed;
    // The schema lists them as the signature has them, but no name reaches them.
    for (const std::string& u : python->unnamed) {
      const std::string_view bare = std::string_view(u).substr(u.starts_with('*') ? 1 : 0);
      std::erase(out.names, bare);
      std::erase(out.required, bare);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

// What follows "does not take": the near name, then the names it takes and those it cannot be given.
std::string way_on(const TakenNames& taken, const std::optional<std::string>& near) {
  std::string unnamed;
  if (taken.unnamed) {
    for (const auto& u : *taken.unnamed) unnamed += (unnamed.empty() ? "`" : ", `") + u + "`";
    unnamed += " cannot be passed by name";
  }
  std::string out = near ? fmt::format("; did you mean `{}`?", *near) : std::string();
  if (taken.names.empty() && !unnamed.empty()) return out + "; " + unnamed;
  const std::string list = taken.names.empty() ? "no arguments" : joined(taken.names);
  return out + fmt::format(" (it takes: {}{})", list, unnamed.empty() ? "" : "; " + unnamed);
}

}  // namespace

std::vector<std::string> unknown_tool_arguments(const config::LoadedProject& project, const ToolCatalog& catalog) {
  std::vector<const config::PipelineConfig*> pipelines;
  for (const auto& [_, p] : project.pipelines) pipelines.push_back(&p);
  std::sort(pipelines.begin(), pipelines.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::vector<std::string> out;
  for (const config::PipelineConfig* pipeline : pipelines) {
    for (const config::PipelineStep& step : pipeline->steps) {
      const auto* tool = std::get_if<config::ToolStep>(&step.kind);
      if (!tool) continue;
      // No `args` calls the tool with none.
      const yaml::Value& args = tool->args.untagged();
      if (!args.is_mapping() && !args.is_null()) {
        out.push_back(fmt::format("pipeline `{}`: step `{}` gives `args:` as {}, not as a mapping of names to values: "
                                  "tool `{}` gets no named argument; write `args: {{name: value, …}}`",
                                  pipeline->name, step.id, args.kind() == yaml::Value::Kind::Sequence ? "a list" : "a value",
                                  tool->tool));
        continue;
      }
      // Built-in tools check their own arguments when called.
      if (std::find(std::begin(config::kBuiltinTools), std::end(config::kBuiltinTools), tool->tool) !=
                       std::end(config::kBuiltinTools))
        continue;
      auto definition = catalog.definition(tool->tool);
      if (!definition) continue;
      const auto python = catalog.python().find(tool->tool);
      auto taken = taken_names(definition->parameters, python != catalog.python().end() ? &python->second : nullptr);
      if (!taken) continue;
      // A server's schema often leaves out what else it accepts: its tools are judged only for
      // what they require.
      if (catalog.mcp().contains(tool->tool)) taken->closed = false;
      std::vector<std::string_view> given;
      std::vector<std::string> meant;  // the names the unknown ones were taken for
      if (args.is_mapping()) {
        for (const auto& [key, _] : args.entries()) {
          const std::string& arg = key.untagged().text();
          given.push_back(arg);
          if (!taken->closed || std::find(taken->names.begin(), taken->names.end(), arg) != taken->names.end())
            continue;
          auto near = config::closest_key(arg, taken->names);
          if (near) meant.push_back(*near);
          out.push_back(fmt::format("pipeline `{}`: step `{}` passes argument `{}`, which tool `{}` does not take{}",
                                    pipeline->name, step.id, arg, tool->tool, way_on(*taken, near)));
        }
      }
      for (std::string_view name : taken->required) {
        if (std::find(given.begin(), given.end(), name) != given.end() ||
            std::find(meant.begin(), meant.end(), name) != meant.end())
          continue;
        out.push_back(fmt::format("pipeline `{}`: step `{}` gives no value for `{}`, which tool `{}` requires; add "
                                  "it to the step's `args:`",
                                  pipeline->name, step.id, name, tool->tool));
      }
    }
  }
  return out;
}

}  // namespace kelo::assembly
