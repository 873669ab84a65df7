// The JSON-RPC frames of the MCP server: what it reads (RpcRequest) and what its writer puts on
// the wire (OutboundMessage), one compact JSON line each.
//
// Frame members are written in fixed orders (Response: jsonrpc, id, result | error; error: code,
// message, data; Notification: jsonrpc, method, params; Request: id, jsonrpc, method, params);
// the values inside them are JSON values and keep their keys in byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/json/value.hpp"

namespace kelo::mcp_server {

// An inbound request or notification. A member holding null counts as absent for jsonrpc, id
// and params; other members are ignored.
struct RpcRequest {
  std::optional<std::string> jsonrpc;
  std::optional<json::Value> id;
  std::string method;
  std::optional<json::Value> params;
};

// Decodes an object that has a "method" member. The error is the decoder's description, e.g.
// "invalid type: integer `5`, expected a string".
std::expected<RpcRequest, std::string> decode_request(const json::Value& object);

struct RpcErrorObject {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;
  friend bool operator==(const RpcErrorObject&, const RpcErrorObject&) = default;
};

struct RpcResponse {
  json::Value id;
  std::optional<json::Value> result;
  std::optional<RpcErrorObject> error;
};

struct Notification {
  std::string method;
  json::Value params;
};

// A server-to-client request.
struct OutboundRequest {
  json::Value id;
  std::string method;
  json::Value params;
};

using OutboundMessage = std::variant<RpcResponse, Notification, OutboundRequest>;

RpcResponse success_response(json::Value id, json::Value result);
RpcResponse error_response(json::Value id, RpcErrorObject error);

// The wire form of one message, with its final line feed; always valid UTF-8 (ill-formed bytes
// inside texts become U+FFFD).
std::string encode_line(const OutboundMessage& message);

// The request's params, or -32602 "missing params" when absent (or null).
std::expected<json::Value, RpcErrorObject> require_params(const RpcRequest& request);

}  // namespace kelo::mcp_server
