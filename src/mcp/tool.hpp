// McpTool and McpCallResult: what an MCP server lists and what one tool call returns, decoded
// from the "tools/list" and "tools/call" results.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace kelo::mcp {

struct McpTool {
  std::string name;
  std::optional<std::string> description;  // absent or null: none
  json::Value input_schema;                // "inputSchema" as sent; null when absent
  friend bool operator==(const McpTool&, const McpTool&) = default;
};

struct McpCallResult {
  std::vector<json::Value> content;  // each item as the server sent it
  bool is_error = false;
  friend bool operator==(const McpCallResult&, const McpCallResult&) = default;
};

// Decoding a "tools/list" result into its tools; the error is the decoder's message (for
// instance "response missing `tools` field", "missing field `name`").
std::expected<std::vector<McpTool>, std::string> decode_tools_list(const json::Value& result);

// Decoding a "tools/call" result (an object, or the array [content, isError]).
std::expected<McpCallResult, std::string> decode_call_result(const json::Value& result);

}  // namespace kelo::mcp
