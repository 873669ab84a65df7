// Tool steps checked against the tools they call: an argument the tool's schema does not take is
// most likely a typo (`qurey` for `query`) that would otherwise reach the tool unnoticed.
#pragma once

#include <string>
#include <vector>

#include "config/loader.hpp"
#include "runtime/context/tool_ports.hpp"

namespace kelo::assembly {

// "pipeline `p`: step `s` passes argument `qurey`, which tool `t` does not take; did you mean
// `query`? (it takes: query, limit)", one per such argument, pipelines and steps in name and file
// order. Declarative and Python tools only. A tool whose schema is unknown, names no `properties`, or takes other properties too is
// not judged.
std::vector<std::string> unknown_tool_arguments(const config::LoadedProject& project, const runtime::ToolCatalog& catalog);

}  // namespace kelo::assembly
