// `kelo mcp probe`: start one MCP server, complete the handshake, list its tools, shut it down.
#pragma once

#include "cli/args/args.hpp"
#include "cli/dispatcher.hpp"

namespace kelo::cli {

CommandResult mcp_probe_command(const cmd::McpProbe& args);

}  // namespace kelo::cli
