// `kelo mcp serve`: the project's exposed pipelines as MCP tools for the one client that started
// the process and speaks to it over standard input and output.
//
// Standard output belongs to the wire from the start: before the project loads, fd 1 is
// duplicated into a private descriptor for the server and pointed at standard error, so whatever
// tool modules, tools, child processes or libraries print cannot reach the client. The command
// then builds the runtime (approval channel "mcp_elicitation" unless the project names another),
// starts the project's approval channels and the elicitation channel, optionally the
// observability tools, replays pending approvals and runs the server until end of input (or
// Ctrl+C / SIGTERM, which end it the same way and then exit with 128 + the signal). A terminal
// approval channel cannot work here (standard input is the wire) and is refused. An answer that
// could not be written ends the command with exit status 1: "failed to write output: {}", or
// quietly when the client closed its end of the pipe. Requests dropped unanswered at the end of
// input (the server's line on standard error says how many) end it with exit status 1 as well.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/dispatcher.hpp"
#include "config/loader.hpp"
#include "mcp/observe/observability.hpp"

namespace kelo::cli {

// The dispatcher's arm: checks the scope ("invalid --observability-scope '{}' (expected 'session'
// or 'all')"), isolates standard output ("could not isolate stdout for MCP wire: {}"), loads the
// project, runs the command on the wire.
CommandResult mcp_serve_arm(const cmd::McpServe& args);

CommandResult mcp_serve_command(config::LoadedProject project, const std::filesystem::path& project_dir,
                                std::vector<std::string> include, std::vector<std::string> exclude,
                                bool expose_observability, mcp_observe::ObservabilityScope scope, int wire_fd);

// The reason terminal approval channels give when they refuse to start under `kelo mcp serve`.
inline constexpr const char* kTerminalRefusedUnderMcp =
    "the terminal approval channel cannot run under `kelo mcp serve`: standard input carries the MCP wire "
    "(approvals are asked through the MCP client instead)";

}  // namespace kelo::cli
