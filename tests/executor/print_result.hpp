// Readable test output for tool results.
#pragma once

#include <ostream>

#include "engine/tool_result.hpp"

namespace kelo::engine {

inline void PrintTo(const ToolResult& r, std::ostream* os) {
  *os << (r.is_error ? "error(" : "ok(") << '"' << r.text << "\")";
}

}  // namespace kelo::engine
