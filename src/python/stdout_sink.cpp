#include "python/stdout_sink.hpp"

#include <Python.h>

#include <cstdio>

namespace kelo::python {

namespace {

void write_to_sys_stdout(std::string_view text) {
  // No console lock here: a terminal prompt holds it while it flushes sys.stdout under the GIL, and
  // that flush already puts these lines before the prompt.
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out == nullptr || out == Py_None) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  } else {
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    PyObject* written = str ? PyObject_CallMethod(out, "write", "O", str) : nullptr;
    PyObject* flushed = written ? PyObject_CallMethod(out, "flush", nullptr) : nullptr;
    Py_XDECREF(flushed);
    Py_XDECREF(written);
    Py_XDECREF(str);
    if (PyErr_Occurred()) PyErr_Clear();  // progress lines are not worth failing the run over
  }
  PyGILState_Release(gil);
}

}  // namespace

std::function<void(std::string_view)> python_stdout_sink() { return &write_to_sys_stdout; }

}  // namespace kelo::python
