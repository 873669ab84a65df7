// The Python class `ToolRegistry` and its decorator type `_ToolDecorator`.
#include <Python.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "events/intention.hpp"
#include "platform/json/reader.hpp"
#include "platform/text/quote.hpp"
#include "python/binding.hpp"
#include "python/callables.hpp"
#include "python/common.hpp"
#include "python/discovery.hpp"
#include "python/module.hpp"

namespace kelo::python {
namespace {

// One table entry. `parameters` holds the JSON schema that `definitions` and `get` return.
// `intention` selects the mapping used by `to_intention`, and `is_async` tells `call` to run the
// result as a coroutine.
struct RegisteredTool {
  std::string name;
  std::string description;
  json::Value parameters;
  std::optional<std::string> intention;
  // The table owns one reference to each callable. It is released on replacement in `store_entry`
  // and in `registry_dealloc`.
  PyObject* callable = nullptr;  // strong
  bool is_async = false;
};

using ToolTable = std::unordered_map<std::string, RegisteredTool>;

// `tools` lives on the heap and is deleted in `registry_dealloc`. `borrow` is the counter that
// every method passes to `BorrowGuard`: `register` takes an exclusive borrow, and reads take a
// shared one.
struct RegistryObject {
  PyObject_HEAD
  int borrow;
  ToolTable* tools;
};

// The options captured by `ToolRegistry.tool(...)` when it is called without a function. They are
// held behind pointers and deleted in `decorator_dealloc`.
struct DecoratorObject {
  PyObject_HEAD
  std::optional<std::string>* description;
  std::optional<std::string>* name;
  std::optional<std::string>* intention;
  // Keeps the registry alive for as long as the decorator exists, so a later call can still
  // register into it.
  PyObject* registry;  // strong
};

RegistryObject* as_registry(PyObject* self) { return reinterpret_cast<RegistryObject*>(self); }
DecoratorObject* as_decorator(PyObject* self) { return reinterpret_cast<DecoratorObject*>(self); }

// Always returns nullptr with `type` set, or with the str conversion's own error if building the
// message fails.
PyObject* raise_text(PyObject* type, const std::string& message) {
  if (PyObject* m = to_py_str(message)) {
    PyErr_SetObject(type, m);
    Py_DECREF(m);
  }
  return nullptr;
}

PyObject* unknown_tool(const std::string& name) { return raise_text(PyExc_KeyError, "Unknown tool: " + name); }

// Replaces an entry of the same name; the old callable is released.
void store_entry(ToolTable& table, RegisteredTool entry) {
  // The old callable is released only after the new entry has been moved in. Any code that runs
  // when that reference drops then sees a table that is already consistent.
  auto it = table.find(entry.name);
  if (it != table.end()) {
    PyObject* old = it->second.callable;
    it->second = std::move(entry);
    Py_DECREF(old);
  } else {
    // The key is copied before `entry` is moved, because the emplace would otherwise read
    // `entry.name` after it has been moved from.
    std::string key = entry.name;
    table.emplace(std::move(key), std::move(entry));
  }
}

PyTypeObject* decorator_type();

// The common body of both decorator forms. Its borrow failure is a broken invariant: a panic.
PyObject* register_function(PyObject* registry, PyObject* func, const std::optional<std::string>& description,
                            const std::optional<std::string>& name, const std::optional<std::string>& intention) {
  BorrowGuard g;
  // A nonzero counter raises a panic instead of the usual borrow error. The exclusive borrow is
  // then taken unchecked, because the counter was just seen at zero.
  if (as_registry(registry)->borrow != 0) return raise_panic("Already borrowed");
  g.exclusive(as_registry(registry)->borrow);
  // Name, description, parameters and async-ness are all inferred from the function's signature. A
  // failure there leaves its error set and registers nothing.
  auto info = schema_from_signature(func);
  if (!info) return nullptr;
  RegisteredTool entry;
  // Explicit options override the inferred values. For example, `name="find"` stores the entry as
  // "find" whatever the function is called.
  entry.name = name.value_or(info->name);
  entry.description = description.value_or(info->description);
  entry.parameters = std::move(info->parameters);
  entry.intention = intention;
  Py_INCREF(func);
  entry.callable = func;
  entry.is_async = info->is_async;
  store_entry(*as_registry(registry)->tools, std::move(entry));
  // A second reference is returned to the caller. Decorating therefore leaves the name bound to
  // the original function, while the table keeps its own reference.
  Py_INCREF(func);
  return func;
}

// ---- ToolRegistry ----

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // `ToolRegistry()` takes no arguments and starts with an empty table and no borrow.
  return guarded([&]() -> PyObject* {
    if (!bind_arguments("ToolRegistry", args, kwargs, {}, 0, nullptr)) return nullptr;
    PyObject* self = alloc_instance(type);
    if (!self) return nullptr;
    as_registry(self)->borrow = 0;
    as_registry(self)->tools = new ToolTable();
    return self;
  });
}

void registry_dealloc(PyObject* self) {
  if (ToolTable* t = as_registry(self)->tools) {
    // Each entry holds one strong reference to its callable, so each is dropped once before the
    // table is deleted.
    for (auto& [_, entry] : *t) Py_XDECREF(entry.callable);
    delete t;
  }
  free_instance(self);
}

PyObject* reg_register(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[5];
    // Four arguments are required and `intention` may be omitted. The exclusive borrow is taken
    // before anything is converted, and it is held until the entry is stored.
    if (!bind_arguments("ToolRegistry.register", args, kwargs,
                        {"name", "description", "parameters", "callable", "intention"}, 4, a))
      return nullptr;
    BorrowGuard g;
    if (!g.exclusive(as_registry(self)->borrow)) return nullptr;
    RegisteredTool entry;
    if (!arg_str(a[0], "name", entry.name) || !arg_str(a[1], "description", entry.description)) return nullptr;
    // `parameters` must be a dict, or a dict subclass. Any other mapping is rejected with the
    // standard argument error.
    if (!PyDict_Check(a[2])) {
      set_argument_error("parameters", conversion_reason(a[2], "dict"));
      return nullptr;
    }
    if (!arg_opt_str(a[4], "intention", entry.intention)) return nullptr;
    PyObject* json_mod = import("json");
    if (!json_mod) return nullptr;
    // The dict is serialised to a str through the imported `json` module and then parsed by
    // `json::parse`. The schema is therefore stored as a `json::Value`, independent of the Python
    // dict.
    PyObject* text = py_to_json(json_mod, a[2]);
    Py_DECREF(json_mod);
    if (!text) return nullptr;
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n);
    // The UTF-8 buffer belongs to `text`, so it is copied into a `std::string` before `text` is
    // released.
    std::string json_text = utf8 ? std::string(utf8, static_cast<std::size_t>(n)) : std::string();
    Py_DECREF(text);
    if (!utf8) return nullptr;
    auto value = json::parse(json_text);
    if (!value) return raise_text(PyExc_ValueError, "Invalid JSON: " + value.error().to_string());
    entry.parameters = std::move(*value);
    PyObject* inspect = import("inspect");
    if (!inspect) return nullptr;
    // Async-ness is decided once, at registration, with `inspect.iscoroutinefunction`. A result
    // that is not a bool is refused with `TypeError`.
    PyObject* is_coro = PyObject_CallMethod(inspect, "iscoroutinefunction", "(O)", a[3]);
    Py_DECREF(inspect);
    if (!is_coro) return nullptr;
    if (!PyBool_Check(is_coro)) {
      std::string reason = conversion_reason(is_coro, "bool");
      Py_DECREF(is_coro);
      return raise_text(PyExc_TypeError, reason);
    }
    entry.is_async = is_coro == Py_True;
    Py_DECREF(is_coro);
    // Unlike the decorator path, `register` returns None and takes a single reference, which is
    // the one the table owns.
    Py_INCREF(a[3]);
    entry.callable = a[3];
    store_entry(*as_registry(self)->tools, std::move(entry));
    Py_RETURN_NONE;
  });
}

