// Starting the configured MCP servers of a project, one after another, with their retries.
//
//   if (auto bad = check_mcp_servers(project.config.mcp_servers); bad) return error(*bad);
//   McpStartup s = start_mcp_servers(project.config.mcp_servers, root, bus, token);
//
// A server that cannot be started, handshaken or listed is given up, never an error: it ends in
// `failures` with its reason ("init_timeout", "spawn_failed: …", "init_failed: …",
// "tools_list_failed: …", "interrupted") and gets no registry entry; unless the start was cut by
// the token, its cause for people is in `causes` and in the registry's failures. A program that
// cannot be spawned is not tried again, and a cancel of the token ends every wait and attempt.
// Connected servers keep running until their connection is released (the last reference kills
// and reaps the child) or shut down.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/project.hpp"
#include "events/bus/bus.hpp"
#include "events/event_kind.hpp"
#include "mcp/registry.hpp"
#include "platform/task/task.hpp"
#include "runtime/assembly/tool_catalog.hpp"

namespace kelo::assembly {

// The checks of every entry, in list order, all checks of one entry before the next: "mcp server
// '{}': 'allow' and 'deny' are mutually exclusive", "duplicate mcp_servers entry '{}'", "mcp
// server name '{}': {}" (empty segment / '__'), "mcp server '{}': command is empty".
std::optional<std::string> check_mcp_servers(const std::vector<config::McpServerConfig>& servers);

// The working directory of a server: an absolute `cwd` as is, a relative one under the root, else
// the root.
std::filesystem::path server_cwd(const config::McpServerConfig& server, const std::filesystem::path& root);

// The number of connection attempts: 2 without `restart:`, else max_restarts + 1 (unset: 1).
std::uint64_t attempt_budget(const config::McpServerConfig& server);

// The pause after the k-th failed attempt (k from 1): backoff_secs[min(k, n)], 1 s without
// `restart:`, without the list or with an empty one.
std::chrono::seconds backoff_after(const config::McpServerConfig& server, std::uint64_t k);

// The tools a server keeps: named by `allow`, not named by `deny`, none without either.
std::vector<mcp::McpTool> filter_tools(const config::McpServerConfig& server, std::vector<mcp::McpTool> tools);

// The reason of a failed connect, as the log keeps it.
std::string connect_failure_reason(const mcp::McpError& e);

// The cause of a failed connect as people read it, on one line: "spawn failed: {strerror}" (for a
// missing file with what is missing: "(`{program}` is not on PATH)", "(`{path}` does not exist)",
// "(the working directory `{}` does not exist)"), "no answer to the handshake within {} s", "it
// exited during the handshake", "handshake failed: {}"; all but the first followed by "; its
// standard error ended with: {line} | {line}" when the server wrote something (`tail`).
std::string start_failure_cause(const mcp::McpError& e, const mcp::McpServerSpec& spec, std::uint64_t init_timeout_secs,
                                const mcp::StderrTail* tail);

struct McpStartup {
  std::map<std::string, McpServerTools> servers;   // connected servers, by name
  std::shared_ptr<mcp::McpServerRegistry> registry;  // every connected server's handle
  std::vector<std::pair<std::string, std::string>> failures;  // (server, reason), list order
  std::vector<std::pair<std::string, std::string>> causes;    // (server, cause), list order
};

// Waits between attempts; the default waits on the token.
using BackoffSleeper = std::function<void(std::chrono::seconds)>;

// Starts every server in list order (the entries must have passed `check_mcp_servers`).
McpStartup start_mcp_servers(const std::vector<config::McpServerConfig>& servers, const std::filesystem::path& root,
                             const events::EventBusPtr& bus, const task::CancelToken& token,
                             const BackoffSleeper& sleeper = {});

// Publishes one MCP lifecycle event on the stream "system" with the source "mcp"; a failed
// publish is dropped.
void publish_mcp_event(const events::EventBusPtr& bus, events::EventKind kind);

// Stops every server of the registry, one after another: each current connection (taken under
// its entry's read lock) is given `grace` to end, then killed and reaped.
void shutdown_all(const mcp::McpServerRegistry& registry, std::chrono::nanoseconds grace);

}  // namespace kelo::assembly
