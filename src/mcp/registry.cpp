#include "mcp/registry.hpp"

#include <fmt/format.h>

#include <mutex>

#include "events/bus/bus.hpp"
#include "events/event.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/task/task.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::mcp {

void emit_mcp_server_disconnected(const std::shared_ptr<events::EventBus>& bus, std::string_view server,
                                  std::string reason) {
  if (!bus) return;
  auto event = events::Event::create(
      "system", events::EventKind(events::McpServerDisconnected{std::string(server), std::move(reason)}), "mcp");
  (void)bus->publish(std::move(event));
}

bool restarts_on(const McpError& e) {
  if (e.kind() != McpError::Kind::Transport) return false;
  switch (e.rpc().kind()) {
    case plugin::RpcError::Kind::Io:
    case plugin::RpcError::Kind::Closed:
      return true;
    case plugin::RpcError::Kind::Timeout:
      // A server that took the request and did not answer in time was told to stop and is kept;
      // one that did not even read the request in time had its input closed and is replaced.
      return e.rpc().request_id() == 0;
    case plugin::RpcError::Kind::Serialize:
    case plugin::RpcError::Kind::Rpc:
    case plugin::RpcError::Kind::Cancelled:
      return false;
  }
  return false;
}

std::string content_text(const McpCallResult& r) {
  if (r.content.empty()) return "(no content)";
  std::string out;
  for (std::size_t i = 0; i < r.content.size(); ++i) {
    if (i > 0) out += '\n';
    const json::Value& item = r.content[i];
    const json::Value* type = item.find("type");
    const json::Value* text = item.find("text");
    if (type && type->is_string() && *type->as_string() == "text" && text && text->is_string())
      out += *text->as_string();
    else
      json::write_compact(out, item);
  }
  return out;
}

McpServerRegistry::McpServerRegistry(std::shared_ptr<events::EventBus> bus, task::CancelToken token)
    : bus_(std::move(bus)), token_(std::move(token)) {}

void McpServerRegistry::insert_failure(std::string name, std::string cause) {
  failures_.insert_or_assign(std::move(name), std::move(cause));
}

const std::string* McpServerRegistry::failure(std::string_view name) const {
  auto it = failures_.find(name);
  return it == failures_.end() ? nullptr : &it->second;
}

namespace {

// A token cancelled with either of two: the registry's (the runtime going away) and the call's.
struct EitherToken {
  EitherToken(const task::CancelToken& a, const task::CancelToken& b)
      : from_a(a.on_cancel([t = token] { t.cancel(); })), from_b(b.on_cancel([t = token] { t.cancel(); })) {}
  task::CancelToken token;
  task::CancelRegistration from_a, from_b;
};

}  // namespace

void McpServerRegistry::insert(std::string name, std::shared_ptr<McpServerHandle> handle) {
  servers_.insert_or_assign(std::move(name), std::move(handle));
}

std::shared_ptr<McpServerHandle> McpServerRegistry::find(std::string_view name) const {
  auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<McpConnection>, McpError> McpServerRegistry::restart(
    McpServerHandle& handle, std::string_view server, std::string failure,
    const std::shared_ptr<McpConnection>& failed, const task::CancelToken& cancel) {
  if (!handle.launch_) return std::unexpected(McpError::transport(plugin::RpcError::closed()));
  McpServerLaunch launch = *handle.launch_;

  std::unique_lock<std::shared_mutex> lock(handle.mu_);
  std::shared_ptr<McpConnection> current = handle.connection_;
  // Another call restarted the server meanwhile: retry on its connection.
  if (current != failed) return current;

  const uint32_t n = handle.restart_count_.load();
  if (n >= launch.max_restarts) {
    emit_mcp_server_disconnected(bus_, server, fmt::format("restart_exhausted: {}", failure));
    return std::unexpected(
        McpError::config_invalid(fmt::format("mcp server '{}' restart budget exhausted after {} attempt(s)", server, n)));
  }
  handle.restart_count_.store(n + 1);
  emit_mcp_server_disconnected(bus_, server, fmt::format("crash: {}", failure));

  // The old server is gone before the new one starts, so a server never runs twice.
  if (current) current->shutdown(std::chrono::milliseconds(100));
  uint64_t wait = 1;
  if (!launch.backoff_secs.empty()) wait = launch.backoff_secs[std::min<std::size_t>(n, launch.backoff_secs.size() - 1)];
  const auto pause = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<uint64_t>(wait, 1ull << 40)));
  EitherToken stop(token_, cancel);
  if (sleeper_) {
    sleeper_(pause);
  } else {
    stop.token.wait_for(pause);
  }
  // A runtime that is shutting down starts no new server: it would outlive the shutdown.
  if (token_.cancelled()) return std::unexpected(McpError::transport(plugin::RpcError::closed()));
  if (cancel.cancelled()) return std::unexpected(McpError::transport(plugin::RpcError::cancelled(0)));

  auto fresh = McpConnection::connect(std::move(launch.spec), launch.init_timeout, launch.call_timeout, stop.token);
  if (!fresh) {
    emit_mcp_server_disconnected(bus_, server, fmt::format("restart_failed: {}", fresh.error().text()));
    return std::unexpected(std::move(fresh.error()));
  }
  handle.connection_ = *fresh;
  return std::move(*fresh);
}

