/*
 * Converts between core JSON values and Python objects, and runs Python coroutines to completion
 * from synchronous C++ code. json_to_py and py_to_json both go through the text form handled by
 * Python's json module. run_coroutine tries asyncio.run first. Only when that fails because a loop
 * already runs on this thread does it fall back to run_on_new_thread. That function defines a
 * helper in __main__, runs the coroutine on a new threading.Thread with a fresh loop, joins the
 * thread, and returns the stored result or raises the stored exception again.
 */
#include "python/callables.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "platform/json/write.hpp"
#include "python/common.hpp"

namespace kelo::python {
namespace {

// Defined in __main__ by the fallback of run_coroutine; the loop it makes never becomes the
// thread's current loop.
constexpr const char* kRunCoroSource =
    "\n"
    "def _kelo_run_coro(coro, holder):\n"
    "    import asyncio\n"
    "    loop = asyncio.new_event_loop()\n"
    "    try:\n"
    "        holder[0] = loop.run_until_complete(coro)\n"
    "    except Exception as e:\n"
    "        holder[1] = e\n"
    "    finally:\n"
    "        loop.close()\n";

// Compiles `source` in mode `start` (Py_eval_input for one expression, Py_file_input for
// statements) and runs it with `globals` as both the global and the local namespace; the result is
// a new reference, or nullptr with the error set.
PyObject* eval_in(const char* source, int start, PyObject* globals) {
  PyObject* code = Py_CompileString(source, "<string>", start);
  if (!code) return nullptr;
  PyObject* result = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  return result;
}

// The two-slot list `holder` carries the outcome back from the thread: slot 0 gets the return
// value, slot 1 an Exception raised inside the coroutine. The lambda `done` drops every reference
// this function owns on each exit path; `main` and `globals` are borrowed and are not dropped.
PyObject* run_on_new_thread(PyObject* coro) {
  PyObject* threading = import("threading");
  if (!threading) return nullptr;
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = main ? PyModule_GetDict(main) : nullptr;  // borrowed
  PyObject* holder = nullptr;
  PyObject* fn = nullptr;
  PyObject* thread = nullptr;
  PyObject* result = nullptr;
  auto done = [&](PyObject* r) {
    Py_XDECREF(threading);
    Py_XDECREF(holder);
    Py_XDECREF(fn);
    Py_XDECREF(thread);
    return r;
  };
  if (!globals) return done(nullptr);
  // Code evaluated with these globals needs __builtins__ to reach `import` and the other
  // built-ins, and a bare __main__ dict may lack that entry.
  if (!PyDict_GetItemString(globals, "__builtins__")) {
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) return done(nullptr);
  }
  holder = eval_in("[None, None]", Py_eval_input, globals);
  if (!holder) return done(nullptr);
  // Py_file_input runs the def statement and returns None, which is dropped; the function now
  // lives in __main__'s dict and is looked up by name below.
  PyObject* defined = eval_in(kRunCoroSource, Py_file_input, globals);
  if (!defined) return done(nullptr);
  Py_DECREF(defined);
  fn = eval_in("_kelo_run_coro", Py_eval_input, globals);
  if (!fn) return done(nullptr);
  PyObject* thread_cls = PyObject_GetAttrString(threading, "Thread");
  if (!thread_cls) return done(nullptr);
  // Builds Thread(target=fn, args=(coro, holder)) from an empty positional tuple and a keyword
  // dict. A failure at any step leaves `thread` null, and the cleanup right after runs whichever
  // step stopped.
  PyObject* args = PyTuple_Pack(2, coro, holder);
  PyObject* kwargs = args ? PyDict_New() : nullptr;
  bool ok = kwargs && PyDict_SetItemString(kwargs, "target", fn) == 0 && PyDict_SetItemString(kwargs, "args", args) == 0;
  PyObject* empty = ok ? PyTuple_New(0) : nullptr;
  if (empty) thread = PyObject_Call(thread_cls, empty, kwargs);
  Py_XDECREF(empty);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_DECREF(thread_cls);
  if (!thread) return done(nullptr);
  PyObject* r = PyObject_CallMethod(thread, "start", nullptr);
  if (!r) return done(nullptr);
  Py_DECREF(r);
  // Let the new thread take the GIL before join blocks this one.
  Py_BEGIN_ALLOW_THREADS;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS;
  r = PyObject_CallMethod(thread, "join", nullptr);
  if (!r) return done(nullptr);
  Py_DECREF(r);
  // Slot 1 is still None unless the coroutine raised an Exception; in that case the exception is
  // raised again here with its own type and value.
  PyObject* exc = PyList_GetItem(holder, 1);  // borrowed
  if (!exc) return done(nullptr);
  if (exc != Py_None) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    return done(nullptr);
  }
  // Slot 0 is borrowed from the list, so it takes its own reference before `done` drops the list.
  result = PyList_GetItem(holder, 0);
  Py_XINCREF(result);
  return done(result);
}

}  // namespace

// Serializes `value` to compact JSON text and parses it back with json.loads, keeping the result
// only when it is a dict; for example, an array value ends in TypeError.
PyObject* json_to_py(const json::Value& value) {
  std::string text = json::to_compact(value);
  PyObject* json_mod = import("json");
  if (!json_mod) return nullptr;
  PyObject* loaded = PyObject_CallMethod(json_mod, "loads", "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
  Py_DECREF(json_mod);
  if (!loaded) return nullptr;
  if (!PyDict_Check(loaded)) {
    std::string msg = "Expected dict: " + conversion_reason(loaded, "dict");
    Py_DECREF(loaded);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return nullptr;
  }
  return loaded;
}

PyObject* py_to_json(PyObject* json_module, PyObject* obj) {
  return PyObject_CallMethod(json_module, "dumps", "(O)", obj);
}

PyObject* run_coroutine(PyObject* coro) {
  PyObject* asyncio = import("asyncio");
  if (!asyncio) return nullptr;
  PyObject* result = PyObject_CallMethod(asyncio, "run", "(O)", coro);
  Py_DECREF(asyncio);
  // asyncio.run refuses to start when a loop already runs on this thread. That case is recognized
  // by the phrase "running event loop" in the error text. Only then is the pending error dropped
  // and the coroutine handed to a new thread; any other failure is restored and returned
  // unchanged.
  if (result) return result;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  bool running_loop = false;
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      Py_ssize_t n = 0;
      if (const char* t = PyUnicode_AsUTF8AndSize(s, &n))
        running_loop = std::string_view(t, static_cast<std::size_t>(n)).find("running event loop") != std::string_view::npos;
      Py_DECREF(s);
    }
    // Clears any error raised by str() or the UTF-8 conversion, so that only the fetched error can
    // be restored.
    PyErr_Clear();
  }
  if (!running_loop) {
    PyErr_Restore(type, value, tb);
    return nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return run_on_new_thread(coro);
}

}  // namespace kelo::python
