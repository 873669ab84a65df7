// The Python classes `EventBus` (a shared handle to a core bus) and `Subscription` (one receiving
// end behind a fair mutex; it holds no handle to its bus, so it never keeps the bus alive).
#pragma once

#include <Python.h>

#include "events/bus/bus.hpp"

namespace kelo::python {

PyTypeObject* bus_type();
PyTypeObject* subscription_type();
// A new `EventBus` object sharing `bus`.
PyObject* wrap_bus(events::EventBusPtr bus);
int add_bus_classes(PyObject* module);

}  // namespace kelo::python
