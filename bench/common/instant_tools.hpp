// Tools that cost nothing, for benchmarks that measure the run around them: every name is a
// known custom tool with an empty parameter schema, and every call answers "result text" at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "runtime/context/tool_ports.hpp"

namespace kelo::bench {

struct Catalog : runtime::ToolCatalog {
  std::optional<llm::ToolDefinition> definition(std::string_view n) const override {
    return llm::ToolDefinition{std::string(n), "d", json::Value::object()};
  }
  bool no_resume(std::string_view) const override { return false; }
  bool requires_approval(std::string_view) const override { return false; }
  events::Intention build_intention(std::string_view n, std::string_view a) const override {
    return {events::Intention::CallCustomTool{std::string(n), std::string(a)}};
  }
};

struct Instant : runtime::ActionExecutor {
  std::expected<std::string, std::string> execute(std::string_view, std::string_view,
                                                  const runtime::ToolCallContext&) const override {
    return std::string("result text");
  }
};

}  // namespace kelo::bench
