/*
 * Defines the Python type `EventStore`, whose objects hold a heap-allocated
 * `events::EventStorePtr` and a borrow counter. An object is built either by `store_new`, which
 * opens an SQLite store at the given path, or by `wrap_store`, which wraps a store that already
 * exists. Every query method parses its arguments and then goes through `store_call`, which takes
 * a shared borrow, runs the store operation with the GIL released and converts the result into a
 * Python value. A `StoreError` becomes `RuntimeError` from the methods and `OSError` from the
 * constructor. `store_type` builds the type once from `g_spec`, and `add_store_class` exposes it
 * on the module.
 */
#include "python/store_class.hpp"

#include <string>
#include <vector>

#include "events/store/effect_barrier.hpp"
#include "events/store/factory.hpp"
#include "python/binding.hpp"
#include "python/common.hpp"
#include "python/event_class.hpp"
#include "python/module.hpp"

namespace kelo::python {
namespace {

// The cast is valid because `StoreObject` begins with `PyObject_HEAD`, so the object pointer and
// the struct pointer share one address.
StoreObject* as_store(PyObject* self) { return reinterpret_cast<StoreObject*>(self); }

// Always returns nullptr, so a caller can write `return raise_store_error(...)`. If the message
// cannot be turned into a Python str, the error from that conversion stays set in place of `type`.
PyObject* raise_store_error(PyObject* type, const events::StoreError& error) {
  if (PyObject* m = to_py_str(error.to_string())) {
    PyErr_SetObject(type, m);
    Py_DECREF(m);
  }
  return nullptr;
}

// Only `path` is accepted, and it is required. The store is opened before the instance is
// allocated, so a failed open leaves no half-built object behind.
PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("EventStore", args, kwargs, {"path"}, 1, a)) return nullptr;
    std::string path;
    if (!arg_str(a[0], "path", path)) return nullptr;
    // Opened with the GIL held: the constructor is not a waiting method.
    auto store = events::open_store(events::StoreBackend{events::StoreBackend::Sqlite{path}});
    // A failed open is reported as `OSError`, while a failed method on an open store is reported
    // as `RuntimeError` by `store_call`.
    if (!store) return raise_store_error(PyExc_OSError, store.error());
    PyObject* self = alloc_instance(type);
    if (!self) return nullptr;
    // A `borrow` of 0 means nothing holds a borrow. `BorrowGuard` reads and updates this counter
    // in every method.
    as_store(self)->borrow = 0;
    as_store(self)->store = new events::EventStorePtr(std::move(*store));
    return self;
  });
}

// Deletes the heap `EventStorePtr`, which releases this object's share of the store, and then
// frees the Python object.
void store_dealloc(PyObject* self) {
  delete as_store(self)->store;
  free_instance(self);
}

// Takes the events by value so that each one can be moved into its wrapper. On any failure, the
// wrapper built so far and the partial list are released and nullptr is returned with the error
// set.
PyObject* events_list(std::vector<events::Event> events) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (auto& e : events) {
    PyObject* obj = wrap_event(std::move(e));
    if (!obj || PyList_Append(list, obj) < 0) {
      Py_XDECREF(obj);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(obj);
  }
  return list;
}

// The common shape of the store methods: a shared borrow of the store, the operation without the
// GIL, then the conversion of its result.
template <class Op, class Convert>
PyObject* store_call(PyObject* self, Op&& op, Convert&& convert) {
  // The shared borrow lasts until `store_call` returns, which covers the whole operation and the
  // conversion of its result.
  BorrowGuard g;
  if (!g.shared(as_store(self)->borrow)) return nullptr;
  // A local copy of the handle, so the operation run without the GIL never reads this Python
  // object's fields.
  events::EventStorePtr store = *as_store(self)->store;
  auto result = without_gil([&] { return op(*store); });
  // The result is an expected-like value: its error goes to Python as `RuntimeError`, and its
  // value is moved into `convert`.
  if (!result) return raise_store_error(PyExc_RuntimeError, result.error());
  return convert(std::move(*result));
}

PyObject* u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// Needs an `Event` instance. The event is held under an exclusive borrow while it is cloned, so it
// cannot be changed during the copy.
PyObject* append(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("EventStore.append", args, kwargs, {"event"}, 1, a)) return nullptr;
    if (!arg_instance(a[0], event_type(), "event", "Event")) return nullptr;
    auto* ev = reinterpret_cast<EventObject*>(a[0]);
    BorrowGuard held;
    if (!held.exclusive(ev->borrow)) return nullptr;
    // The store writes the sequence into what it appends; the Python object keeps its own.
    events::Event copy = ev->event->clone();
    return store_call(self, [&](events::EventStore& s) {
      auto sequence = s.append(copy);
      (void)events::sync_before_effect();  // the caller's code comes next: the event is on the disk
      return sequence;
    }, u64);
  });
}

PyObject* read_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    // Both arguments are required; `from_seq` must convert to an unsigned 64-bit integer.
    if (!bind_arguments("EventStore.read_stream", args, kwargs, {"stream_id", "from_seq"}, 2, a)) return nullptr;
    std::string stream;
    std::uint64_t from = 0;
    if (!arg_str(a[0], "stream_id", stream) || !arg_u64(a[1], "from_seq", from)) return nullptr;
    return store_call(self, [&](events::EventStore& s) { return s.read_stream(stream, from); }, events_list);
  });
}

