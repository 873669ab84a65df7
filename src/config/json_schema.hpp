// The root JSON Schemas of the configuration files (draft-07), one generator per root.
#pragma once

#include <optional>
#include <string_view>

#include "platform/json/value.hpp"

namespace kelo::config {

json::Value project_config_json_schema();
json::Value agent_config_json_schema();
json::Value pipeline_config_json_schema();
json::Value tool_config_json_schema();

// The root schema of a file kind: "project", "agent", "pipeline" or "tool".
std::optional<json::Value> config_json_schema(std::string_view kind);

}  // namespace kelo::config