std::expected<McpCallResult, McpError> McpServerRegistry::call_tool(std::string_view server, std::string_view tool,
                                                                    const json::Value& arguments,
                                                                    const task::CancelToken& cancel) {
  auto handle = find(server);
  if (!handle) return std::unexpected(McpError::config_invalid(fmt::format("unknown mcp server '{}'", server)));
  std::shared_ptr<McpConnection> conn = handle->connection();
  if (!conn) return std::unexpected(McpError::transport(plugin::RpcError::closed()));
  // The caller may wait on a small stack (McpConnection::call_tool); a copy of the arguments goes as
  // deep as they do, and so does a restart.
  auto copied = [&] { return task::on_full_stack([&] { return arguments; }); };
  auto first = conn->call_tool(tool, copied(), cancel);
  if (first || !restarts_on(first.error())) return first;
  auto restarted =
      task::on_full_stack([&] { return restart(*handle, server, first.error().rpc().text(), conn, cancel); });
  if (!restarted) return std::unexpected(std::move(restarted.error()));
  return (*restarted)->call_tool(tool, copied(), cancel);
}

McpToolOutcome run_mcp_tool(McpServerRegistry* registry, std::string_view id, std::string_view server,
                            std::string_view tool, std::string_view arguments, const task::CancelToken& cancel) {
  if (registry == nullptr) return {fmt::format("mcp tool '{}' called but no registry configured", id), true};
  // The call's wait may be on a small stack (McpConnection::call_tool); reading the arguments and the
  // answer, and letting go of them, goes where a full stack is.
  json::Value args = json::Value::object();
  std::optional<McpToolOutcome> refused = task::on_full_stack([&]() -> std::optional<McpToolOutcome> {
    if (text::trim(arguments).empty()) return std::nullopt;
    auto parsed = json::parse(arguments);
    if (!parsed)
      return McpToolOutcome{fmt::format("mcp tool '{}' invalid arguments json: {}", id, parsed.error().to_string()),
                            true};
    // A tool step without `args` calls with null; servers take `arguments` as an object and
    // refuse null (the TypeScript SDK answers -32603), so it goes as no arguments at all.
    if (!parsed->is_null()) args = std::move(*parsed);
    return std::nullopt;
  });
  if (refused) return std::move(*refused);
  auto result = registry->call_tool(server, tool, args, cancel);
  return task::on_full_stack([&]() -> McpToolOutcome {
    const json::Value sent = std::move(args);
    const auto answer = std::move(result);
    if (!answer) return {fmt::format("mcp tool '{}' transport error: {}", id, answer.error().text()), true};
    return {content_text(*answer), answer->is_error};
  });
}

std::string server_not_started(std::string_view server, std::string_view cause) {
  return fmt::format("MCP server `{}` did not start: {}", server, cause);
}

std::optional<McpToolOutcome> unstarted_server_tool(const McpServerRegistry* registry, std::string_view id) {
  constexpr std::string_view kPrefix = "mcp__";
  if (registry == nullptr || !id.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kPrefix.size());
  const std::size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view server = rest.substr(0, sep);
  const std::string* cause = registry->failure(server);
  if (cause == nullptr) return std::nullopt;
  return McpToolOutcome{fmt::format("mcp tool '{}' unavailable: {}", id, server_not_started(server, *cause)), true};
}

}  // namespace kelo::mcp
