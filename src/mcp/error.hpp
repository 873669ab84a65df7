// McpError: the error of every MCP client operation.
#pragma once

#include <string>

#include "plugin/rpc_error.hpp"

namespace kelo::mcp {

class McpError {
 public:
  enum class Kind {
    Transport,          // "transport: {}" with the RpcError text
    SpawnFailed,        // "spawn failed: {}" with the system's text
    MissingStdio,       // "server missing stdio handles"
    ConfigInvalid,      // "server config invalid: {}"
    MalformedResponse,  // "malformed server response: {}"
  };

  static McpError transport(plugin::RpcError e) { return McpError(Kind::Transport, std::move(e), {}); }
  static McpError spawn_failed(std::string os_text, int os_code = 0) {
    McpError e(Kind::SpawnFailed, plugin::RpcError::closed(), std::move(os_text));
    e.os_code_ = os_code;
    return e;
  }
  static McpError missing_stdio() { return McpError(Kind::MissingStdio, plugin::RpcError::closed(), {}); }
  static McpError config_invalid(std::string text) { return McpError(Kind::ConfigInvalid, plugin::RpcError::closed(), std::move(text)); }
  static McpError malformed(std::string text) { return McpError(Kind::MalformedResponse, plugin::RpcError::closed(), std::move(text)); }

  Kind kind() const { return kind_; }
  // Transport only.
  const plugin::RpcError& rpc() const { return rpc_; }
  // SpawnFailed, ConfigInvalid, MalformedResponse: the carried text.
  const std::string& message() const { return message_; }
  // SpawnFailed: the system's error number when the system gave one, else 0.
  int os_code() const { return os_code_; }

  std::string text() const;

 private:
  McpError(Kind k, plugin::RpcError r, std::string m) : kind_(k), rpc_(std::move(r)), message_(std::move(m)) {}
  Kind kind_;
  plugin::RpcError rpc_;
  std::string message_;
  int os_code_ = 0;
};

}  // namespace kelo::mcp
