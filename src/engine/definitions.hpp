// The definitions of the built-in tools that the tool catalog offers the model, in the catalog's
// order: execute_shell_command, write_file, read_file, write_memory, spawn_sub_agent.
//
// Each parameters value is {"type": "object", "properties": {<arg>: {"description", "type"}},
// "required": [<args in order>]}, nothing else.
#pragma once

#include <vector>

#include "llm/provider.hpp"

namespace kelo::engine {

std::vector<llm::ToolDefinition> builtin_definitions();

}  // namespace kelo::engine
