/*
 * Pairs each server-to-client request with a one-shot channel, kept by its generated string id
 * until `resolve` answers it, the wait ends or the link drops it. `request` registers before
 * sending and erases its own entry on every early exit; `drop_pending` and `close` destroy the
 * senders, which wakes waiters with Closed. The elicitation flag is an atomic tri-state, kept
 * apart from the pending lock.
 */
#include "mcp/server/client_link.hpp"

namespace kelo::mcp_server {

void ClientLink::set_client_elicitation(bool supported) {
  // Only moves away from -1, so a later initialize cannot flip an answer already recorded.
  int expected = -1;
  elicitation_.compare_exchange_strong(expected, supported ? 1 : 0);
}

std::optional<bool> ClientLink::client_elicitation() const {
  int v = elicitation_.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

ClientReply ClientLink::request(std::string method, json::Value params, const task::CancelToken& token,
                                task::Deadline deadline) {
  // The counter gives each request a distinct id: the first is "kelo-srv-0", the next
  // "kelo-srv-1".
  std::string id = "kelo-srv-" + std::to_string(next_id_.fetch_add(1));
  auto [tx, rx] = task::OneShot<ClientReply>::make();
  {
    std::lock_guard<std::mutex> g(pending_mutex_);
    if (closed_) return std::unexpected(std::string("mcp client link closed"));
    // Registered before the send, so an answer that arrives at once already finds its entry.
    pending_.insert_or_assign(id, std::move(tx));
  }
  // A refused send leaves nobody to answer, so the entry is taken back before failing.
  if (outgoing_.send(OutboundRequest{json::Value(id), std::move(method), std::move(params)}) != task::SendStatus::Ok) {
    std::lock_guard<std::mutex> g(pending_mutex_);
    pending_.erase(id);
    return std::unexpected(std::string("mcp client link closed"));
  }
  auto got = rx.recv(token, deadline);
  if (got) return std::move(*got);
  {
    // Nobody waits any more: a late answer finds no entry.
    std::lock_guard<std::mutex> g(pending_mutex_);
    pending_.erase(id);
  }
  switch (got.error()) {
    case task::RecvError::Cancelled: return std::unexpected(std::string("cancelled"));
    case task::RecvError::TimedOut: return std::unexpected(std::string("timed out"));
    // Closed means the sender was destroyed without an answer, which is what `drop_pending` does.
    case task::RecvError::Closed: break;
  }
  return std::unexpected(std::string("mcp client link dropped before response"));
}

void ClientLink::resolve(const json::Value& id, ClientReply reply) {
  const std::string* text = id.as_string();
  // Numeric or other non-string ids are ignored, since every id the link issues is a string.
  if (text == nullptr) return;
  std::lock_guard<std::mutex> g(pending_mutex_);
  auto it = pending_.find(*text);
  if (it == pending_.end()) return;
  // Erased before sending, so a second answer with the same id finds no entry.
  auto tx = std::move(it->second);
  pending_.erase(it);
  (void)tx.send(std::move(reply));
}

void ClientLink::drop_pending() {
  std::map<std::string, task::OneShot<ClientReply>::Sender> dropped;
  {
    std::lock_guard<std::mutex> g(pending_mutex_);
    dropped.swap(pending_);
  }
  // The senders go here, outside the lock: each waiting request learns no answer will come.
}

void ClientLink::close() {
  {
    std::lock_guard<std::mutex> g(pending_mutex_);
    closed_ = true;
  }
  drop_pending();
}

}  // namespace kelo::mcp_server
