// The bridge through which runtimes find and call a project's Python tools.
#pragma once

#include <filesystem>
#include <memory>

#include "config/loader.hpp"
#include "runtime/assembly/tool_catalog.hpp"
#include "runtime/executor/action_executor.hpp"

namespace kelo::python {

// Discovery in the catalog's form (tools with their callables) and in project loading's (names).
assembly::PythonToolScan catalog_discovery(const std::filesystem::path& root);
config::PythonToolScan loader_discovery(const std::filesystem::path& root);

// Runs a Python tool of a runtime's catalog on the calling thread, taking the GIL itself.
class PythonToolBridge final : public runtime::PythonToolInvoker {
 public:
  engine::ToolResult run(const std::string& name, const json::Value& arguments,
                         const std::shared_ptr<const runtime::ToolTables>& tables) override;
};

// Installs the bridge as the process-wide Python tool seam of runtime builds. 0 on success.
int install_python_tools();

}  // namespace kelo::python