PyObject* reg_tool(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // `func` is positional-only, the three options keyword-only.
    Py_ssize_t npos = PyTuple_Size(args);
    // Parses arguments by hand to keep the signature `tool(func=None, /, *, description, name,
    // intention)`. The error texts match Python's own messages for a wrongly called function.
    if (npos > 1) {
      PyErr_Format(PyExc_TypeError, "ToolRegistry.tool() takes from 0 to 1 positional arguments but %zd were given", npos);
      return nullptr;
    }
    // This is a borrowed reference. `register_function` takes its own references if it stores the
    // function.
    PyObject* func = npos == 1 ? PyTuple_GetItem(args, 0) : nullptr;
    PyObject* opts[3] = {nullptr, nullptr, nullptr};
    static const char* const kNames[3] = {"description", "name", "intention"};
    if (kwargs) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        const char* k = PyUnicode_AsUTF8AndSize(key, nullptr);
        if (!k) return nullptr;
        int idx = -1;
        for (int i = 0; i < 3; ++i)
          if (std::string_view(kNames[i]) == k) idx = i;
        if (idx < 0) {
          // Passing `func` as a keyword gets the specific positional-only message. Any other
          // unknown key gets the generic one.
          if (std::string_view(k) == "func")
            PyErr_SetString(PyExc_TypeError,
                            "ToolRegistry.tool() got some positional-only arguments passed as keyword arguments: 'func'");
          else
            PyErr_Format(PyExc_TypeError, "ToolRegistry.tool() got an unexpected keyword argument '%s'", k);
          return nullptr;
        }
        opts[idx] = value;
      }
    }
    std::optional<std::string> description, name, intention;
    if (!arg_opt_str(opts[0], "description", description) || !arg_opt_str(opts[1], "name", name) ||
        !arg_opt_str(opts[2], "intention", intention))
      return nullptr;
    // With a function, as in `@registry.tool`, it is registered at once. With no function or None,
    // as in `@registry.tool(name="x")`, a `_ToolDecorator` holding the options is returned
    // instead.
    if (func && func != Py_None) return register_function(self, func, description, name, intention);
    PyTypeObject* type = decorator_type();
    if (!type) return nullptr;
    PyObject* dec = alloc_instance(type);
    if (!dec) return nullptr;
    as_decorator(dec)->description = new std::optional<std::string>(std::move(description));
    as_decorator(dec)->name = new std::optional<std::string>(std::move(name));
    as_decorator(dec)->intention = new std::optional<std::string>(std::move(intention));
    Py_INCREF(self);
    as_decorator(dec)->registry = self;
    return dec;
  });
}

