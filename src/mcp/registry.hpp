// McpServerRegistry: the runtime's MCP servers by configured name, each with its current
// connection, an optional relaunch record and a restart counter; and the reactive restart of a
// server whose line broke, within the budget of its `restart:` settings.
//
//   McpServerRegistry reg(bus);
//   reg.insert("fs", std::make_shared<McpServerHandle>(conn, launch));
//   auto r = reg.call_tool("fs", "read_file", args);  // restarts once on a broken line
//   auto text = run_mcp_tool(&reg, "mcp__fs__read_file", "fs", "read_file", "{\"path\":\"a\"}");
//
// Nothing watches servers in the background: a crash is noticed by the next call that fails.
// Every loss is logged as McpServerDisconnected on the stream "system" (source "mcp") when the
// registry has a bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/connection.hpp"
#include "platform/task/task.hpp"

namespace kelo::events {
class EventBus;
}

namespace kelo::mcp {

// Publishes McpServerDisconnected {server, reason} on the stream "system" with the source "mcp";
// nothing without a bus. A failed publish is ignored.
void emit_mcp_server_disconnected(const std::shared_ptr<events::EventBus>& bus, std::string_view server,
                                  std::string reason);

// What it takes to start a server again.
struct McpServerLaunch {
  McpServerSpec spec;
  std::vector<uint64_t> backoff_secs{1};  // the configured list, or [1] when absent
  McpConnection::Duration init_timeout{};
  McpConnection::Duration call_timeout{};
  uint32_t max_restarts = 0;
};

class McpServerHandle {
 public:
  // Without a launch record the server is never restarted.
  explicit McpServerHandle(std::shared_ptr<McpConnection> connection,
                           std::optional<McpServerLaunch> launch = std::nullopt)
      : launch_(std::move(launch)), connection_(std::move(connection)) {}

  const std::optional<McpServerLaunch>& launch() const { return launch_; }
  // The current connection (taken under the read lock, which is released on return).
  std::shared_ptr<McpConnection> connection() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return connection_;
  }
  // Restart attempts so far; never reset.
  uint32_t restart_count() const { return restart_count_.load(); }

 private:
  friend class McpServerRegistry;
  std::optional<McpServerLaunch> launch_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<McpConnection> connection_;
  std::atomic<uint32_t> restart_count_{0};
};

// True for the transport failures that make a server restart: an I/O error, "transport closed"
// and "request timed out" while the request was still being written. A JSON-RPC error reply, a
// malformed response, a cancelled request or one whose answer came too late never does.
bool restarts_on(const McpError& e);

// The text of a call result: text items give their text, any other item its compact JSON, joined
// by line feeds; "(no content)" for an empty list.
std::string content_text(const McpCallResult& r);

class McpServerRegistry {
 public:
  // Sleeps for a back-off (a seam for tests); the default waits on the registry's token and the
  // call's.
  using Sleeper = std::function<void(std::chrono::seconds)>;

  explicit McpServerRegistry(std::shared_ptr<events::EventBus> bus = nullptr,
                             task::CancelToken token = task::CancelToken::never());

  // Filled while the runtime is built, before any call; the table itself is not locked.
  void insert(std::string name, std::shared_ptr<McpServerHandle> handle);
  std::shared_ptr<McpServerHandle> find(std::string_view name) const;
  const std::map<std::string, std::shared_ptr<McpServerHandle>, std::less<>>& servers() const { return servers_; }
  const std::shared_ptr<events::EventBus>& bus() const { return bus_; }
  void set_sleeper(Sleeper s) { sleeper_ = std::move(s); }

  // Servers that did not start, with the cause as the client knows it ("spawn failed: …"); a
  // call to one of their tools names that cause. Filled while the runtime is built.
  void insert_failure(std::string name, std::string cause);
  const std::string* failure(std::string_view name) const;

  // Replaces `failed` by a new connection, or returns the one another call's restart already put
  // in place. `failure` is the transport error's own text. Holds the handle's write lock across
  // the budget check, the shutdown of the old server (100 ms grace), the back-off and the connect;
  // a cancel of `cancel` (or of the registry's token) cuts the back-off and the handshake.
  std::expected<std::shared_ptr<McpConnection>, McpError> restart(
      McpServerHandle& handle, std::string_view server, std::string failure,
      const std::shared_ptr<McpConnection>& failed, const task::CancelToken& cancel = task::CancelToken::never());

  // Calls `tool` on `server`; on a restarting transport failure the server is restarted and the
  // call made once more on the new connection, whose outcome is final. A cancel of `cancel` ends
  // the call at once ("request cancelled"), announced to the server, which keeps running; so does
  // an answer that does not come within the call time-out ("request timed out").
  std::expected<McpCallResult, McpError> call_tool(std::string_view server, std::string_view tool,
                                                   const json::Value& arguments,
                                                   const task::CancelToken& cancel = task::CancelToken::never());

 private:
  std::map<std::string, std::shared_ptr<McpServerHandle>, std::less<>> servers_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::shared_ptr<events::EventBus> bus_;
  task::CancelToken token_;
  Sleeper sleeper_;
};

// The outcome of one MCP tool call as the model sees it.
struct McpToolOutcome {
  std::string text;
  bool is_error = false;
  friend bool operator==(const McpToolOutcome&, const McpToolOutcome&) = default;
};

// Runs the tool `id` (`mcp__<server>__<tool>`) with its arguments text: blank arguments are an
// empty object, any other text must be JSON (any value); then `call_tool` on the registry, and the
// result as text. Failures are error texts: "mcp tool '{}' called but no registry configured",
// "mcp tool '{}' invalid arguments json: {}", "mcp tool '{}' transport error: {}".
McpToolOutcome run_mcp_tool(McpServerRegistry* registry, std::string_view id, std::string_view server,
                            std::string_view tool, std::string_view arguments,
                            const task::CancelToken& cancel = task::CancelToken::never());

// The text of a server that did not start: "MCP server `{}` did not start: {}".
std::string server_not_started(std::string_view server, std::string_view cause);

// For a tool id `mcp__<server>__<tool>` whose server did not start: "mcp tool '{}' unavailable:
// MCP server `{}` did not start: {}"; nothing for any other name.
std::optional<McpToolOutcome> unstarted_server_tool(const McpServerRegistry* registry, std::string_view id);

}  // namespace kelo::mcp
