#include "cli/mcp_probe.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "approval/display.hpp"
#include "cli/exit.hpp"
#include "mcp/connection.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::cli {
namespace {

std::string summary_of(const std::optional<std::string>& description) {
  if (!description) return {};
  std::string_view first = *description;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return std::string(text::trim(first));
}

// Text a server chose, as it may reach the terminal: control characters (line feeds and tabs too,
// so that a name cannot fake further lines) shown as \u{..}, never as escape sequences.
std::string shown(std::string_view server_text) {
  std::string visible = approval::visible_text(server_text);
  std::string out;
  out.reserve(visible.size());
  for (char c : visible) {
    if (c == '\n') {
      out += "\\u{a}";
    } else if (c == '\t') {
      out += "\\u{9}";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

CommandResult mcp_probe_command(const cmd::McpProbe& args) {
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

  std::string words = "[";
  for (std::size_t i = 0; i < args.command.size(); ++i) words += (i ? ", " : "") + text::quote(args.command[i]);
  words += "]";
  write_err(fmt::format("probe: spawning {} via {}\n", args.name, words));
  auto conn = mcp::McpConnection::connect(std::move(spec), mcp::timeout_from_secs(args.init_timeout_secs),
                                          mcp::timeout_from_secs(args.call_timeout_secs));
  // McpError's displayed form ("transport: …", "spawn failed: …"): message() is empty for most kinds.
  if (!conn) return std::unexpected("connect failed: " + shown(conn.error().text()));
  write_err("probe: handshake ok\n");
  // On failure the connection is released without the grace wait: its transport cancels and joins
  // its reader, then the server's process group is killed and the server reaped.
  auto tools = (*conn)->list_tools();
  if (!tools) return std::unexpected("tools/list failed: " + shown(tools.error().text()));
  std::string out = fmt::format("server '{}' advertises {} tool(s):\n", args.name, tools->size());
  for (const auto& tool : *tools)
    out += fmt::format("  - {} — {}\n", shown(tool.name), shown(summary_of(tool.description)));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  (*conn)->shutdown(std::chrono::seconds(2));
  return {};
}

}  // namespace kelo::cli
