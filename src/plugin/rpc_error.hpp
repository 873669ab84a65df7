// RpcError: the error of every operation of the line JSON-RPC transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/value.hpp"

namespace kelo::plugin {

class RpcError {
 public:
  enum class Kind {
    Io,         // "io error: {}" with the OS error text
    Serialize,  // "serialize error: {}" with the JSON writer's text
    Closed,     // "transport closed"
    Timeout,    // "request timed out"
    Rpc,        // "rpc error {}: {}": the peer's own JSON-RPC error reply
    Cancelled,  // "request cancelled": the caller's token was cancelled before the reply came
  };

  static RpcError io(std::string os_text) { return RpcError(Kind::Io, std::move(os_text)); }
  static RpcError serialize(std::string text) { return RpcError(Kind::Serialize, std::move(text)); }
  static RpcError closed() { return RpcError(Kind::Closed, {}); }
  // `request_id`, here and for a cancel: the id of the request given up once its line was written
  // (0 when it was not), for the caller's own cancellation notice to the peer.
  static RpcError timeout(uint64_t request_id = 0) {
    RpcError e(Kind::Timeout, {});
    e.request_id_ = request_id;
    return e;
  }
  static RpcError cancelled(uint64_t request_id) {
    RpcError e(Kind::Cancelled, {});
    e.request_id_ = request_id;
    return e;
  }
  static RpcError rpc(int64_t code, std::string message, std::optional<json::Value> data = std::nullopt);

  Kind kind() const { return kind_; }
  // Io/Serialize: the underlying text; Rpc: the peer's message.
  const std::string& message() const { return message_; }
  // Rpc only.
  int64_t code() const { return code_; }
  const std::optional<json::Value>& data() const { return data_; }
  // Cancelled and Timeout only.
  uint64_t request_id() const { return request_id_; }

  // The display text; `data` of an Rpc error is kept but not shown.
  std::string text() const;

  friend bool operator==(const RpcError&, const RpcError&) = default;

 private:
  RpcError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  int64_t code_ = 0;
  std::optional<json::Value> data_;
  uint64_t request_id_ = 0;
};

}  // namespace kelo::plugin
