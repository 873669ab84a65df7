// Entry point of the extension module `_kelo_core`.
#include <Python.h>

#include <atomic>

#include "python/module.hpp"

namespace {

constexpr const char* kModuleDoc = "The native Python module. Importable as `from kelo import _kelo_core`.";

// m_size -1 declares that the module keeps its state in globals and cannot be re-initialised per
// interpreter.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_kelo_core",
    kModuleDoc,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Set by the first PyInit__kelo_core call for the rest of the process, so any later initialisation
// is refused.
std::atomic<bool> g_initialised{false};

}  // namespace

namespace kelo::python {

// On every path the reference to value is released, matching the stolen reference; __all__ is
// created as an empty list when the module lacks one.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
  // Steals `value`, like PyModule_AddObject, and keeps __all__ in order of addition.
  if (value == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* pyname = PyUnicode_FromString(name);
  int rc = pyname != nullptr ? PyList_Append(all, pyname) : -1;
  Py_XDECREF(pyname);
  Py_DECREF(all);
  if (rc < 0 || PyObject_SetAttrString(module, name, value) < 0) {
    Py_DECREF(value);
    return -1;
  }
  Py_DECREF(value);
  return 0;
}

}  // namespace kelo::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kelo_core(void) {
  // exchange checks and sets the flag in one atomic step, so two racing calls cannot both proceed.
  if (g_initialised.exchange(true)) {
    PyErr_SetString(PyExc_ImportError,
                    "the module `_kelo_core` may be initialised only once per interpreter process");
    return nullptr;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  // On a failed registration the half-filled module is dropped and the error set during
  // registration stands.
  if (kelo::python::register_all(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
