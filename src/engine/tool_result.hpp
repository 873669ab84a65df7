// ToolResult: what one tool call gives the model: a text, and whether it reports a failure.
#pragma once

#include <string>
#include <utility>

namespace kelo::engine {

struct ToolResult {
  std::string text;
  bool is_error = false;

  static ToolResult ok(std::string t) { return {std::move(t), false}; }
  static ToolResult error(std::string t) { return {std::move(t), true}; }
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

}  // namespace kelo::engine
