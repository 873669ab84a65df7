#include "mcp/connection.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <cstdlib>
#include <utility>

#include "platform/task/task.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/visible.hpp"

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

StderrTail::StderrTail(std::size_t max_lines, std::size_t max_line_bytes)
    : max_lines_(max_lines), max_line_bytes_(max_line_bytes) {}

void StderrTail::push_locked() {
  lines_.push_back(std::exchange(partial_, {}));
  cut_ = false;
  while (lines_.size() > max_lines_) lines_.pop_front();
}

void StderrTail::feed(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu_);
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!cut_) {
      std::size_t room = max_line_bytes_ - std::min(max_line_bytes_, partial_.size());
      if (piece.size() > room) {
        // Cut before a UTF-8 continuation byte, not inside a character.
        while (room > 0 && (static_cast<unsigned char>(piece[room]) & 0xC0) == 0x80) --room;
        partial_.append(piece.substr(0, room));
        partial_ += "…";
        cut_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    push_locked();
    bytes.remove_prefix(nl + 1);
  }
}

void StderrTail::finish() {
  std::lock_guard<std::mutex> g(mu_);
  if (!partial_.empty()) push_locked();
  ended_ = true;
  ended_cv_.notify_all();
}

std::vector<std::string> StderrTail::lines(std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> g(mu_);
  ended_cv_.wait_for(g, wait, [&] { return ended_; });
  std::vector<std::string> out(lines_.begin(), lines_.end());
  if (!ended_ && !partial_.empty()) out.push_back(partial_);
  return out;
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

// Reads the server's stderr to its end, so that the server never blocks on a full pipe, keeping
// its last lines in `tail` when given. Bytes are not decoded: nothing that is not UTF-8 can end the
// drain early.
void start_stderr_drain(process::PipeReader err, std::shared_ptr<StderrTail> tail) {
  auto drain = task::Task::spawn(
      [r = std::make_shared<process::PipeReader>(std::move(err)), tail] {
        if (!tail) {
          r->drain();
          return;
        }
        std::array<char, 4096> buf;
        for (;;) {
          auto n = r->read_some(buf);
          if (!n || *n == 0) break;
          tail->feed(std::string_view(buf.data(), *n));
        }
        tail->finish();
      },
      "mcp-stderr");
  if (drain) {
    drain->detach();
  } else if (tail) {
    tail->finish();  // nothing will be read
  }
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
                                                                                Duration call_timeout,
                                                                                const task::CancelToken& cancel) {
  if (spec.command.empty()) return std::unexpected(McpError::config_invalid("empty command"));
  if (cancel.cancelled()) return std::unexpected(McpError::transport(plugin::RpcError::cancelled(0)));

  process::SpawnOptions options;
  options.argv = spec.command;
  options.cwd = spec.cwd;
  options.env = server_environment(spec.env, std::getenv("PATH"));
  // Out of the terminal's process group, and gone (with whatever it started) when kelo is.
  options.own_group = true;
  auto child = process::Child::spawn(options);
  if (!child) return std::unexpected(McpError::spawn_failed(child.error().message, child.error().os_code));

  auto in = child->take_stdin();
  auto out = child->take_stdout();
  if (!in || !out) return std::unexpected(McpError::missing_stdio());  // dropping the child kills it
  if (auto err = child->take_stderr()) {
    start_stderr_drain(std::move(*err), spec.stderr_tail);
  } else if (spec.stderr_tail) {
    spec.stderr_tail->finish();
  }

  auto transport = plugin::LineTransport::start(std::move(*in), std::move(*out));
  if (!transport) return std::unexpected(McpError::spawn_failed(transport.error()));

  // The handshake. Its result is not examined: any value completes it.
  auto init = (*transport)->request("initialize", initialize_params(), init_timeout, cancel);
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
  // The server's stdin stays open during the grace wait unless `close_input` closed it.
  auto waited = child.wait_for(grace);
  if (!waited) {
    (void)child.kill();
    (void)child.wait();
  }
}

namespace {

// How long the notice of a cancelled request may take to write: the caller has stopped waiting,
// and a server that does not read its input is not waited for.
constexpr auto kCancelNoticeLimit = std::chrono::milliseconds(200);

}  // namespace

plugin::LineTransport::Outcome McpConnection::request(std::string_view method, std::optional<json::Value> params,
                                                      const task::CancelToken& cancel, Reasons reasons) {
  auto result = transport_->request(method, std::move(params), call_timeout_, cancel);
  if (!result && result.error().kind() == plugin::RpcError::Kind::Timeout && transport_->reader_ended()) {
    // A server whose output has ended can answer nothing: the line is broken, not slow, and the
    // server is to be replaced rather than told (a time-out without a request id).
    result = std::unexpected(plugin::RpcError::timeout());
  }
  if (!result && result.error().request_id() != 0) {
    // Given up after the line went out: the server is told, so that it stops the work nobody waits
    // for; its late answer finds no waiting request and is dropped.
    const bool timed_out = result.error().kind() == plugin::RpcError::Kind::Timeout;
    json::Value notice = json::Value::object();
    notice.set("reason", std::string(timed_out ? reasons.timed_out : reasons.cancelled));
    notice.set("requestId", result.error().request_id());
    (void)transport_->notify("notifications/cancelled", std::move(notice), task::deadline_after(kCancelNoticeLimit));
  }
  return result;
}

void McpConnection::close_input() { transport_->close_input(); }

std::expected<std::vector<McpTool>, McpError> McpConnection::list_tools(const task::CancelToken& cancel) {
  auto result = request("tools/list", std::nullopt, cancel,
                        {.cancelled = "the listing was cancelled", .timed_out = "the listing timed out"});
  if (!result) return std::unexpected(McpError::transport(std::move(result.error())));
  auto tools = decode_tools_list(*result);
  if (!tools) return std::unexpected(McpError::malformed(std::move(tools.error())));
  return std::move(*tools);
}

std::expected<McpCallResult, McpError> McpConnection::call_tool(std::string_view name, json::Value arguments,
                                                                const task::CancelToken& cancel) {
  json::Value params = json::Value::object();
  params.set("arguments", std::move(arguments));
  params.set("name", std::string(name));
  // The answer is awaited where the caller is (a served run's small stack); reading it goes deep.
  auto result = request("tools/call", std::move(params), cancel,
                        {.cancelled = "the run was cancelled", .timed_out = "the call timed out"});
  if (!result) return std::unexpected(McpError::transport(std::move(result.error())));
  return task::on_full_stack([&]() -> std::expected<McpCallResult, McpError> {
    const json::Value reply = std::move(*result);
    auto decoded = decode_call_result(reply);
    if (!decoded) return std::unexpected(McpError::malformed(std::move(decoded.error())));
    return std::move(*decoded);
  });
}

std::string missing_program_note(const McpServerSpec& spec) {
  if (spec.command.empty()) return {};
  std::error_code ec;
  if (spec.cwd && !std::filesystem::is_directory(*spec.cwd, ec))
    return fmt::format(" (the working directory `{}` does not exist)", text::visible_line(*spec.cwd));
  const std::string& program = spec.command.front();
  const std::filesystem::path base = spec.cwd ? std::filesystem::path(*spec.cwd) : std::filesystem::current_path(ec);
  if (program.find('/') != std::string::npos) {
    const std::filesystem::path p(program);
    if (!std::filesystem::exists(p.is_absolute() ? p : base / p, ec))
      return fmt::format(" (`{}` does not exist)", text::visible_line(program));
    return {};
  }
  std::string path;
  if (auto it = spec.env.find("PATH"); it != spec.env.end()) {
    path = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = path.find(':', from);
    std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::filesystem::path d = dir.empty() ? base : std::filesystem::path(dir);
    if (d.is_relative()) d = base / d;
    // Found, yet not started (a script whose interpreter is missing, say): no guess.
    if (std::filesystem::exists(d / program, ec)) return {};
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return fmt::format(" (`{}` is not on PATH)", text::visible_line(program));
}

}  // namespace kelo::mcp
