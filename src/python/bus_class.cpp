/*
 * Defines Python's EventBus and Subscription types over the event bus. An EventBus wraps a shared
 * bus built on an EventStore; publish clones a Python Event and persists it, and the subscribe
 * methods return Subscriptions whose recv, try_recv and iteration yield cloned events. Each Python
 * object keeps a borrow counter, checked through BorrowGuard before each use, and a heap-held
 * shared pointer. Methods copy that pointer out before releasing the GIL for blocking bus calls.
 * Type objects are created on first use and cached.
 */
#include "python/bus_class.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "events/store/effect_barrier.hpp"
#include "platform/task/task.hpp"
#include "python/binding.hpp"
#include "python/common.hpp"
#include "python/event_class.hpp"
#include "python/module.hpp"
#include "python/store_class.hpp"

namespace kelo::python {
namespace {

// Instance layout of EventBus: a borrow counter and a heap-allocated shared pointer to the bus,
// deleted in bus_dealloc.
struct BusObject {
  PyObject_HEAD
  int borrow;
  events::EventBusPtr* bus;
};

// One receiver at a time, in arrival order.
struct SubscriptionCell {
  explicit SubscriptionCell(events::Subscription s) : sub(std::move(s)) {}
  // Held for a receiver's whole wait, not only around the queue access, so a second caller blocks
  // until the first returns.
  task::FairMutex mutex;
  events::Subscription sub;
};

struct SubscriptionObject {
  PyObject_HEAD
  int borrow;
  // Held through a heap-allocated shared pointer that receive copies, so the cell outlives the
  // Python object while a GIL-free wait is still running.
  std::shared_ptr<SubscriptionCell>* cell;
};

BusObject* as_bus(PyObject* self) { return reinterpret_cast<BusObject*>(self); }
SubscriptionObject* as_sub(PyObject* self) { return reinterpret_cast<SubscriptionObject*>(self); }

// Methods taking keywords have three parameters, so they are cast through a void function pointer
// to the PyCFunction type that PyMethodDef stores.
#define KELO_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// ---- Subscription ----

PyObject* wrap_subscription(events::Subscription sub) {
  PyTypeObject* type = subscription_type();
  if (!type) return nullptr;
  PyObject* self = alloc_instance(type);
  if (!self) return raise_panic("failed to create a Subscription object");
  as_sub(self)->borrow = 0;
  as_sub(self)->cell = new std::shared_ptr<SubscriptionCell>(std::make_shared<SubscriptionCell>(std::move(sub)));
  return self;
}

void subscription_dealloc(PyObject* self) {
  delete as_sub(self)->cell;
  free_instance(self);
}

PyObject* received(std::expected<events::SharedEvent, task::RecvError> r) {
  if (!r) Py_RETURN_NONE;  // time-out and a closed, drained queue look the same
  // The Python Event gets its own clone of the shared event.
  return wrap_event((*r)->clone());
}

// Waits for the next event; `timeout` absent means no time-out. The GIL is released throughout.
PyObject* receive(PyObject* self, std::optional<std::chrono::nanoseconds> timeout) {
  BorrowGuard g;
  if (!g.shared(as_sub(self)->borrow)) return nullptr;
  // A copy of the pointer, not a reference, because the GIL is released next and the wrapper could
  // be freed meanwhile.
  std::shared_ptr<SubscriptionCell> cell = *as_sub(self)->cell;
  auto r = without_gil([&] {
    std::lock_guard lock(cell->mutex);
    // The deadline counts from the moment this caller holds the receiving end.
    task::Deadline deadline = task::kNoDeadline;
    if (timeout) {
      auto now = task::Clock::now();
      // Saturates: a time-out at least as long as the room left before the deadline type's maximum
      // waits without end instead of overflowing; a 2 s time-out simply gives now + 2 s.
      auto room = task::Deadline::max() - now;
      deadline = *timeout >= room ? task::kNoDeadline : now + std::chrono::duration_cast<task::Clock::duration>(*timeout);
    }
    // The token is never cancelled; a time-out or a closed queue comes back as an error that
    // received turns into None.
    return cell->sub.recv(task::CancelToken::never(), deadline);
  });
  return received(std::move(r));
}

PyObject* sub_recv(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("Subscription.recv", args, kwargs, {"timeout_secs"}, 0, a)) return nullptr;
    std::optional<std::chrono::nanoseconds> timeout;
    // An absent timeout_secs and None both mean no time-out.
    if (a[0] && a[0] != Py_None) {
      double secs = PyFloat_AsDouble(a[0]);
      // -1.0 with an error set is how PyFloat_AsDouble reports failure; only a TypeError is
      // reworded as an argument error, and other errors pass through unchanged.
      if (secs == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
          PyErr_Clear();
          set_argument_error("timeout_secs", conversion_reason(a[0], "float"));
        }
        return nullptr;
      }
      // 2^64 seconds and more, negative, NaN and infinite values are no duration.
      if (!(secs >= 0.0) || !std::isfinite(secs) || secs >= 18446744073709551616.0) {
        PyErr_Format(PyExc_ValueError, "argument 'timeout_secs': invalid duration %R", a[0]);
        return nullptr;
      }
      // Beyond what the clock can hold the wait has no end in practice.
      constexpr double kMaxNanos = 9.0e18;
      // For example, 1.5 s gives 1.5e9 ns, while 9.5e9 s gives 9.5e18 ns, past the cap, so the
      // wait becomes nanoseconds::max().
      double nanos = secs * 1e9;
      timeout = nanos >= kMaxNanos ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
    }
    return receive(self, timeout);
  });
}

