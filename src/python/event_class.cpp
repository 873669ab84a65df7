/*
 * Defines the Python class Event as a heap type built from a type spec, each instance owning one
 * heap-allocated core event through the pointer in EventObject. The constructor checks its three
 * arguments, turns the kind dict into JSON text with Python's json module and parses that into a
 * core event kind; the kind getter goes the other way, loading the kind's JSON back into a fresh
 * dict. Every attribute read and the repr take a shared borrow on the instance's borrow counter,
 * while the two ID setters take an exclusive one, all inside guarded. The type object is cached
 * after its first successful creation and shared by wrap_event and add_event_class.
 */
#include "python/event_class.hpp"

#include <string>

#include "platform/time/time.hpp"
#include "python/binding.hpp"
#include "python/callables.hpp"
#include "python/common.hpp"
#include "python/module.hpp"

namespace kelo::python {
namespace {

// A plain cast is enough because PyObject_HEAD is the first member of EventObject, so the object's
// address is the struct's address.
EventObject* as_event(PyObject* self) { return reinterpret_cast<EventObject*>(self); }

// Returns nullptr so callers can return its result directly; if to_py_str fails, no new error is
// set here and nullptr is still returned.
PyObject* raise_value(PyObject* type, const std::string& message) {
  if (PyObject* m = to_py_str(message)) {
    PyErr_SetObject(type, m);
    Py_DECREF(m);
  }
  return nullptr;
}

// All arguments are checked before anything is allocated, so a bad argument leaves nothing to
// free. The kind dict is not read field by field but round-tripped as text: py_to_json gives a
// JSON string that EventKind::from_json parses, so any dict the core rejects surfaces as
// ValueError "Invalid event kind: ...".
PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    // Binds positional and keyword arguments to the three names; the 3 is the count of required
    // ones, so none may be left out.
    if (!bind_arguments("Event", args, kwargs, {"stream_id", "kind", "source"}, 3, a)) return nullptr;
    std::string stream_id, source;
    if (!arg_str(a[0], "stream_id", stream_id)) return nullptr;
    if (!PyDict_Check(a[1])) {
      set_argument_error("kind", conversion_reason(a[1], "dict"));
      return nullptr;
    }
    if (!arg_str(a[2], "source", source)) return nullptr;
    // The module reference is released as soon as py_to_json has run; only the resulting text is
    // kept.
    PyObject* json_mod = import("json");
    if (!json_mod) return nullptr;
    PyObject* text = py_to_json(json_mod, a[1]);
    Py_DECREF(json_mod);
    if (!text) return nullptr;
    Py_ssize_t n = 0;
    // The UTF-8 buffer belongs to `text`, so it is parsed into a kind before `text` is released.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n);
    if (!utf8) {
      Py_DECREF(text);
      return nullptr;
    }
    auto kind = events::EventKind::from_json(std::string_view(utf8, static_cast<std::size_t>(n)));
    Py_DECREF(text);
    if (!kind) return raise_value(PyExc_ValueError, "Invalid event kind: " + kind.error().message);
    // Allocated only after the kind parsed, so a rejected kind never leaves a half-built instance.
    PyObject* self = alloc_instance(type);
    if (!self) return nullptr;
    // A borrow count of 0 means no reader or writer holds the event yet.
    as_event(self)->borrow = 0;
    // The instance owns this heap event; event_dealloc deletes it.
    as_event(self)->event = new events::Event(events::Event::create(std::move(stream_id), std::move(*kind), std::move(source)));
    return self;
  });
}

// Frees the owned event before the object's memory; instances from both event_new and wrap_event
// are released here.
void event_dealloc(PyObject* self) {
  delete as_event(self)->event;
  free_instance(self);
}

// Read-only attributes: a shared borrow for the read.
template <class F>
PyObject* read(PyObject* self, F&& f) {
  // Holds a shared borrow for the whole call of f, so an exclusive borrow, as the ID setters take,
  // cannot change the event mid-read; if the shared borrow cannot be had, nullptr is returned.
  return guarded([&]() -> PyObject* {
    BorrowGuard g;
    if (!g.shared(as_event(self)->borrow)) return nullptr;
    return f(*as_event(self)->event);
  });
}

