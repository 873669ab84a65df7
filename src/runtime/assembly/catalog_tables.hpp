// The catalog as the action executor reads it: which table holds a name and what its entry needs.
#pragma once

#include <memory>

#include "runtime/assembly/tool_catalog.hpp"
#include "runtime/executor/action_executor.hpp"

namespace kelo::assembly {

class CatalogTables final : public runtime::ToolTables {
 public:
  explicit CatalogTables(std::shared_ptr<const ToolCatalog> catalog);

  const runtime::McpToolEntry* mcp_tool(std::string_view id) const override;
  bool has_python_tool(std::string_view name) const override;
  const config::ToolConfig* declarative_tool(std::string_view name) const override;

  const std::shared_ptr<const ToolCatalog>& catalog() const { return catalog_; }

 private:
  std::shared_ptr<const ToolCatalog> catalog_;
  // The executor's view of the MCP table, made once (the catalog never changes).
  std::map<std::string, runtime::McpToolEntry, std::less<>> mcp_;
};

}  // namespace kelo::assembly