PyObject* sub_try_recv(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_arguments("Subscription.try_recv", args, kwargs, {}, 0, nullptr)) return nullptr;
    BorrowGuard g;
    if (!g.shared(as_sub(self)->borrow)) return nullptr;
    SubscriptionCell& cell = **as_sub(self)->cell;
    // Keeps the GIL: a receiver that holds the mutex may be waiting for Python, so never wait here.
    if (!cell.mutex.try_lock()) Py_RETURN_NONE;
    auto r = cell.sub.try_recv();
    cell.mutex.unlock();
    return received(std::move(r));
  });
}

PyObject* sub_iter(PyObject* self) {
  // A Subscription is its own iterator.
  Py_INCREF(self);
  return self;
}

PyObject* sub_next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    // Iteration waits without a time-out, so a None here means the bus is closed and drained,
    // which ends the loop.
    PyObject* r = receive(self, std::nullopt);
    if (r == Py_None) {
      Py_DECREF(r);
      return nullptr;  // exhaustion without an error set: StopIteration
    }
    return r;
  });
}

PyObject* sub_repr(PyObject*) { return PyUnicode_FromString("Subscription()"); }

// Each docstring opens with CPython's "name($self, …)\n--\n\n" form, from which Python reads the
// text signature.
PyMethodDef g_sub_methods[] = {
    {"recv", KELO_METH(sub_recv), kArgs,
     "recv($self, timeout_secs=None)\n--\n\nReceive the next event, blocking until one is available.\n\nArgs:\n"
     "    timeout_secs: Optional timeout in seconds. Returns None on timeout.\n\n"
     "Returns None if the bus is closed or timeout expires."},
    {"try_recv", KELO_METH(sub_try_recv), kArgs,
     "try_recv($self)\n--\n\nTry to receive an event without blocking. Returns None if no event is ready."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_sub_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(subscription_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(sub_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(sub_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(sub_next)},
    {Py_tp_methods, g_sub_methods},
    {Py_tp_doc, const_cast<char*>("A subscription to events from the EventBus.\n\n"
                                  "Supports blocking recv with optional timeout, non-blocking try_recv,\n"
                                  "and Python iteration protocol.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass Subscription.
PyType_Spec g_sub_spec = {"kelo._kelo_core.Subscription", sizeof(SubscriptionObject), 0, Py_TPFLAGS_DEFAULT,
                          g_sub_slots};

// ---- EventBus ----

PyObject* bus_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("EventBus", args, kwargs, {"store"}, 1, a)) return nullptr;
    if (!arg_instance(a[0], store_type(), "store", "EventStore")) return nullptr;
    auto* store = reinterpret_cast<StoreObject*>(a[0]);
    BorrowGuard g;
    // The store is borrowed only while the bus is built from it.
    if (!g.shared(store->borrow)) return nullptr;
    auto bus = std::make_shared<events::EventBus>(*store->store);
    PyObject* self = alloc_instance(type);
    if (!self) return nullptr;
    as_bus(self)->borrow = 0;
    as_bus(self)->bus = new events::EventBusPtr(std::move(bus));
    return self;
  });
}

void bus_dealloc(PyObject* self) {
  delete as_bus(self)->bus;
  free_instance(self);
}

PyObject* publish(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("EventBus.publish", args, kwargs, {"event"}, 1, a)) return nullptr;
    if (!arg_instance(a[0], event_type(), "event", "Event")) return nullptr;
    auto* ev = reinterpret_cast<EventObject*>(a[0]);
    events::Event copy;
    {
      BorrowGuard held;
      if (!held.shared(ev->borrow)) return nullptr;
      copy = ev->event->clone();
    }
    BorrowGuard g;
    if (!g.shared(as_bus(self)->borrow)) return nullptr;
    events::EventBusPtr bus = *as_bus(self)->bus;
    auto r = without_gil([&] {
      auto sequence = bus->publish(std::move(copy));
      (void)events::sync_before_effect();  // the caller's code comes next: the event is on the disk
      return sequence;
    });
    // A failed publish raises RuntimeError with the error's text; if that text cannot become a
    // Python string, the conversion's own error stays set instead.
    if (!r) {
      PyObject* m = to_py_str(r.error().to_string());
      if (m) {
        PyErr_SetObject(PyExc_RuntimeError, m);
        Py_DECREF(m);
      }
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* subscribe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_arguments("EventBus.subscribe", args, kwargs, {}, 0, nullptr)) return nullptr;
    BorrowGuard g;
    if (!g.shared(as_bus(self)->borrow)) return nullptr;
    events::EventBusPtr bus = *as_bus(self)->bus;
    // Subscribing runs without the GIL, like publishing.
    auto sub = without_gil([&] { return bus->subscribe(); });
    return wrap_subscription(std::move(sub));
  });
}

