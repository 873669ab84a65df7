// ClientLink: the server's side of its conversation with the one MCP client, shared by every
// request task and the elicitation channel: the sending end of the outgoing queue, the requests
// the server sent to the client and waits on, and the set-once `client_elicitation` flag that
// the first `initialize` with params writes.
//
//   auto reply = link->request("elicitation/create", params, token);  // id "kelo-srv-0", then 1, ...
//   // the reader loop, for an answer line: link->resolve(id, result_or_failure_text);
//
// Answers are matched by their string id alone, byte for byte; numeric ids, unknown ids and a
// second answer to one request are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "mcp/server/frames.hpp"
#include "platform/task/channel.hpp"
#include "platform/task/oneshot.hpp"

namespace kelo::mcp_server {

using OutgoingQueue = task::Channel<OutboundMessage>;

// The answer of the client to a server request: its result, or its failure text.
using ClientReply = std::expected<json::Value, std::string>;

class ClientLink {
 public:
  explicit ClientLink(OutgoingQueue outgoing) : outgoing_(std::move(outgoing)) {}

  // A sender of the outgoing queue.
  OutgoingQueue sender() const { return outgoing_; }

  // Sets the flag unless it was set before; the first writer wins.
  void set_client_elicitation(bool supported);
  // Nothing while unset.
  std::optional<bool> client_elicitation() const;

  // Sends a request to the client and waits for its answer: the client's result, its error
  // message ("client error" when it has none), "mcp client link closed" when the queue is closed,
  // "mcp client link dropped before response". There is no time limit of its own; `token` and
  // `deadline` end the wait ("cancelled", "timed out"), and a late answer is then dropped.
  ClientReply request(std::string method, json::Value params, const task::CancelToken& token = task::CancelToken::never(),
                      task::Deadline deadline = task::kNoDeadline);

  // Hands the client's answer to the request waiting under `id`, when `id` is a string the link
  // issued and nothing answered yet.
  void resolve(const json::Value& id, ClientReply reply);

  // Gives up every request still waiting: each completes with "mcp client link dropped before
  // response".
  void drop_pending();
  // Gives up every request still waiting, as `drop_pending`; later ones fail at once with "mcp
  // client link closed". The server calls it once nothing can answer any more (end of input).
  void close();

 private:
  OutgoingQueue outgoing_;
  std::mutex pending_mutex_;
  std::map<std::string, task::OneShot<ClientReply>::Sender> pending_;
  bool closed_ = false;  // under pending_mutex_
  std::atomic<std::uint64_t> next_id_{0};
  std::atomic<int> elicitation_{-1};  // -1 unset, 0 false, 1 true
};

}  // namespace kelo::mcp_server