// An absent ID becomes None, a present one its string form.
PyObject* opt_uuid(const std::optional<uuid::Uuid>& id) {
  if (!id) Py_RETURN_NONE;
  return to_py_str(id->to_string());
}

PyObject* get_id(PyObject* s, void*) { return read(s, [](const events::Event& e) { return to_py_str(e.id.to_string()); }); }
PyObject* get_stream_id(PyObject* s, void*) { return read(s, [](const events::Event& e) { return to_py_str(e.stream_id); }); }
// The sequence goes through the unsigned long long constructor so large values stay intact.
PyObject* get_sequence(PyObject* s, void*) {
  return read(s, [](const events::Event& e) { return PyLong_FromUnsignedLongLong(e.sequence); });
}
// The timestamp reaches Python as RFC 3339 UTC text, not as a datetime object.
PyObject* get_timestamp(PyObject* s, void*) {
  return read(s, [](const events::Event& e) { return to_py_str(time::format_rfc3339_utc(e.timestamp)); });
}
PyObject* get_source(PyObject* s, void*) { return read(s, [](const events::Event& e) { return to_py_str(e.source); }); }
PyObject* get_correlation(PyObject* s, void*) { return read(s, [](const events::Event& e) { return opt_uuid(e.correlation_id); }); }
PyObject* get_causation(PyObject* s, void*) { return read(s, [](const events::Event& e) { return opt_uuid(e.causation_id); }); }
PyObject* get_kind_tag(PyObject* s, void*) {
  return read(s, [](const events::Event& e) { return to_py_str(events::kind_tag(e.kind)); });
}
// The kind is rebuilt through JSON on every read: the core's to_json text is loaded with
// json.loads, so each access gives a new dict and changing that dict does not change the event.
PyObject* get_kind(PyObject* s, void*) {
  return read(s, [](const events::Event& e) -> PyObject* {
    std::string text = e.kind.to_json();
    PyObject* json_mod = import("json");
    if (!json_mod) return nullptr;
    PyObject* loaded = PyObject_CallMethod(json_mod, "loads", "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
    Py_DECREF(json_mod);
    if (!loaded) return nullptr;
    // Guards against kind JSON that is not an object, such as a list, which would otherwise reach
    // the caller as a non-dict.
    if (!PyDict_Check(loaded)) {
      std::string msg = "Expected dict: " + conversion_reason(loaded, "dict");
      Py_DECREF(loaded);
      return raise_value(PyExc_TypeError, msg);
    }
    return loaded;
  });
}

// One template serves both setters: Correlation picks the method name and the field at compile
// time. The exclusive borrow is taken before the UUID is parsed, so a busy event fails even for a
// bad id. The event is changed in place and None is returned, not a new Event.
template <bool Correlation>
PyObject* set_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments(Correlation ? "Event.with_correlation" : "Event.with_causation", args, kwargs, {"id"}, 1, a))
      return nullptr;
    BorrowGuard g;
    if (!g.exclusive(as_event(self)->borrow)) return nullptr;
    uuid::Uuid id;
    if (!arg_uuid(a[0], "id", id)) return nullptr;
    if (Correlation) as_event(self)->event->correlation_id = id;
    else as_event(self)->event->causation_id = id;
    Py_RETURN_NONE;
  });
}

// No arguments are accepted; read then takes the shared borrow and serialises the whole event.
PyObject* to_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_arguments("Event.to_json", args, kwargs, {}, 0, nullptr)) return nullptr;
    return read(self, [](const events::Event& e) { return to_py_str(e.to_json()); });
  });
}

// A static method, so the first parameter is unused. A parse failure becomes ValueError; a parsed
// event goes through wrap_event, so the result has the same cached type as constructed events.
PyObject* from_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("Event.from_json", args, kwargs, {"json"}, 1, a)) return nullptr;
    std::string text;
    if (!arg_str(a[0], "json", text)) return nullptr;
    auto ev = events::Event::from_json(text);
    if (!ev) return raise_value(PyExc_ValueError, "Invalid JSON: " + ev.error().message);
    return wrap_event(std::move(*ev));
  });
}

