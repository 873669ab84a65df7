// Shared machinery of the module's classes: borrow states, the panic exception, argument
// conversion with the module's wording, type creation, and the Python-text form of errors.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/uuid/uuid.hpp"

namespace kelo::python {

// Borrow state of one object: 0 free, n > 0 shared borrows, -1 exclusive. Changed only under the GIL.
class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard(BorrowGuard&& o) noexcept : state_(std::exchange(o.state_, nullptr)), exclusive_(o.exclusive_) {}
  ~BorrowGuard() { release(); }

  // Takes a shared borrow; false with RuntimeError "Already mutably borrowed" set.
  bool shared(int& state);
  // Takes an exclusive borrow; false with RuntimeError "Already borrowed" set.
  bool exclusive(int& state);
  // Ends the borrow early (must run under the GIL).
  void release();

 private:
  int* state_ = nullptr;
  bool exclusive_ = false;
};

// The panic exception of the binding layer (derives directly from BaseException).
PyObject* panic_type();
// Raises the panic exception with `message`; returns nullptr for convenience.
PyObject* raise_panic(const std::string& message);

// Runs an entry point body; a C++ exception that escapes becomes the panic exception.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
  if constexpr (std::is_pointer_v<decltype(f())>) return nullptr;
  else return decltype(f())(-1);
}

// Creates a heap type from `spec`; on failure prints the Python error and raises the panic
// "failed to create type object for {name}".
PyTypeObject* create_type(PyType_Spec* spec, const char* name);
// tp_new of classes without a constructor: TypeError "No constructor defined for {}".
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// Allocates an instance of `type` with its tp_alloc slot; the caller fills its fields.
PyObject* alloc_instance(PyTypeObject* type);
// Frees an instance whose fields are already released (heap types hold a reference on their type).
void free_instance(PyObject* self);

// "'{type}' object cannot be converted to '{expected}'".
std::string conversion_reason(PyObject* obj, std::string_view expected);
// Text argument: false with TypeError "argument '{name}': ..." set.
bool arg_str(PyObject* obj, const char* name, std::string& out);
// Optional text argument: nullptr or None gives nothing.
bool arg_opt_str(PyObject* obj, const char* name, std::optional<std::string>& out);
// Unsigned 64-bit integer argument; a negative or too large int raises OverflowError unchanged.
bool arg_u64(PyObject* obj, const char* name, std::uint64_t& out);
// Instance of `type` (subclasses too); TypeError naming `expected` otherwise.
bool arg_instance(PyObject* obj, PyTypeObject* type, const char* name, const char* expected);

// A UUID argument given as text; false with ValueError "Invalid UUID: {reason}" set.
bool arg_uuid(PyObject* obj, const char* name, uuid::Uuid& out);

// A Python str from UTF-8 bytes (invalid bytes replaced).
PyObject* to_py_str(std::string_view s);

// The text of the pending Python error, fetched and cleared: the type's qualified name, ": " and
// str() of the value ("<exception str() failed>" when str() itself fails).
std::string take_error_text();

// Imports a module by name; nullptr with the error set on failure.
PyObject* import(const char* name);

// Releases the GIL around `f` (which must not touch Python objects).
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  PyThreadState* ts = PyEval_SaveThread();
  struct Restore {
    PyThreadState* ts;
    ~Restore() { PyEval_RestoreThread(ts); }
  } restore{ts};
  return f();
}

}  // namespace kelo::python
