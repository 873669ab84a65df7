// `cli_main(args)`: the whole `kelo` command line, run inside the calling Python process.
#include <Python.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args/args.hpp"
#include "cli/dispatcher.hpp"
#include "cli/exit.hpp"
#include "python/binding.hpp"
#include "python/module.hpp"

namespace kelo::python {
namespace {

void flush_python_streams() {
  PyGILState_STATE state = PyGILState_Ensure();
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream && stream != Py_None) {
      PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
      Py_XDECREF(r);
    }
  }
  PyErr_Clear();
  PyGILState_Release(state);
}

// Python read the environment into `os.environ` when it started; the `.env` entries set since then
// are taken into it, so that a Python tool reads them as child processes do.
void take_environment(const std::vector<std::string>& keys) {
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* os = PyImport_ImportModule("os");
  PyObject* environ = os ? PyObject_GetAttrString(os, "environ") : nullptr;
  for (const std::string& key : keys) {
    if (!environ) break;
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) continue;
    PyObject* k = PyUnicode_DecodeFSDefault(key.c_str());
    PyObject* v = PyUnicode_DecodeFSDefault(value);
    if (k && v) {
      PyObject* known = PyObject_GetItem(environ, k);
      // An entry Python already holds with this value is left alone.
      if (!known || PyObject_RichCompareBool(known, v, Py_EQ) != 1) {
        PyErr_Clear();
        if (PyObject_SetItem(environ, k, v) != 0) PyErr_Clear();
      }
      Py_XDECREF(known);
    }
    PyErr_Clear();
    Py_XDECREF(k);
    Py_XDECREF(v);
  }
  Py_XDECREF(environ);
  Py_XDECREF(os);
  PyErr_Clear();
  PyGILState_Release(state);
}

PyObject* cli_main(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_arguments("cli_main", args, kwargs, {"args"}, 1, bound)) return nullptr;
  PyObject* seq = bound[0];
  if (PyUnicode_Check(seq)) {
    set_argument_error("args", "Can't extract `str` to `Vec`");
    return nullptr;
  }
  if (!PySequence_Check(seq)) {
    set_argument_error("args", "'" + type_name(seq) + "' object cannot be converted to 'Sequence'");
    return nullptr;
  }
  std::vector<std::string> argv;
  bool invalid_utf8 = false;
  PyObject* iter = PyObject_GetIter(seq);
  if (!iter) return nullptr;
  while (PyObject* item = PyIter_Next(iter)) {
    if (!PyUnicode_Check(item)) {
      set_argument_error("args", "'" + type_name(item) + "' object cannot be converted to 'str'");
      Py_DECREF(item);
      Py_DECREF(iter);
      return nullptr;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
    if (!utf8) {
      // Python hands bytes of argv that are not UTF-8 over as lone surrogates, which have no UTF-8
      // form: that is a usage error of the command line, not an exception for the caller.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        Py_DECREF(item);
        Py_DECREF(iter);
        return nullptr;
      }
      PyErr_Clear();
      invalid_utf8 = true;
      argv.emplace_back();
    } else {
      argv.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    Py_DECREF(item);
  }
  Py_DECREF(iter);
  if (PyErr_Occurred()) return nullptr;

  cli::set_flush_hook(flush_python_streams);
  cli::set_environment_hook(take_environment);
  if (invalid_utf8) {
    std::string display = "kelo";
    if (!argv.empty() && !argv.front().empty()) {
      auto slash = argv.front().find_last_of('/');
      display = slash == std::string::npos ? argv.front() : argv.front().substr(slash + 1);
    }
    Py_BEGIN_ALLOW_THREADS;
    cli::write_err(cli::format_cli_error(display, "invalid UTF-8 was detected in one or more arguments"));
    cli::exit_process(2);
    Py_END_ALLOW_THREADS;
  }
  Py_BEGIN_ALLOW_THREADS;
  cli::cli_run(argv);
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef g_cli_main_def = {
    "cli_main",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(cli_main)),
    METH_VARARGS | METH_KEYWORDS,
    "cli_main(args)\n--\n\n"
    "Run the CLI from Python with an explicit argv (e.g. `[\"kelo\", \"init\"]`).\n\n"
    "Releases the GIL for the duration of the CLI run. The command line drives its own\n"
    "asynchronous runtime, and Python tools called back from that runtime's worker threads\n"
    "must take the GIL, which they could not do if the calling thread kept holding it.",
};

}  // namespace

int add_cli_main(PyObject* module) {
  PyObject* fn = PyCFunction_NewEx(&g_cli_main_def, nullptr, nullptr);
  return add_to_module(module, "cli_main", fn);
}

}  // namespace kelo::python
