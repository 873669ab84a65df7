// LineTransport: the client end of a JSON-RPC 2.0 conversation with a child process over its
// standard streams. Every message is one line of compact JSON ended by a line feed: requests and
// notifications go to the child's stdin, replies come from its stdout.
//
//   auto t = LineTransport::start(std::move(child_stdin), std::move(child_stdout));
//   auto reply = t->request("tools/list", std::nullopt, 30s);  // Value or RpcError
//   t->notify("notifications/initialized", std::nullopt);
//
// Requests are numbered from 1 (an id is never reused) and matched to replies by id alone, so any
// number of threads may send at once. A reader thread decodes each inbound line; what the child
// sends on its own (requests, notifications), undecodable lines and replies nobody waits for are
// dropped without a word. When the child's output ends, or carries bytes that are not UTF-8, every
// waiting request completes with "transport closed"; later requests still write and then fail
// ("io error: ...") or time out.
//
// Destroying the transport stops and joins the reader and closes the child's stdin. The transport
// owns only the two pipes: the child process and its stderr belong to the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/json/value.hpp"
#include "platform/process/process.hpp"
#include "platform/task/oneshot.hpp"
#include "platform/task/task.hpp"
#include "plugin/rpc_error.hpp"

namespace kelo::plugin {

// The frame of one request: members written in this order; `params` is left out when absent.
struct RpcRequest {
  std::string_view jsonrpc = "2.0";
  uint64_t id = 0;
  std::string_view method;
  const json::Value* params = nullptr;
};

// The `error` member of an inbound frame.
struct InboundRpcError {
  int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // absent or null: none
};

// One decoded inbound line. Absent or null members are none.
struct InboundFrame {
  std::optional<uint64_t> id;
  std::optional<json::Value> result;
  std::optional<InboundRpcError> error;
  std::optional<std::string> method;
};

// One compact JSON line (with its line feed) for a request or, without id, a notification.
std::string encode_request(const RpcRequest& request);
std::string encode_notification(std::string_view method, const json::Value* params);

// Decodes one trimmed inbound line: an object (unknown members skipped, a repeated known member
// refused) or the array form [id, result?, error?, method?]. Nullopt when it does not decode.
std::optional<InboundFrame> decode_inbound_frame(std::string_view text);

// The longest inbound line kept; a longer one is dropped like an undecodable line.
inline constexpr std::size_t kMaxInboundLine = 64u << 20;

class LineTransport {
 public:
  using Outcome = std::expected<json::Value, RpcError>;

  // Takes the child's stdin (writer) and stdout (reader) and starts the reader thread. Fails only
  // when no thread can be started.
  static std::expected<std::shared_ptr<LineTransport>, std::string> start(process::PipeWriter child_stdin,
                                                                          process::PipeReader child_stdout);

  ~LineTransport();
  LineTransport(const LineTransport&) = delete;
  LineTransport& operator=(const LineTransport&) = delete;

  // Sends one request and waits for its outcome. The time limit starts after the line was
  // written and flushed; an outcome present at the deadline wins. Writing has a limit of the same
  // length: a child that does not take the line in time gets its input closed ("request timed out").
  // A cancel of `cancel` ends the wait at once with RpcError::cancelled; both it and a time-out
  // carry the request's id once the line was written. A reply that comes later is dropped.
  // The calling thread may have a small stack (platform/task): the line is made where a full one is,
  // and `params` goes there too. While it waits for the reply, the slots the thread holds are given
  // back (platform/task/park.hpp): a run waiting on a server holds none of them.
  Outcome request(std::string_view method, std::optional<json::Value> params, std::chrono::nanoseconds timeout,
                  const task::CancelToken& cancel = task::CancelToken::never());

  // Writes one notification line within `deadline`; nothing is awaited.
  std::expected<void, RpcError> notify(std::string_view method, std::optional<json::Value> params,
                                       task::Deadline deadline = process::kNoDeadline);

  // Closes the child's stdin, so that the child sees the end of its input; later writes fail.
  void close_input();

  // True once the reader has ended (end of the child's output, read error, bytes not UTF-8).
  bool reader_ended() const { return shared_->ended.load(); }

 private:
  struct Shared {
    std::mutex pending_mu;
    std::unordered_map<uint64_t, task::OneShot<Outcome>::Sender> pending;
    std::atomic<bool> ended{false};
  };

  LineTransport(process::PipeWriter w, std::shared_ptr<Shared> shared);
  static void reader_loop(process::PipeReader reader, std::shared_ptr<Shared> shared, task::CancelToken stop);
  static void fail_all_pending(Shared& shared);
  std::expected<void, RpcError> write_line(const std::string& line, uint64_t id_to_drop, task::Deadline deadline,
                                           const task::CancelToken& cancel);
  void remove_pending(uint64_t id);

  std::timed_mutex writer_mu_;
  process::PipeWriter writer_;
  std::shared_ptr<Shared> shared_;
  task::CancelToken stop_;
  task::Task reader_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace kelo::plugin
