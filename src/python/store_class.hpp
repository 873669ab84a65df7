// The Python class `EventStore`: a shared handle to a core event store.
#pragma once

#include <Python.h>

#include "events/store/store.hpp"

namespace kelo::python {

struct StoreObject {
  PyObject_HEAD
  int borrow;
  events::EventStorePtr* store;
};

PyTypeObject* store_type();
// A new `EventStore` object sharing `store`.
PyObject* wrap_store(events::EventStorePtr store);
int add_store_class(PyObject* module);

}  // namespace kelo::python
