// Argument binding shared by the module's functions and methods, with CPython's own wording.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string>

namespace kelo::python {

// Binds positional `args` and keyword `kwargs` to `names` (the first `required` are required).
// `qualname` is the callable's qualified name without parentheses ("cli_main", "Event.with_causation").
// On success `out[i]` holds a borrowed reference or nullptr for an absent optional parameter.
bool bind_arguments(const char* qualname, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    std::size_t required, PyObject** out);

// Sets TypeError "argument '{name}': {reason}".
void set_argument_error(const char* name, const std::string& reason);

// The type name of an object, as CPython shows it in messages.
std::string type_name(PyObject* obj);

}  // namespace kelo::python
