// McpConnection: the client side of one configured MCP server, a child process spoken to over its
// standard streams with the line JSON-RPC transport.
//
//   McpServerSpec spec{.name = "fs", .command = {"node", "server.js"}, .env = {{"ROOT", "/p"}}};
//   auto conn = McpConnection::connect(spec, 30s, 60s);  // spawn + "initialize" handshake
//   auto tools = (*conn)->list_tools();                  // "tools/list"
//   auto res = (*conn)->call_tool("read", args);          // "tools/call"
//   (*conn)->shutdown(100ms);                             // wait, then kill
//
// Every request takes a cancellation token: a cancel ends the wait at once, tells the server
// with "notifications/cancelled" (the request's id and a reason) and drops the late answer; the
// server itself keeps running. A request whose answer does not come within the call time-out is
// given up the same way ("request timed out"). The handshake is never announced as cancelled (the protocol does
// not allow it): a connect cut by its token kills the server.
//
// The server runs with an environment built from scratch: the configured variables and this
// process's PATH (unless PATH is configured). Its stderr is drained, so a chatty server never
// blocks, and discarded (or its last lines kept in `McpServerSpec::stderr_tail`). The server leads a process group of its own (a terminal's Ctrl+C does not
// reach it) that dies with kelo. Dropping the last reference closes the server's stdin and kills
// the server's group: neither the server nor a process it started outlives its connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/error.hpp"
#include "mcp/tool.hpp"
#include "platform/json/value.hpp"
#include "platform/process/process.hpp"
#include "plugin/transport.hpp"

namespace kelo::mcp {

// Fixed values of the handshake.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "kelo-core";
inline constexpr std::string_view kClientVersion = "0.7.3";

// The last lines a server wrote on its standard error, for a caller that shows them when the
// server fails. Bounded: `max_lines` lines of at most `max_line_bytes` bytes each are kept.
class StderrTail {
 public:
  explicit StderrTail(std::size_t max_lines = 10, std::size_t max_line_bytes = 400);

  // Called by the reader of the stream, from its own thread.
  void feed(std::string_view bytes);
  void finish();

  // Waits up to `wait` for the end of the stream (the server may still be writing), then gives the
  // lines kept, oldest first, the last one even without its line feed.
  std::vector<std::string> lines(std::chrono::milliseconds wait) const;

 private:
  void push_locked();
  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  std::size_t max_lines_, max_line_bytes_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool cut_ = false;  // the partial line reached its bound: the rest of it is dropped
  bool ended_ = false;
};

// How to launch one server; kept and copied by whoever restarts it.
struct McpServerSpec {
  std::string name;
  // Program first, then its arguments; no shell.
  std::vector<std::string> command;
  // The server's environment besides PATH.
  std::map<std::string, std::string> env;
  // Working directory; this process's current directory when absent.
  std::optional<std::string> cwd;
  // When set, the server's standard error is read into it instead of being discarded.
  std::shared_ptr<StderrTail> stderr_tail;
};

// The environment a server started from `configured` gets: those variables, plus PATH from
// `process_path` when `configured` has no key spelled exactly "PATH" and `process_path` is set and
// valid UTF-8.
process::Env server_environment(const std::map<std::string, std::string>& configured, const char* process_path);

// Why the system found no file to start for `spec` (a spawn that failed with ENOENT), when that can
// be told: " (the working directory `{cwd}` does not exist)", " (`{program}` is not on PATH)" (the
// server's PATH, else this process's), " (`{path}` does not exist)"; empty when the program is there.
std::string missing_program_note(const McpServerSpec& spec);

// A time-out given in whole seconds (a configured `init_timeout_secs`, say), saturating: values up
// to 2^64-1 seconds become the longest duration instead of overflowing.
std::chrono::nanoseconds timeout_from_secs(uint64_t secs);

// The params of the "initialize" request.
json::Value initialize_params();

class McpConnection {
 public:
  using Duration = std::chrono::nanoseconds;

  // Starts the server and completes the handshake ("initialize" within `init_timeout`, then
  // "notifications/initialized"). Every failure after the start kills the process; a cancel of
  // `cancel` is the transport error "request cancelled".
  static std::expected<std::shared_ptr<McpConnection>, McpError> connect(
      McpServerSpec spec, Duration init_timeout, Duration call_timeout,
      const task::CancelToken& cancel = task::CancelToken::never());

  ~McpConnection();
  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;

  const std::string& name() const { return name_; }
  Duration call_timeout() const { return call_timeout_; }
  // The server's process id while the connection holds the child, 0 after shutdown.
  int pid() const;

  // "tools/list" (first page only), limited by call_timeout and `cancel`.
  std::expected<std::vector<McpTool>, McpError> list_tools(const task::CancelToken& cancel = task::CancelToken::never());

  // "tools/call" with {"arguments": arguments, "name": name}, limited by call_timeout and
  // `cancel`. A result with isError true is a successful call whose is_error is set. The calling
  // thread may have a small stack (platform/task): it waits for the answer itself, giving back the
  // slots it holds meanwhile (platform/task/park.hpp), and the JSON work goes where a full stack is.
  std::expected<McpCallResult, McpError> call_tool(std::string_view name, json::Value arguments,
                                                   const task::CancelToken& cancel = task::CancelToken::never());

  // Closes the server's stdin: a server that ends at the end of its input exits now.
  void close_input();

  // Waits up to `grace` for the server to exit (its stdin stays open unless closed before), then
  // kills it and waits for the end. Never fails; a second shutdown returns at once. Concurrent
  // shutdowns are serialised; requests may run meanwhile and end as the transport reports the
  // closed line.
  void shutdown(Duration grace);

 private:
  McpConnection(std::string name, Duration call_timeout, process::Child child,
                std::shared_ptr<plugin::LineTransport> transport);
  // What the server is told when a request is given up.
  struct Reasons {
    std::string_view cancelled;
    std::string_view timed_out;
  };
  // The request after its outcome: one cancelled or timed out after it was sent is announced to
  // the server.
  plugin::LineTransport::Outcome request(std::string_view method, std::optional<json::Value> params,
                                         const task::CancelToken& cancel, Reasons reasons);

  std::string name_;
  Duration call_timeout_;
  mutable std::mutex child_mu_;
  std::optional<process::Child> child_;
  // Declared after the child: destroyed first, so the server sees its stdin close before the kill.
  std::shared_ptr<plugin::LineTransport> transport_;
};

}  // namespace kelo::mcp