// Arguments arrive as a JSON text and are passed to the tool as keyword arguments. A non-object
// JSON value reaching `PyObject_Call` as kwargs fails there with that call's error.
PyObject* reg_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_arguments("ToolRegistry.call", args, kwargs, {"name", "arguments_json"}, 2, a)) return nullptr;
    std::string name, arguments;
    if (!arg_str(a[0], "name", name) || !arg_str(a[1], "arguments_json", arguments)) return nullptr;
    BorrowGuard g;
    // The shared borrow stays held through the tool's own call and any coroutine it returns, since
    // `g` lives until the function returns.
    if (!g.shared(as_registry(self)->borrow)) return nullptr;
    auto& table = *as_registry(self)->tools;
    auto it = table.find(name);
    if (it == table.end()) return unknown_tool(name);
    // The callable and the async flag are read out before the call, so the code after the call
    // uses no table iterator.
    PyObject* callable = it->second.callable;
    bool is_async = it->second.is_async;
    auto value = json::parse(arguments);
    if (!value) return raise_text(PyExc_ValueError, "Invalid JSON arguments: " + value.error().to_string());
    PyObject* kw = json_to_py(*value);
    if (!kw) return nullptr;
    PyObject* empty = PyTuple_New(0);
    Py_INCREF(callable);  // the call's own reference, whatever the tool does meanwhile
    PyObject* result = empty ? PyObject_Call(callable, empty, kw) : nullptr;
    Py_DECREF(callable);
    Py_XDECREF(empty);
    Py_DECREF(kw);
    if (!result) return nullptr;
    // For an async tool, the coroutine returned by the call is run to completion by
    // `run_coroutine`, and its result replaces the coroutine.
    if (is_async) {
      PyObject* awaited = run_coroutine(result);
      Py_DECREF(result);
      if (!awaited) return nullptr;
      result = awaited;
    }
    // Every result is returned as `str()` of the value. For example, a tool returning 3 gives "3",
    // and one returning None gives "None".
    PyObject* text = PyObject_Str(result);
    Py_DECREF(result);
    return text;
  });
}

