// ClientLink: the server's side of its conversation with the one MCP client, shared by every
// request task: the sending end of the outgoing queue, and the set-once `client_elicitation`
// flag that the first `initialize` with params writes.
//
// This server sends no requests of its own to the client yet, so `resolve` has no waiting request
// to complete and drops every answer.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "mcp/server/frames.hpp"
#include "platform/task/channel.hpp"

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

  // Hands the client's answer to the request waiting under `id`; none waits in this build.
  void resolve(const json::Value& id, ClientReply reply);

 private:
  OutgoingQueue outgoing_;
  std::atomic<int> elicitation_{-1};  // -1 unset, 0 false, 1 true
};

}  // namespace kelo::mcp_server
