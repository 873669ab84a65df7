// The Python class `Event`: one owned copy of a core event.
#pragma once

#include <Python.h>

#include "events/event.hpp"

namespace kelo::python {

struct EventObject {
  PyObject_HEAD
  int borrow;
  events::Event* event;
};

// The type object, created on first use; nullptr with a panic set on failure.
PyTypeObject* event_type();
// A new `Event` object owning `event`.
PyObject* wrap_event(events::Event event);
// Adds the class to the module.
int add_event_class(PyObject* module);

}  // namespace kelo::python
