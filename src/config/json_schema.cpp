/*
 * Produces the JSON Schema of each configuration file kind. Each kind's record description is
 * rendered through a new SchemaGenerator, and the result is wrapped as a root named after the
 * record. config_json_schema maps a kind name to one of the four generators.
 */
#include "config/json_schema.hpp"

#include "config/agent.hpp"
#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "config/tool.hpp"

namespace kelo::config {

namespace {

template <class R>
json::Value root_schema(const RecordDesc<R>& desc) {
  // A local generator per call, so state from one root never reaches another.
  SchemaGenerator g;
  json::Value fragment = record_fragment(g, desc);
  return g.root(desc.name, std::move(fragment));
}

}  // namespace

json::Value project_config_json_schema() { return root_schema(project_config_desc()); }
json::Value agent_config_json_schema() { return root_schema(agent_config_desc()); }
json::Value pipeline_config_json_schema() { return root_schema(pipeline_config_desc()); }
json::Value tool_config_json_schema() { return root_schema(tool_config_desc()); }

std::optional<json::Value> config_json_schema(std::string_view kind) {
  if (kind == "project") return project_config_json_schema();
  if (kind == "agent") return agent_config_json_schema();
  if (kind == "pipeline") return pipeline_config_json_schema();
  if (kind == "tool") return tool_config_json_schema();
  // Any other kind name gives nullopt.
  return std::nullopt;
}

}  // namespace kelo::config