PyObject* read_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    // Both arguments are required unsigned 64-bit integers. They are passed to `read_all`
    // unchanged.
    if (!bind_arguments("EventStore.read_all", args, kwargs, {"from_global_seq", "limit"}, 2, a)) return nullptr;
    std::uint64_t from = 0, limit = 0;
    if (!arg_u64(a[0], "from_global_seq", from) || !arg_u64(a[1], "limit", limit)) return nullptr;
    return store_call(self, [&](events::EventStore& s) { return s.read_all(from, limit); }, events_list);
  });
}

PyObject* last_sequence(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("EventStore.last_sequence", args, kwargs, {"stream_id"}, 1, a)) return nullptr;
    std::string stream;
    if (!arg_str(a[0], "stream_id", stream)) return nullptr;
    return store_call(self, [&](events::EventStore& s) { return s.last_sequence(stream); }, u64);
  });
}

PyObject* count(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    // Of the two bound names, only the first is required, so `kind_tag` may be left out or passed
    // as None.
    if (!bind_arguments("EventStore.count", args, kwargs, {"stream_id", "kind_tag"}, 1, a)) return nullptr;
    std::string stream;
    std::optional<std::string> tag;
    if (!arg_str(a[0], "stream_id", stream) || !arg_opt_str(a[1], "kind_tag", tag)) return nullptr;
    return store_call(
        self,
        [&](events::EventStore& s) {
          // The `string_view` points into `tag`, which lives until `store_call` has returned.
          return s.count(stream, tag ? std::optional<std::string_view>(*tag) : std::nullopt);
        },
        u64);
  });
}

PyObject* verify_chain(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("EventStore.verify_chain", args, kwargs, {"stream_id"}, 1, a)) return nullptr;
    std::string stream;
    if (!arg_str(a[0], "stream_id", stream)) return nullptr;
    // Of the `ChainCounts` returned by the store, only `verified` reaches Python.
    return store_call(self, [&](events::EventStore& s) { return s.verify_chain(stream); },
                      [](events::ChainCounts c) { return u64(c.verified); });
  });
}

// The text is fixed and does not include the path.
PyObject* store_repr(PyObject*) { return PyUnicode_FromString("EventStore(sqlite)"); }

// The methods take (self, args, kwargs) because `kArgs` includes `METH_KEYWORDS`. The cast through
// `void (*)(void)` only fits them into the `PyCFunction` slot type.
#define KELO_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"append", KELO_METH(append), kArgs,
     "append($self, event)\n--\n\nAppend an event to its stream. Assigns the next sequence number.\n"
     "Returns the assigned sequence number."},
    {"read_stream", KELO_METH(read_stream), kArgs,
     "read_stream($self, stream_id, from_seq)\n--\n\nRead all events in a stream starting from `from_seq` (inclusive)."},
    {"read_all", KELO_METH(read_all), kArgs,
     "read_all($self, from_global_seq, limit)\n--\n\nRead events across all streams (global order)."},
    {"last_sequence", KELO_METH(last_sequence), kArgs,
     "last_sequence($self, stream_id)\n--\n\nGet the last sequence number for a stream, or 0 if empty."},
    {"count", KELO_METH(count), kArgs,
     "count($self, stream_id, kind_tag=None)\n--\n\nCount events in a stream, optionally filtered by kind tag."},
    {"verify_chain", KELO_METH(verify_chain), kArgs,
     "verify_chain($self, stream_id)\n--\n\nVerify the hash chain integrity for a stream.\n"
     "Returns the number of verified (hash-checked) events. Legacy events\n"
     "predating the hash chain are exempted and not included in the count."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kDoc =
    "EventStore(path)\n--\n\n"
    "Python wrapper for the event store interface.\n\n"
    "All asynchronous operations run on the shared runtime with the GIL released.\n"
    "The backend is chosen by the constructor: `EventStore(path)` opens an SQLite\n"
    "store, the only backend today; further backends would get constructors of\n"
    "their own.";

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(store_repr)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// Instances are fixed size: `basicsize` is `sizeof(StoreObject)` and `itemsize` is 0.
PyType_Spec g_spec = {"kelo._kelo_core.EventStore", sizeof(StoreObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

// The type is created on the first call and cached in the static. If creation fails, nullptr is
// returned and the next call tries again.
PyTypeObject* store_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = create_type(&g_spec, "EventStore");
  return type;
}

// The new object gets its own copy of the handle, so it shares the store with the caller.
PyObject* wrap_store(events::EventStorePtr store) {
  PyTypeObject* type = store_type();
  if (!type) return nullptr;
  PyObject* self = alloc_instance(type);
  if (!self) return raise_panic("failed to create an EventStore object");
  as_store(self)->borrow = 0;
  as_store(self)->store = new events::EventStorePtr(std::move(store));
  return self;
}

int add_store_class(PyObject* module) {
  PyTypeObject* type = store_type();
  if (!type) return -1;
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  return add_to_module(module, "EventStore", reinterpret_cast<PyObject*>(type));
}

}  // namespace kelo::python
