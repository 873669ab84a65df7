// The module's contents, in the order in which they appear in `__all__`.
#include "python/module.hpp"

namespace kelo::python {

int add_cli_main(PyObject* module);

int register_all(PyObject* module) {
  if (add_cli_main(module) < 0) return -1;
  return 0;
}

}  // namespace kelo::python