// Builds a dict with the keys name, description and parameters; `intention` and the callable are
// left out. `PyDict_SetItemString` does not steal references, so all three values are released
// here in every case.
PyObject* definition_dict(const RegisteredTool& t) {
  PyObject* params = json_to_py(t.parameters);
  if (!params) return nullptr;
  PyObject* d = PyDict_New();
  PyObject* name = to_py_str(t.name);
  PyObject* desc = to_py_str(t.description);
  // The `&&` chain stops at the first failure, so an allocation that failed is never used.
  bool ok = d && name && desc && PyDict_SetItemString(d, "name", name) == 0 &&
            PyDict_SetItemString(d, "description", desc) == 0 && PyDict_SetItemString(d, "parameters", params) == 0;
  Py_XDECREF(name);
  Py_XDECREF(desc);
  Py_DECREF(params);
  if (!ok) {
    Py_XDECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* reg_definitions(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_arguments("ToolRegistry.definitions", args, kwargs, {}, 0, nullptr)) return nullptr;
    BorrowGuard g;
    if (!g.shared(as_registry(self)->borrow)) return nullptr;
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    // The table is an `unordered_map`, so the list order is unspecified and may differ from
    // registration order. The same holds for `names` and the repr.
    for (const auto& [_, entry] : *as_registry(self)->tools) {
      PyObject* d = definition_dict(entry);
      if (!d || PyList_Append(list, d) < 0) {
        Py_XDECREF(d);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(d);
    }
    return list;
  });
}

PyObject* reg_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("ToolRegistry.get", args, kwargs, {"name"}, 1, a)) return nullptr;
    std::string name;
    if (!arg_str(a[0], "name", name)) return nullptr;
    BorrowGuard g;
    if (!g.shared(as_registry(self)->borrow)) return nullptr;
    auto it = as_registry(self)->tools->find(name);
    // A missing name returns None here, unlike `call` and `to_intention`, which raise `KeyError`.
    if (it == as_registry(self)->tools->end()) Py_RETURN_NONE;
    return definition_dict(it->second);
  });
}

PyObject* reg_names(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_arguments("ToolRegistry.names", args, kwargs, {}, 0, nullptr)) return nullptr;
    BorrowGuard g;
    if (!g.shared(as_registry(self)->borrow)) return nullptr;
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const auto& [name, _] : *as_registry(self)->tools) {
      PyObject* s = to_py_str(name);
      if (!s || PyList_Append(list, s) < 0) {
        Py_XDECREF(s);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(s);
    }
    return list;
  });
}

// The fields of a mapped intention, read in order; nullopt with ValueError set.
std::optional<std::vector<std::string>> string_fields(const json::Value& args, std::initializer_list<const char*> fields,
                                                      const std::string& tool) {
  // Values are pushed in the order of `fields`, so `(*v)[0]` is always the first listed field. The
  // first field that is missing or not a string stops the loop.
  std::vector<std::string> out;
  for (const char* f : fields) {
    const json::Value* v = args.find(f);
    const std::string* s = v ? v->as_string() : nullptr;
    if (!s) {
      raise_text(PyExc_ValueError,
                 std::string("Missing or non-string field '") + f + "' in arguments for intention '" + tool + "'");
      return std::nullopt;
    }
    out.push_back(*s);
  }
  return out;
}

