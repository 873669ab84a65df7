/*
 * Fills a handlers::RunServices field by field from a runtime; the shared pointers are copied, so
 * both refer to the same instances, and any field not set here keeps its default.
 */
#include "runtime/assembly/services/run_services.hpp"

namespace kelo::assembly {

handlers::RunServices run_services(const Runtime& runtime) {
  handlers::RunServices s;
  s.project = runtime.project;
  s.project_root = runtime.root.string();
  s.store = runtime.store;
  s.bus = runtime.bus;
  s.provider = runtime.llm;
  s.catalog = runtime.catalog;
  s.executor = runtime.executor;
  s.orchestrator = runtime.orchestrator;
  s.shell_pool = runtime.shell_pool;
  s.default_approval_channel = runtime.approval_channel;
  s.approval_timeout = runtime.approval_timeout;
  return s;
}

}  // namespace kelo::assembly
