// Tool steps checked against the tools they call: an argument the tool's schema does not take is
// most likely a typo (`qurey` for `query`) that would otherwise reach the tool unnoticed, and a
// required parameter the step gives no value for fails the call at every run.
#pragma once

#include <string>
#include <vector>

#include "config/loader.hpp"
#include "runtime/assembly/tool_catalog.hpp"

namespace kelo::assembly {

// One line per finding, pipelines in name order and steps in file order:
//   "pipeline `p`: step `s` passes argument `qurey`, which tool `t` does not take; did you mean
//    `query`? (it takes: limit, query)"   (no "did you mean" part when no name is near)
//   "pipeline `p`: step `s` passes argument `text`, which tool `t` does not take; `*words` cannot
//    be passed by name"                   (a Python tool's `*args` and positional-only parameters)
//   "pipeline `p`: step `s` gives no value for `text`, which tool `t` requires; add it to the
//    step's `args:`"                      (not said of a required name a passed one was taken for)
//   "pipeline `p`: step `s` gives `args:` as a list, not as a mapping of names to values: tool `t`
//    gets no named argument; …"           (of every tool step, built-in tools too)
// Declarative, Python and MCP tools (those of the servers whose tool lists are known). A tool whose
// schema is unknown or names no `properties` is not judged; one that takes other names too
// (`additionalProperties`, `**kwargs`) and every MCP tool is judged only for what it requires.
std::vector<std::string> unknown_tool_arguments(const config::LoadedProject& project, const ToolCatalog& catalog);

}  // namespace kelo::assembly
