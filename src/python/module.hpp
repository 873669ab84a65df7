// Registration of the module's classes and functions.
#pragma once

#include <Python.h>

namespace kelo::python {

// Sets `module.<name> = value` and appends `name` to `__all__`. Steals `value`. Returns -1 with a
// Python error set on failure.
int add_to_module(PyObject* module, const char* name, PyObject* value);

// Adds every class and function of the module, in their fixed order. Defined in register.cpp.
int register_all(PyObject* module);

}  // namespace kelo::python
