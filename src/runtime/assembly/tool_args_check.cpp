#include "runtime/assembly/tool_args_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "config/unknown_keys.hpp"
#include "config/validate.hpp"

namespace kelo::assembly {

namespace {

// The argument names the tool takes; nothing when it may take any.
std::optional<std::vector<std::string_view>> taken_names(const json::Value& schema) {
  const json::Value* properties = schema.find("properties");
  if (!properties || !properties->as_object()) return std::nullopt;
  if (const json::Value* extra = schema.find("additionalProperties"); extra && *extra != json::Value(false))
    return std::nullopt;
  std::vector<std::string_view> names;
  for (const auto& [name, _] : *properties->as_object()) names.push_back(name);
  return names;
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out.empty() ? "no arguments" : out;
}

}  // namespace

std::vector<std::string> unknown_tool_arguments(const config::LoadedProject& project, const runtime::ToolCatalog& catalog) {
  std::vector<const config::PipelineConfig*> pipelines;
  for (const auto& [_, p] : project.pipelines) pipelines.push_back(&p);
  std::sort(pipelines.begin(), pipelines.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::vector<std::string> out;
  for (const config::PipelineConfig* pipeline : pipelines) {
    for (const config::PipelineStep& step : pipeline->steps) {
      const auto* tool = std::get_if<config::ToolStep>(&step.kind);
      // Built-in and MCP tools check their own arguments when called.
      if (!tool || tool->tool.starts_with("mcp__") ||
          std::find(std::begin(config::kBuiltinTools), std::end(config::kBuiltinTools), tool->tool) !=
              std::end(config::kBuiltinTools))
        continue;
      const yaml::Value& args = tool->args.untagged();
      if (!args.is_mapping()) continue;
      auto definition = catalog.definition(tool->tool);
      if (!definition) continue;
      auto names = taken_names(definition->parameters);
      if (!names) continue;
      for (const auto& [key, _] : args.entries()) {
        const std::string& arg = key.untagged().text();
        if (std::find(names->begin(), names->end(), arg) != names->end()) continue;
        auto near = config::closest_key(arg, *names);
        out.push_back(fmt::format("pipeline `{}`: step `{}` passes argument `{}`, which tool `{}` does not take; {}"
                                  "(it takes: {})",
                                  pipeline->name, step.id, arg, tool->tool,
                                  near ? fmt::format("did you mean `{}`? ", *near) : std::string(), joined(*names)));
      }
    }
  }
  return out;
}

}  // namespace kelo::assembly
