// Extra MCP tools beside the exposed pipelines (the run-observability tools). The server does
// not know them by name: tools/list appends `list_tools`, tools/call asks `handles` before it
// looks for a pipeline and then returns `call_tool`'s outcome unchanged, and every pipeline run
// the server starts is reported through `note_run_started`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/frames.hpp"
#include "platform/json/value.hpp"

namespace kelo::mcp_server {

class McpToolProvider {
 public:
  virtual ~McpToolProvider() = default;
  // Tool descriptors, in the order tools/list shows them.
  virtual std::vector<json::Value> list_tools() const = 0;
  virtual bool handles(std::string_view name) const = 0;
  // An MCP tool result object, or the error the request answers with. Called from any thread.
  virtual std::expected<json::Value, RpcErrorObject> call_tool(std::string_view name, const json::Value& arguments) = 0;
  // The stream id of a run this server started.
  virtual void note_run_started(std::string_view stream_id) = 0;
};

using SharedToolProvider = std::shared_ptr<McpToolProvider>;

// An MCP tool result of one text block: {"content":[{"text":…,"type":"text"}],"isError":…}.
inline json::Value text_tool_result(std::string text, bool is_error) {
  json::Value item = json::Value::object();
  item.set("text", std::move(text));
  item.set("type", "text");
  json::Value content = json::Value::array();
  content.push(std::move(item));
  json::Value result = json::Value::object();
  result.set("content", std::move(content));
  result.set("isError", is_error);
  return result;
}

}  // namespace kelo::mcp_server
