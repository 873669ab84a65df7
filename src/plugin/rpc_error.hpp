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
  };

  static RpcError io(std::string os_text) { return RpcError(Kind::Io, std::move(os_text)); }
  static RpcError serialize(std::string text) { return RpcError(Kind::Serialize, std::move(text)); }
  static RpcError closed() { return RpcError(Kind::Closed, {}); }
  static RpcError timeout() { return RpcError(Kind::Timeout, {}); }
  static RpcError rpc(int64_t code, std::string message, std::optional<json::Value> data = std::nullopt);

  Kind kind() const { return kind_; }
  // Io/Serialize: the underlying text; Rpc: the peer's message.
  const std::string& message() const { return message_; }
  // Rpc only.
  int64_t code() const { return code_; }
  const std::optional<json::Value>& data() const { return data_; }

  // The display text; `data` of an Rpc error is kept but not shown.
  std::string text() const;

  friend bool operator==(const RpcError&, const RpcError&) = default;

 private:
  RpcError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  int64_t code_ = 0;
  std::optional<json::Value> data_;
};

}  // namespace kelo::plugin