PyObject* reg_to_intention(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_arguments("ToolRegistry.to_intention", args, kwargs, {"name", "arguments_json"}, 2, a)) return nullptr;
    std::string name, arguments;
    if (!arg_str(a[0], "name", name) || !arg_str(a[1], "arguments_json", arguments)) return nullptr;
    BorrowGuard g;
    if (!g.shared(as_registry(self)->borrow)) return nullptr;
    auto it = as_registry(self)->tools->find(name);
    if (it == as_registry(self)->tools->end()) return unknown_tool(name);
    // An entry without an intention yields an empty tag, but `mapped` also checks that the
    // intention is set.
    const std::string tag = it->second.intention.value_or("");
    static const char* const kMapped[] = {"execute_shell_command", "write_file", "read_file", "web_search",
                                          "web_scrape", "write_memory", "spawn_sub_agent"};
    bool mapped = false;
    // Only the seven listed tags are mapped. Any other tag, or no tag at all, leaves the default
    // `CallCustomTool` below.
    for (const char* m : kMapped) mapped = mapped || (it->second.intention && tag == m);
    // The default carries the tool name and the raw argument text unparsed, so a custom tool with
    // invalid JSON arguments is not rejected here.
    events::Intention intention{events::Intention::CallCustomTool{name, arguments}};
    if (mapped) {
      auto value = json::parse(arguments);
      if (!value)
        return raise_text(PyExc_ValueError,
                          "Invalid JSON arguments for intention '" + name + "': " + value.error().to_string());
      auto f = [&](std::initializer_list<const char*> fields) { return string_fields(*value, fields, name); };
      if (tag == "execute_shell_command") {
        auto v = f({"command"});
        if (!v) return nullptr;
        std::optional<std::uint64_t> timeout;
        // `timeout_secs` is optional and used only when it is an unsigned integer. A value such as
        // "30" as a string is ignored and leaves the timeout empty.
        if (const json::Value* t = value->find("timeout_secs"); t && t->is_u64()) timeout = t->as_u64();
        intention.value = events::Intention::ExecuteShellCommand{(*v)[0], timeout};
      } else if (tag == "write_file") {
        auto v = f({"path", "content"});
        if (!v) return nullptr;
        intention.value = events::Intention::WriteFile{(*v)[0], (*v)[1]};
      } else if (tag == "read_file") {
        auto v = f({"path"});
        if (!v) return nullptr;
        intention.value = events::Intention::ReadFile{(*v)[0]};
      } else if (tag == "web_search") {
        auto v = f({"query"});
        if (!v) return nullptr;
        intention.value = events::Intention::WebSearch{(*v)[0]};
      } else if (tag == "web_scrape") {
        auto v = f({"url"});
        if (!v) return nullptr;
        intention.value = events::Intention::WebScrape{(*v)[0]};
      } else if (tag == "write_memory") {
        auto v = f({"key", "content"});
        if (!v) return nullptr;
        intention.value = events::Intention::WriteMemory{(*v)[0], (*v)[1]};
      } else {
        auto v = f({"name", "task"});
        if (!v) return nullptr;
        intention.value = events::Intention::SpawnSubAgent{(*v)[0], (*v)[1]};
      }
    }
    // For example, tag "read_file" with `{"path":"a.txt"}` returns the JSON of
    // `ReadFile{"a.txt"}`.
    return to_py_str(intention.to_json());
  });
}

// On a borrow failure it returns -1 with the error set, which the length protocol reads as an
// exception.
Py_ssize_t reg_len(PyObject* self) {
  return guarded([&]() -> Py_ssize_t {
    BorrowGuard g;
    if (!g.shared(as_registry(self)->borrow)) return -1;
    return static_cast<Py_ssize_t>(as_registry(self)->tools->size());
  });
}

// Backs the `in` operator. A key that is not a str raises the argument error and returns -1,
// instead of returning False.
int reg_contains(PyObject* self, PyObject* key) {
  return guarded([&]() -> int {
    std::string name;
    if (!arg_str(key, "name", name)) return -1;
    BorrowGuard g;
    if (!g.shared(as_registry(self)->borrow)) return -1;
    return as_registry(self)->tools->contains(name) ? 1 : 0;
  });
}

PyObject* reg_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    BorrowGuard g;
    if (!g.shared(as_registry(self)->borrow)) return nullptr;
    std::string s = "ToolRegistry(tools=[";
    bool first = true;
    for (const auto& [name, _] : *as_registry(self)->tools) {
      if (!first) s += ", ";
      first = false;
      // Each name is quoted by `text::append_quoted`, so a name containing a comma or a quote
      // stays readable in the list.
      text::append_quoted(s, name);
    }
    s += "])";
    return to_py_str(s);
  });
}

