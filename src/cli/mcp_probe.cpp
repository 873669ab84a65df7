#include "cli/mcp_probe.hpp"

#include <cerrno>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/exit.hpp"
#include "cli/output.hpp"
#include "mcp/connection.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/visible.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::cli {
namespace {

using mcp::StderrTail;

std::string summary_of(const std::optional<std::string>& description) {
  if (!description) return {};
  std::string_view first = *description;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return std::string(text::trim(first));
}

// Text a server chose, as it may reach the terminal: control characters (line feeds and tabs too,
// so that a name cannot fake further lines) shown as \u{..}, never as escape sequences.
std::string shown(std::string_view server_text) { return text::visible_line(server_text); }

// The failed command's error text, followed by what the server wrote last on its standard error
// (usually why it failed) and, when it gave no answer in time, the way on.
std::string with_server_stderr(std::string error, const StderrTail& tail, bool timed_out, std::string_view option,
                               uint64_t secs) {
  // The server is being stopped: its stream ends soon, and what it wrote until then is wanted.
  std::vector<std::string> lines = tail.lines(std::chrono::seconds(2));
  if (lines.empty()) {
    error += "\nthe server wrote nothing on its standard error";
  } else {
    error += fmt::format("\nlast {} line(s) the server wrote on its standard error:", lines.size());
    for (const std::string& line : lines) error += "\n  | " + shown(line);
  }
  if (timed_out)
    error += fmt::format(
        "\nhint: no answer within {} s: check that the command is an MCP server that speaks over standard input "
        "and output, or give it longer with {}",
        secs, option);
  return error;
}

bool is_time_out(const mcp::McpError& e) {
  return e.kind() == mcp::McpError::Kind::Transport && e.rpc().kind() == plugin::RpcError::Kind::Timeout;
}

}  // namespace

namespace {

CommandResult probe(const cmd::McpProbe& args, const task::CancelToken& cancel) {
  if (args.command.empty())
    return std::unexpected("missing command (usage: kelo mcp probe <name> -- <cmd> [args...])");
  mcp::McpServerSpec spec;
  for (const std::string& pair : args.env) {
    auto eq = pair.find('=');
    if (eq == std::string::npos) return std::unexpected(fmt::format("--env expects KEY=VALUE, got '{}'", pair));
    if (eq == 0) return std::unexpected(fmt::format("--env key is empty in '{}'", pair));
    spec.env[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  spec.name = args.name;
  spec.command = args.command;
  auto tail = std::make_shared<StderrTail>();
  spec.stderr_tail = tail;

  std::string words = "[";
  for (std::size_t i = 0; i < args.command.size(); ++i) words += (i ? ", " : "") + text::quote(args.command[i]);
  words += "]";
  write_err(fmt::format("probe: spawning {} via {}\n", args.name, words));
  // The note for a program that is not found is made now, while the server's settings are still ours
  // (`connect` takes them).
  const std::string missing = mcp::missing_program_note(spec);
  auto conn = mcp::McpConnection::connect(std::move(spec), mcp::timeout_from_secs(args.init_timeout_secs),
                                          mcp::timeout_from_secs(args.call_timeout_secs), cancel);
  // Interrupted: the caller ends the command with the signal's code; the server goes with `conn`.
  if (cancel.cancelled()) return std::unexpected(std::string("interrupted"));
  // McpError's displayed form ("transport: …", "spawn failed: …"): message() is empty for most kinds.
  if (!conn) {
    // A program that did not start wrote nothing: the spawn error says it all.
    if (conn.error().kind() == mcp::McpError::Kind::SpawnFailed)
      return std::unexpected("connect failed: " + shown(conn.error().text()) +
                             (conn.error().os_code() == ENOENT ? missing : std::string()));
    return std::unexpected(with_server_stderr("connect failed: " + shown(conn.error().text()), *tail,
                                              is_time_out(conn.error()), "--init-timeout-secs",
                                              args.init_timeout_secs));
  }
  write_err("probe: handshake ok\n");
  // On failure the connection is released without the grace wait: its transport cancels and joins
  // its reader, then the server's process group is killed and the server reaped.
  auto tools = (*conn)->list_tools(cancel);
  if (cancel.cancelled()) return std::unexpected(std::string("interrupted"));
  if (!tools) {
    std::string error = "tools/list failed: " + shown(tools.error().text());
    const bool timed_out = is_time_out(tools.error());
    conn->reset();  // stops the server, which ends its standard error
    return std::unexpected(with_server_stderr(std::move(error), *tail, timed_out, "--call-timeout-secs",
                                              args.call_timeout_secs));
  }
  std::string out = fmt::format("server '{}' advertises {} tool(s):\n", args.name, tools->size());
  for (const auto& tool : *tools)
    out += fmt::format("  - {} — {}\n", shown(tool.name), shown(summary_of(tool.description)));
  print_flushed(out);
  // The end of its input tells a well-behaved server to exit; the grace is for one that does not.
  (*conn)->close_input();
  (*conn)->shutdown(std::chrono::seconds(2));
  return {};
}

}  // namespace

CommandResult mcp_probe_command(const cmd::McpProbe& args) {
  // Ctrl+C and SIGTERM end the handshake and the listing at once (exit 130 and 143).
  return run_interruptible([&](const task::CancelToken& cancel) { return probe(args, cancel); });
}

}  // namespace kelo::cli
