/*
 * Binds a Python call's positional and keyword arguments to a fixed list of parameter names,
 * raising TypeError in CPython's wording when the call does not fit. type_name supplies an
 * object's type name for such messages. bind_arguments fills `out` with borrowed references in
 * three passes: positionals first, then keywords by name, then a check that every required leading
 * slot is filled.
 */
#include "python/binding.hpp"

#include <vector>

namespace kelo::python {

std::string type_name(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyObject* name = PyObject_GetAttrString(type, "__name__");
  std::string out = "?";
  if (name) {
    // A failure anywhere in reading __name__ leaves "?" and the error is cleared below, so the
    // caller never sees an exception from here.
    if (const char* s = PyUnicode_AsUTF8AndSize(name, nullptr)) out = s;
    Py_DECREF(name);
  }
  PyErr_Clear();
  return out;
}

void set_argument_error(const char* name, const std::string& reason) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, reason.c_str());
}

bool bind_arguments(const char* qualname, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    std::size_t required, PyObject** out) {
  std::vector<const char*> list(names);
  const std::size_t n = list.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  // Worked example: names {a, b, c}, required 1, four positionals gives "takes from 1 to 3
  // positional arguments but 4 were given".
  if (static_cast<std::size_t>(npos) > n) {
    std::string takes = required == n ? std::to_string(n) : "from " + std::to_string(required) + " to " + std::to_string(n);
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", qualname, takes.c_str(),
                 n == 1 && required == n ? "" : "s", npos, npos == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* k = PyUnicode_AsUTF8AndSize(key, nullptr);
      // A key that is not a str leaves the conversion's error set and fails the whole bind.
      if (!k) return false;
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i)
        if (std::string(list[i]) == k) idx = i;
      if (idx == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", qualname, k);
        return false;
      }
      // A keyword naming a slot already filled, by position or by an earlier keyword, is refused.
      if (out[idx]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname, k);
        return false;
      }
      out[idx] = value;
    }
  }
  std::vector<std::string> missing;
  // Only the first `required` slots are checked; an optional slot left unfilled stays nullptr.
  for (std::size_t i = 0; i < required; ++i)
    if (!out[i]) missing.push_back(std::string("'") + list[i] + "'");
  if (!missing.empty()) {
    std::string names_text;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // Joins names as CPython does: "'a' and 'b'" for two, "'a', 'b', and 'c'" for three or more.
      if (i > 0) names_text += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      names_text += missing[i];
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", qualname, missing.size(),
                 missing.size() == 1 ? "" : "s", names_text.c_str());
    return false;
  }
  return true;
}

}  // namespace kelo::python
