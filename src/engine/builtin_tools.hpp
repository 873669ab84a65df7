// The built-in tools on the project's files and the run's memory: read_file, write_file,
// read_memory and write_memory.
//
//   auto r = builtin_tools::execute("write_file", R"({"path":"out/a.txt","content":"hi"})",
//                                   "/proj", memory, run_stream, correlation_id);
//   // r == ToolResult::ok("Written 2 bytes to out/a.txt")
//
// Arguments are one JSON object whose named members must be strings. Paths are relative to the
// project root and must stay inside it (project_path.hpp). Every failure is an error result:
//   "invalid tool arguments JSON: {}"   (checked before the name, so it wins for unknown names)
//   "unknown built-in tool: {}"
//   "missing 'path' argument" / "missing 'content' argument" / "missing 'key' argument"
//   "failed to read {}: {}" / "failed to create directories: {}" / "failed to write {}: {}"
//   "failed to publish MemoryWritten: {}"
#pragma once

#include <memory>
#include <string_view>

#include "engine/run_memory.hpp"
#include "engine/tool_result.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::engine::builtin_tools {

// The source of the MemoryWritten events.
inline constexpr std::string_view kMemorySource = "agent";

ToolResult execute(std::string_view tool_name, std::string_view arguments, std::string_view project_root,
                   const std::shared_ptr<RunMemory>& memory, std::string_view stream_id,
                   const uuid::Uuid& correlation_id);

}  // namespace kelo::engine::builtin_tools
