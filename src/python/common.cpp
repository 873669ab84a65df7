/*
 * Implements the shared binding helpers. A borrow guard keeps a per-object counter of shared and
 * exclusive borrows. A lazily created panic exception, derived from BaseException, carries C++
 * failures into Python. Heap types are created, and their instances allocated and freed, through
 * the type's own slots. Argument converters return false and leave a Python error pending in the
 * module's wording, and take_error_text turns a pending error into "QualName: message" text and
 * clears it.
 */
#include "python/common.hpp"

#include "platform/uuid/parse.hpp"
#include "python/binding.hpp"

namespace kelo::python {

// Fails only while an exclusive borrow holds (state -1). Otherwise it counts one more reader, e.g.
// 2 becomes 3, and remembers the counter so that release can undo the change.
bool BorrowGuard::shared(int& state) {
  if (state < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  ++state;
  state_ = &state;
  exclusive_ = false;
  return true;
}

// Succeeds only on a free object (state 0). It marks the state -1, so every later shared or
// exclusive attempt fails until this guard releases.
bool BorrowGuard::exclusive(int& state) {
  if (state != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  state = -1;
  state_ = &state;
  exclusive_ = true;
  return true;
}

// Only the first call acts, because the counter pointer is cleared afterwards; the destructor
// after an early release changes nothing. An exclusive borrow resets the state to 0, and a shared
// one removes one reader.
void BorrowGuard::release() {
  if (!state_) return;
  if (exclusive_) *state_ = 0;
  else --*state_;
  state_ = nullptr;
}

PyObject* panic_type() {
  // Created under the GIL on first use and kept for the life of the process.
  static PyObject* type = nullptr;
  // Deriving from BaseException keeps Python `except Exception` handlers from catching it. If
  // creation fails, `type` stays null and the next call tries again.
  if (!type) type = PyErr_NewException("kelo._kelo_core.PanicException", PyExc_BaseException, nullptr);
  return type;
}

PyObject* raise_panic(const std::string& message) {
  PyObject* type = panic_type();
  if (!type) return nullptr;  // the creation error is pending
  PyObject* text = to_py_str(message);
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return nullptr;
}

PyTypeObject* create_type(PyType_Spec* spec, const char* name) {
  PyObject* type = PyType_FromSpec(spec);
  if (!type) {
    // The creation error is printed, which also clears it, before raise_panic sets the panic in
    // its place.
    PyErr_Print();
    raise_panic(std::string("failed to create type object for ") + name);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyType_GetName(type);
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
  Py_DECREF(name);
  return nullptr;
}

PyObject* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  // The instance is allocated and freed through the type's own tp_alloc and tp_free slots, as heap
  // types created from a spec require.
  return alloc(type, 0);
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type. That reference is dropped only after
  // the memory is freed, so the type outlives the free call.
  Py_DECREF(type);
}

std::string conversion_reason(PyObject* obj, std::string_view expected) {
  return "'" + type_name(obj) + "' object cannot be converted to '" + std::string(expected) + "'";
}

bool arg_str(PyObject* obj, const char* name, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    set_argument_error(name, conversion_reason(obj, "str"));
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!utf8) {
    // Lone surrogates cannot become UTF-8: that is a conversion failure of this argument.
    if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      std::string text = take_error_text();
      set_argument_error(name, text);
    }
    return false;
  }
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool arg_opt_str(PyObject* obj, const char* name, std::optional<std::string>& out) {
  out.reset();
  if (!obj || obj == Py_None) return true;
  std::string s;
  if (!arg_str(obj, name, s)) return false;
  out = std::move(s);
  return true;
}

bool arg_u64(PyObject* obj, const char* name, std::uint64_t& out) {
  if (!PyLong_Check(obj)) {
    set_argument_error(name, conversion_reason(obj, "int"));
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // PyLong_AsUnsignedLongLong returns all ones together with an error for negative or too large
  // values. Checking PyErr_Occurred tells that apart from a genuine 2^64 - 1.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;  // OverflowError as it is
  out = v;
  return true;
}

bool arg_instance(PyObject* obj, PyTypeObject* type, const char* name, const char* expected) {
  // A null `type` means its creation failed earlier; false is returned without setting a new
  // error.
  if (!type) return false;
  if (!PyObject_TypeCheck(obj, type)) {
    set_argument_error(name, conversion_reason(obj, expected));
    return false;
  }
  return true;
}

bool arg_uuid(PyObject* obj, const char* name, uuid::Uuid& out) {
  std::string text;
  if (!arg_str(obj, name, text)) return false;
  auto parsed = uuid::parse(text);
  if (!parsed) {
    // ValueError rather than TypeError: the argument is a str, and only its content is wrong.
    std::string msg = "Invalid UUID: " + parsed.error();
    PyObject* m = to_py_str(msg);
    if (m) {
      PyErr_SetObject(PyExc_ValueError, m);
      Py_DECREF(m);
    }
    return false;
  }
  out = *parsed;
  return true;
}

PyObject* to_py_str(std::string_view s) {
  // "replace" turns invalid UTF-8 bytes into U+FFFD, so the bytes themselves never cause a
  // decoding error.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // With no error pending, the result is empty text.
  if (!type) return "";
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out = "?";
  // "?" stays in place when the qualified name cannot be read. Errors from that lookup are cleared
  // so that str() below runs with no error pending.
  if (PyType_Check(type)) {
    if (PyObject* qn = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type))) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(qn, &n)) out.assign(s, static_cast<std::size_t>(n));
      Py_DECREF(qn);
    }
    PyErr_Clear();
  }
  out += ": ";
  PyObject* str = value ? PyObject_Str(value) : nullptr;
  const char* s = nullptr;
  Py_ssize_t n = 0;
  if (str) s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s) out.append(s, static_cast<std::size_t>(n));
  else out += "<exception str() failed>";
  Py_XDECREF(str);
  // Clears any error raised by str(), so the function leaves no exception pending.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

PyObject* import(const char* name) { return PyImport_ImportModule(name); }

}  // namespace kelo::python
