// The module's contents, in the order in which they appear in `__all__`.
#include "python/module.hpp"

namespace kelo::python {

int add_cli_main(PyObject* module);
int add_event_class(PyObject* module);
int add_store_class(PyObject* module);
int add_bus_classes(PyObject* module);
int add_tool_registry_class(PyObject* module);
int add_runtime_classes(PyObject* module);
int install_python_tools();

int register_all(PyObject* module) {
  if (add_event_class(module) < 0) return -1;
  if (add_store_class(module) < 0) return -1;
  if (add_bus_classes(module) < 0) return -1;
  if (add_tool_registry_class(module) < 0) return -1;
  if (add_runtime_classes(module) < 0) return -1;
  if (add_cli_main(module) < 0) return -1;
  // Runtimes built by the command line or the classes find the project's Python tools through this.
  if (install_python_tools() < 0) return -1;
  return 0;
}

}  // namespace kelo::python
