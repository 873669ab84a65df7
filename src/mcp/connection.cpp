#include "mcp/connection.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "platform/text/utf8.hpp"

namespace kelo::mcp {

std::string McpError::text() const {
  switch (kind_) {
    case Kind::Transport:
      return fmt::format("transport: {}", rpc_.text());
    case Kind::SpawnFailed:
      return fmt::format("spawn failed: {}", message_);
    case Kind::MissingStdio:
      return "server missing stdio handles";
    case Kind::ConfigInvalid:
      return fmt::format("server config invalid: {}", message_);
    case Kind::MalformedResponse:
      return fmt::format("malformed server response: {}", message_);
  }
  return {};
}

process::Env server_environment(const std::map<std::string, std::string>& configured, const char* process_path) {
  process::Env env(configured.begin(), configured.end());
  if (!configured.contains("PATH") && process_path != nullptr && text::is_valid_utf8(process_path))
    env.emplace_back("PATH", process_path);
  return env;
}

std::chrono::nanoseconds timeout_from_secs(uint64_t secs) {
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

json::Value initialize_params() {
  json::Value client_info = json::Value::object();
  client_info.set("name", std::string(kClientName));
  client_info.set("version", std::string(kClientVersion));
  json::Value params = json::Value::object();
  params.set("capabilities", json::Value::object());
  params.set("clientInfo", std::move(client_info));
  params.set("protocolVersion", std::string(kProtocolVersion));
  return params;
}

namespace {

// Reads the server's stderr to its end and discards it, so that the server never blocks on a
// full pipe. Bytes are not decoded: nothing that is not UTF-8 can end the drain early.
void start_stderr_drain(process::PipeReader err) {
  auto drain = task::Task::spawn([r = std::make_shared<process::PipeReader>(std::move(err))] { r->drain(); },
                                 "mcp-stderr");
  if (drain) drain->detach();
}

}  // namespace

McpConnection::McpConnection(std::string name, Duration call_timeout, process::Child child,
                             std::shared_ptr<plugin::LineTransport> transport)
    : name_(std::move(name)), call_timeout_(call_timeout), child_(std::move(child)), transport_(std::move(transport)) {}

McpConnection::~McpConnection() {
  // Close the server's stdin first, then kill a process that is still running.
  transport_.reset();
  std::lock_guard<std::mutex> g(child_mu_);
  child_.reset();
}

int McpConnection::pid() const {
  std::lock_guard<std::mutex> g(child_mu_);
  return child_ ? child_->pid() : 0;
}

std::expected<std::shared_ptr<McpConnection>, McpError> McpConnection::connect(McpServerSpec spec,
                                                                                Duration init_timeout,
                                                                                Duration call_timeout) {
  if (spec.command.empty()) return std::unexpected(McpError::config_invalid("empty command"));

  process::SpawnOptions options;
  options.argv = spec.command;
  options.cwd = spec.cwd;
  options.env = server_environment(spec.env, std::getenv("PATH"));
  // Out of the terminal's process group, and gone (with whatever it started) when kelo is.
  options.own_group = true;
  auto child = process::Child::spawn(options);
  if (!child) return std::unexpected(McpError::spawn_failed(child.error().message));

  auto in = child->take_stdin();
  auto out = child->take_stdout();
  if (!in || !out) return std::unexpected(McpError::missing_stdio());  // dropping the child kills it
  if (auto err = child->take_stderr()) start_stderr_drain(std::move(*err));

  auto transport = plugin::LineTransport::start(std::move(*in), std::move(*out));
  if (!transport) return std::unexpected(McpError::spawn_failed(transport.error()));

  // The handshake. Its result is not examined: any value completes it.
  auto init = (*transport)->request("initialize", initialize_params(), init_timeout);
  if (!init) return std::unexpected(McpError::transport(std::move(init.error())));
  if (auto note = (*transport)->notify("notifications/initialized", std::nullopt); !note)
    return std::unexpected(McpError::transport(std::move(note.error())));

  return std::shared_ptr<McpConnection>(
      new McpConnection(std::move(spec.name), call_timeout, std::move(*child), std::move(*transport)));
}

void McpConnection::shutdown(Duration grace) {
  std::lock_guard<std::mutex> g(child_mu_);
  if (!child_) return;
  process::Child child = std::move(*child_);
  child_.reset();
  // The server's stdin stays open during the grace wait: the transport still holds it.
  auto waited = child.wait_for(grace);
  if (!waited) {
    (void)child.kill();
    (void)child.wait();
  }
}

std::expected<std::vector<McpTool>, McpError> McpConnection::list_tools() {
  auto result = transport_->request("tools/list", std::nullopt, call_timeout_);
  if (!result) return std::unexpected(McpError::transport(std::move(result.error())));
  auto tools = decode_tools_list(*result);
  if (!tools) return std::unexpected(McpError::malformed(std::move(tools.error())));
  return std::move(*tools);
}

std::expected<McpCallResult, McpError> McpConnection::call_tool(std::string_view name, json::Value arguments) {
  json::Value params = json::Value::object();
  params.set("arguments", std::move(arguments));
  params.set("name", std::string(name));
  auto result = transport_->request("tools/call", std::move(params), call_timeout_);
  if (!result) return std::unexpected(McpError::transport(std::move(result.error())));
  auto decoded = decode_call_result(*result);
  if (!decoded) return std::unexpected(McpError::malformed(std::move(decoded.error())));
  return std::move(*decoded);
}

}  // namespace kelo::mcp
