// How the core calls Python code: JSON values to keyword dicts, Python objects to JSON text, and
// coroutines run to completion from synchronous code. All run with the GIL held and return a new
// reference, or nullptr with a Python error set.
#pragma once

#include <Python.h>

#include "platform/json/value.hpp"

namespace kelo::python {

// A new dict from a JSON object value, through its compact text and `json.loads`.
// TypeError "Expected dict: ..." for any other value.
PyObject* json_to_py(const json::Value& value);

// `json_module.dumps(obj)` with default options.
PyObject* py_to_json(PyObject* json_module, PyObject* obj);

// The value `coro` returns: `asyncio.run(coro)`, or, when an event loop already runs on this
// thread, a run on a new thread with a new loop.
PyObject* run_coroutine(PyObject* coro);

}  // namespace kelo::python
