// The module's contents, in the order in which they appear in `__all__`.
#include "python/module.hpp"

namespace kelo::python {

int register_all(PyObject* module) {
  (void)module;
  return 0;
}

}  // namespace kelo::python
