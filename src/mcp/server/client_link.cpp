#include "mcp/server/client_link.hpp"

namespace kelo::mcp_server {

void ClientLink::set_client_elicitation(bool supported) {
  int expected = -1;
  elicitation_.compare_exchange_strong(expected, supported ? 1 : 0);
}

std::optional<bool> ClientLink::client_elicitation() const {
  int v = elicitation_.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

void ClientLink::resolve(const json::Value&, ClientReply) {}

}  // namespace kelo::mcp_server