// The repr also takes a shared borrow, so it fails rather than reading during an exclusive borrow.
PyObject* event_repr(PyObject* self) {
  return read(self, [](const events::Event& e) {
    std::string s = "Event(stream_id='" + e.stream_id + "', kind='" + std::string(events::kind_tag(e.kind)) +
                    "', seq=" + std::to_string(e.sequence) + ", source='" + e.source + "')";
    return to_py_str(s);
  });
}

// Casts through a plain function pointer type, since methods taking keyword arguments have a
// signature other than PyCFunction.
#define KELO_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

// The entry of nullptrs ends the table; METH_STATIC lets from_json be called on the class itself.
PyMethodDef g_methods[] = {
    {"with_correlation", KELO_METH(set_id<true>), METH_VARARGS | METH_KEYWORDS,
     "with_correlation($self, id)\n--\n\nSet correlation ID."},
    {"with_causation", KELO_METH(set_id<false>), METH_VARARGS | METH_KEYWORDS,
     "with_causation($self, id)\n--\n\nSet causation ID."},
    {"to_json", KELO_METH(to_json), METH_VARARGS | METH_KEYWORDS, "to_json($self)\n--\n\nSerialize the full event to JSON."},
    {"from_json", KELO_METH(from_json), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_json(json)\n--\n\nDeserialize an event from JSON."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so every attribute is read-only from Python; the IDs change only through
// with_correlation and with_causation.
PyGetSetDef g_getset[] = {
    {"id", get_id, nullptr, "Unique event identifier (UUID).", nullptr},
    {"stream_id", get_stream_id, nullptr, "Stream identifier.", nullptr},
    {"sequence", get_sequence, nullptr, "Sequence number within the stream (assigned by EventStore on append).", nullptr},
    {"timestamp", get_timestamp, nullptr, "ISO 8601 timestamp.", nullptr},
    {"source", get_source, nullptr, "Event source.", nullptr},
    {"correlation_id", get_correlation, nullptr, "Correlation ID (UUID string or None).", nullptr},
    {"causation_id", get_causation, nullptr, "Causation ID (UUID string or None).", nullptr},
    {"kind_tag", get_kind_tag, nullptr, "Short string tag for the event kind (e.g. \"user_message_received\").", nullptr},
    {"kind", get_kind, nullptr, "Event kind as a Python dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line with the `--` marker gives Python the constructor's signature for introspection.
constexpr const char* kDoc =
    "Event(stream_id, kind, source)\n--\n\n"
    "Python wrapper for the core `Event` type.\n\n"
    "The event kind is represented as a Python dict in the event JSON kind form, e.g.\n"
    "`{\"type\": \"WorkflowCompleted\", \"data\": {\"success\": True}}`.";

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(event_repr)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// basicsize covers all of EventObject so each instance holds the borrow counter and event pointer;
// without Py_TPFLAGS_BASETYPE the class cannot be subclassed.
PyType_Spec g_spec = {"kelo._kelo_core.Event", sizeof(EventObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

// Cached in a function-local static; a failed create_type leaves it nullptr, so the next call
// tries again.
PyTypeObject* event_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = create_type(&g_spec, "Event");
  return type;
}

// Unlike event_new, this raises a panic when allocation fails.
PyObject* wrap_event(events::Event event) {
  PyTypeObject* type = event_type();
  if (!type) return nullptr;
  PyObject* self = alloc_instance(type);
  if (!self) return raise_panic("failed to create an Event object");
  as_event(self)->borrow = 0;
  as_event(self)->event = new events::Event(std::move(event));
  return self;
}

// The static cache keeps create_type's reference; the INCREF gives add_to_module the reference it
// steals.
int add_event_class(PyObject* module) {
  PyTypeObject* type = event_type();
  if (!type) return -1;
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  return add_to_module(module, "Event", reinterpret_cast<PyObject*>(type));
}

}  // namespace kelo::python