#define KELO_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"register", KELO_METH(reg_register), kArgs,
     "register($self, name, description, parameters, callable, intention=None)\n--\n\n"
     "Register a Python callable as a tool with explicit metadata.\n\n"
     "Args:\n"
     "    name: Tool name (what the LLM will call).\n"
     "    description: Human-readable description for the LLM.\n"
     "    parameters: JSON Schema dict for function parameters.\n"
     "    callable: The Python function to invoke.\n"
     "    intention: Optional VUVE intention tag for contract mapping."},
    {"tool", KELO_METH(reg_tool), kArgs,
     "tool($self, func=None, /, *, description=None, name=None, intention=None)\n--\n\n"
     "Decorator to register a Python function as a tool.\n\n"
     "Supports two forms:\n"
     "- `@registry.tool` — infers name, description, and parameters from the function.\n"
     "- `@registry.tool(description=\"...\", intention=\"...\")` — decorator factory with overrides."},
    {"call", KELO_METH(reg_call), kArgs,
     "call($self, name, arguments_json)\n--\n\n"
     "Invoke a registered tool by name with JSON arguments string.\n\n"
     "Handles both sync and async callables: async functions are run with `asyncio.run()`.\n"
     "Returns the result as a string (str() of the return value)."},
    {"definitions", KELO_METH(reg_definitions), kArgs,
     "definitions($self)\n--\n\nGet all tool definitions as a list of dicts for the LLM API.\n\n"
     "Each dict has `name`, `description`, and `parameters` keys."},
    {"to_intention", KELO_METH(reg_to_intention), kArgs,
     "to_intention($self, name, arguments_json)\n--\n\nMap a tool call to an VUVE Intention JSON string.\n\n"
     "Built-in tools map to their Intention variants; custom tools map to `CallCustomTool`.\n"
     "Returns the Intention serialized as JSON."},
    {"names", KELO_METH(reg_names), kArgs, "names($self)\n--\n\nList all registered tool names."},
    {"get", KELO_METH(reg_get), kArgs, "get($self, name)\n--\n\nGet a single tool definition by name, or None."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kDoc =
    "ToolRegistry()\n--\n\n"
    "Registry of Python tools. Bridges `@tool`-decorated Python functions\n"
    "to [`ToolDefinition`] for LLM providers and handles invocation.\n\n"
    "Usage from Python:\n\n"
    "    from kelo import ToolRegistry\n\n"
    "    registry = ToolRegistry()\n\n"
    "    @registry.tool\n"
    "    def search(query: str) -> str:\n"
    "        \"\"\"Search the web.\"\"\"\n"
    "        return f\"results for {query}\"\n\n"
    "    @registry.tool(intention=\"web_search\")\n"
    "    async def deep_search(query: str, max_results: int = 10) -> str:\n"
    "        \"\"\"Deep search.\"\"\"\n"
    "        return f\"deep results for {query}\"";

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(registry_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(registry_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(reg_repr)},
    {Py_tp_methods, g_methods},
    {Py_sq_length, reinterpret_cast<void*>(reg_len)},
    {Py_sq_contains, reinterpret_cast<void*>(reg_contains)},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec g_spec = {"kelo._kelo_core.ToolRegistry", sizeof(RegistryObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

// Created on the first call and cached. Registry instances can only come from the type that
// `add_tool_registry_class` puts on the module.
PyTypeObject* registry_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = create_type(&g_spec, "ToolRegistry");
  return type;
}

// ---- _ToolDecorator ----

void decorator_dealloc(PyObject* self) {
  // Frees the heap-held options and drops the decorator's reference to the registry, which may be
  // the last one.
  delete as_decorator(self)->description;
  delete as_decorator(self)->name;
  delete as_decorator(self)->intention;
  Py_XDECREF(as_decorator(self)->registry);
  free_instance(self);
}

PyObject* decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("_ToolDecorator.__call__", args, kwargs, {"func"}, 1, a)) return nullptr;
    DecoratorObject* d = as_decorator(self);
    // The options are copied rather than moved out, so one decorator object can be applied to
    // several functions with the same options.
    std::optional<std::string> description = *d->description, name = *d->name, intention = *d->intention;
    return register_function(d->registry, a[0], description, name, intention);
  });
}

PyType_Slot g_decorator_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decorator_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(decorator_call)},
    {Py_tp_doc, const_cast<char*>("Internal decorator returned by `ToolRegistry.tool(description=..., ...)`.\n"
                                  "Captures registration options and applies them when called with a function.")},
    {0, nullptr},
};

PyType_Spec g_decorator_spec = {"kelo._kelo_core._ToolDecorator", sizeof(DecoratorObject), 0, Py_TPFLAGS_DEFAULT,
                                g_decorator_slots};

// Created on the first use of `tool(...)` without a function and cached. Direct construction is
// refused by `no_constructor_new`.
PyTypeObject* decorator_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = create_type(&g_decorator_spec, "_ToolDecorator");
  return type;
}

}  // namespace

int add_tool_registry_class(PyObject* module) {
  PyTypeObject* type = registry_type();
  if (!type) return -1;
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  return add_to_module(module, "ToolRegistry", reinterpret_cast<PyObject*>(type));
}

}  // namespace kelo::python