PyObject* subscribe_correlation(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("EventBus.subscribe_correlation", args, kwargs, {"correlation_id"}, 1, a)) return nullptr;
    uuid::Uuid id;
    // A value that is not a valid UUID stops the call here, before the bus is borrowed.
    if (!arg_uuid(a[0], "correlation_id", id)) return nullptr;
    BorrowGuard g;
    if (!g.shared(as_bus(self)->borrow)) return nullptr;
    events::EventBusPtr bus = *as_bus(self)->bus;
    auto sub = without_gil([&] { return bus->subscribe_correlation(id); });
    return wrap_subscription(std::move(sub));
  });
}

PyObject* bus_repr(PyObject*) { return PyUnicode_FromString("EventBus()"); }

PyMethodDef g_bus_methods[] = {
    {"publish", KELO_METH(publish), kArgs,
     "publish($self, event)\n--\n\nPublish an event to the bus. Persists to store first, then delivers to subscribers."},
    {"subscribe", KELO_METH(subscribe), kArgs, "subscribe($self)\n--\n\nSubscribe to all events. Returns a Subscription."},
    {"subscribe_correlation", KELO_METH(subscribe_correlation), kArgs,
     "subscribe_correlation($self, correlation_id)\n--\n\nSubscribe to events matching a specific correlation ID."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_bus_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(bus_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bus_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(bus_repr)},
    {Py_tp_methods, g_bus_methods},
    {Py_tp_doc, const_cast<char*>("EventBus(store)\n--\n\nPython wrapper for the in-process event bus.\n\n"
                                  "Persists events to the store (source of truth), then fans out to subscribers.")},
    {0, nullptr},
};

PyType_Spec g_bus_spec = {"kelo._kelo_core.EventBus", sizeof(BusObject), 0, Py_TPFLAGS_DEFAULT, g_bus_slots};

}  // namespace

PyTypeObject* bus_type() {
  static PyTypeObject* type = nullptr;
  // Created on the first call and kept for the life of the process; a failed creation leaves it
  // null, so the next call tries again.
  if (!type) type = create_type(&g_bus_spec, "EventBus");
  return type;
}

PyTypeObject* subscription_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = create_type(&g_sub_spec, "Subscription");
  return type;
}

// Wraps a bus that already exists, with no store argument needed, unlike bus_new.
PyObject* wrap_bus(events::EventBusPtr bus) {
  PyTypeObject* type = bus_type();
  if (!type) return nullptr;
  PyObject* self = alloc_instance(type);
  if (!self) return raise_panic("failed to create an EventBus object");
  as_bus(self)->borrow = 0;
  as_bus(self)->bus = new events::EventBusPtr(std::move(bus));
  return self;
}

// Adds both types to the module, creating them if needed; returns -1 on the first type that is
// missing or cannot be added.
int add_bus_classes(PyObject* module) {
  for (auto [name, type] : {std::pair{"EventBus", bus_type()}, std::pair{"Subscription", subscription_type()}}) {
    if (!type) return -1;
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    if (add_to_module(module, name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  return 0;
}

}  // namespace kelo::python
