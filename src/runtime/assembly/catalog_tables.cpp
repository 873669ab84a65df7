/*
 * Adapts the shared tool catalog to the executor's lookup interface. The constructor copies each
 * MCP entry's server, tool and parameters into a local map once. Python and declarative lookups
 * read the catalog directly.
 */
#include "runtime/assembly/catalog_tables.hpp"

namespace kelo::assembly {

CatalogTables::CatalogTables(std::shared_ptr<const ToolCatalog> catalog) : catalog_(std::move(catalog)) {
  for (const auto& [id, e] : catalog_->mcp()) mcp_.emplace(id, runtime::McpToolEntry{e.server, e.tool, e.definition.parameters});
}

const runtime::McpToolEntry* CatalogTables::mcp_tool(std::string_view id) const {
  auto it = mcp_.find(id);
  // The returned pointer stays valid as long as this object, because mcp_ is only filled in the
  // constructor.
  return it == mcp_.end() ? nullptr : &it->second;
}

bool CatalogTables::has_python_tool(std::string_view name) const {
  return catalog_->python().contains(std::string(name));
}

const config::ToolConfig* CatalogTables::declarative_tool(std::string_view name) const {
  auto it = catalog_->declarative().find(std::string(name));
  return it == catalog_->declarative().end() ? nullptr : &it->second.config;
}

}  // namespace kelo::assembly
