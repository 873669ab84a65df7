/*
 * Finds Python tools under root/tools. Each .py file there is read, compiled and run as a module,
 * and every module attribute whose `_kelo_tool` attribute is True becomes a DiscoveredTool. The
 * tool's JSON parameter schema comes from inspect.signature and typing.get_type_hints through
 * annotation_schema, and its name, description and flags come from optional `_kelo_tool_*`
 * attributes. discover_python_tools holds the GIL across the whole scan; a failing file adds one
 * error entry and the scan goes on. Each tool keeps its callable through share_object, whose
 * deleter takes the GIL to release it.
 */
#include "python/discovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>

#include "platform/text/utf8.hpp"
#include "python/common.hpp"
#include "platform/fs/read_file.hpp"

namespace kelo::python {
namespace {

// A new reference holder released on scope exit.
struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* o) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  explicit operator bool() const { return p != nullptr; }
  PyObject* get() const { return p; }
};

// Builds {"type": type}, the basic schema node that every branch of annotation_schema returns or
// extends.
json::Value type_schema(const char* type) {
  json::Value v = json::Value::object();
  v.set("type", json::Value(std::string(type)));
  return v;
}

// Formats an errno value as the C library's message followed by " (os error N)", where N is the
// number itself.
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Reads the whole file. A read failure becomes OS error text, and content that is not UTF-8
// becomes a fixed message; scan_file puts "read: " before either.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto out = fs::read_file(path);
  if (!out) return std::unexpected(os_error_text(out.error()));
  if (!text::is_valid_utf8(*out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*out);
}

// "{attr}: {python error}" for a wrong type; nothing for absent, None or a failed lookup.
std::expected<std::optional<std::string>, std::string> optional_str_attr(PyObject* obj, const char* attr) {
  // Any failed lookup, including a missing attribute, is cleared and treated as unset, the same as
  // None.
  Ref v(PyObject_GetAttrString(obj, attr));
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (v.get() == Py_None) return std::nullopt;
  if (!PyUnicode_Check(v.get())) {
    // The TypeError is raised and taken back as text at once, giving e.g. "_kelo_tool_name:
    // TypeError: 'int' object cannot be converted to 'str'" and leaving no exception pending.
    PyErr_SetString(PyExc_TypeError, conversion_reason(v.get(), "str").c_str());
    return std::unexpected(std::string(attr) + ": " + take_error_text());
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.get(), &n);
  if (!s) return std::unexpected(std::string(attr) + ": " + take_error_text());
  return std::optional<std::string>(std::string(s, static_cast<std::size_t>(n)));
}

// Works like optional_str_attr, but only True or False are accepted: 1 or 0 is a type error, not a
// truth value.
std::expected<std::optional<bool>, std::string> optional_bool_attr(PyObject* obj, const char* attr) {
  Ref v(PyObject_GetAttrString(obj, attr));
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (v.get() == Py_None) return std::nullopt;
  if (!PyBool_Check(v.get())) {
    PyErr_SetString(PyExc_TypeError, conversion_reason(v.get(), "bool").c_str());
    return std::unexpected(std::string(attr) + ": " + take_error_text());
  }
  return std::optional<bool>(v.get() == Py_True);
}

// Gives the stripped first line of __doc__. When there is no str docstring or any step fails, it
// gives empty text and leaves no error pending.
std::string first_doc_line(PyObject* func) {
  Ref doc(PyObject_GetAttrString(func, "__doc__"));
  if (!doc || !PyUnicode_Check(doc.get())) {
    PyErr_Clear();
    return "";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(doc.get(), &n);
  if (!s) {
    PyErr_Clear();
    return "";
  }
  std::string_view text(s, static_cast<std::size_t>(n));
  auto lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  // Drops the '\r' of a CRLF line end before the line is decoded.
  if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trim with Python's own notion of white space.
  Ref py_line(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "strict"));
  Ref stripped(py_line ? PyObject_CallMethod(py_line.get(), "strip", nullptr) : nullptr);
  const char* t = stripped ? PyUnicode_AsUTF8AndSize(stripped.get(), &n) : nullptr;
  if (!t) {
    PyErr_Clear();
    return "";
  }
  return std::string(t, static_cast<std::size_t>(n));
}

}  // namespace

// Wraps `obj` in a shared_ptr that owns one new reference. The deleter may run on any thread, so
// it takes the GIL before dropping the reference. After the interpreter has shut down it does
// nothing and leaves the reference in place.
std::shared_ptr<void> share_object(PyObject* obj) {
  Py_INCREF(obj);
  return std::shared_ptr<void>(obj, [](void* p) {
    if (!Py_IsInitialized()) return;
    PyGILState_STATE st = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(p));
    PyGILState_Release(st);
  });
}

// Maps a type annotation to a JSON schema. The four built-in scalars are matched by identity, a
// Union maps to its first non-None member, list[X] maps to an array with items from X, dict forms
// map to object, and anything else maps to "string". nullopt means a lookup failed, and the Python
// error is left pending.
std::optional<json::Value> annotation_schema(PyObject* ann) {
  Ref builtins(import("builtins"));
  if (!builtins) return std::nullopt;
  for (auto [name, type] : {std::pair{"str", "string"}, std::pair{"int", "integer"}, std::pair{"float", "number"},
                            std::pair{"bool", "boolean"}}) {
    Ref t(PyObject_GetAttrString(builtins.get(), name));
    if (!t) return std::nullopt;
    // Identity comparison means a subclass of int, for example, matches none of the four and ends
    // as "string".
    if (t.get() == ann) return type_schema(type);
  }
  Ref typing(import("typing"));
  if (!typing) return std::nullopt;
  Ref get_origin(PyObject_GetAttrString(typing.get(), "get_origin"));
  if (!get_origin) return std::nullopt;
  Ref get_args(PyObject_GetAttrString(typing.get(), "get_args"));
  if (!get_args) return std::nullopt;
  // get_origin returns None for plain classes such as str; an error from it is cleared, and the
  // annotation is treated as having no origin.
  Ref origin(PyObject_CallFunctionObjArgs(get_origin.get(), ann, nullptr));
  if (!origin) PyErr_Clear();
  Ref list_t(PyObject_GetAttrString(builtins.get(), "list"));
  Ref dict_t(PyObject_GetAttrString(builtins.get(), "dict"));
  if (!list_t || !dict_t) return std::nullopt;
  // Calls get_args. A failed call clears its error and yields nullptr without setting `failed`. A
  // result that is not a tuple sets TypeError and `failed`, which callers turn into nullopt.
  auto tuple_args = [&](bool& failed) -> PyObject* {
    PyObject* args = PyObject_CallFunctionObjArgs(get_args.get(), ann, nullptr);
    if (!args) {
      PyErr_Clear();
      return nullptr;
    }
    if (!PyTuple_Check(args)) {
      PyErr_SetString(PyExc_TypeError, conversion_reason(args, "tuple").c_str());
      Py_DECREF(args);
      failed = true;
      return nullptr;
    }
    return args;
  };
  if (origin && origin.get() != Py_None) {
    Ref union_t(PyObject_GetAttrString(typing.get(), "Union"));
    if (!union_t) return std::nullopt;
    // Example: Optional[int] has args (int, NoneType), so int is mapped and the result is {"type":
    // "integer"}.
    if (origin.get() == union_t.get()) {
      bool failed = false;
      Ref args(tuple_args(failed));
      if (failed) return std::nullopt;
      if (args) {
        PyObject* none_type = reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
        for (Py_ssize_t i = 0; i < PyTuple_Size(args.get()); ++i) {
          PyObject* member = PyTuple_GetItem(args.get(), i);
          if (member != none_type) return annotation_schema(member);
        }
      }
    }
    if (origin.get() == list_t.get()) {
      bool failed = false;
      Ref args(tuple_args(failed));
      if (failed) return std::nullopt;
      json::Value items = json::Value::object();
      // list[str] gives {"type": "array", "items": {"type": "string"}}. A list origin with no
      // args, such as bare typing.List, keeps `items` as the empty object.
      if (args && PyTuple_Size(args.get()) > 0) {
        auto item = annotation_schema(PyTuple_GetItem(args.get(), 0));
        if (!item) return std::nullopt;
        items = std::move(*item);
      }
      json::Value v = type_schema("array");
      v.set("items", std::move(items));
      return v;
    }
    // For dict[str, int] the key and value types are not recorded; only "object" is given.
    if (origin.get() == dict_t.get()) return type_schema("object");
  }
  // Bare list and dict have no origin, so they are caught here; a custom class or typing.Any ends
  // at "string".
  if (ann == list_t.get()) return type_schema("array");
  if (ann == dict_t.get()) return type_schema("object");
  return type_schema("string");
}

// Collects a function's name, first doc line and async flag, and builds an object schema of its
// parameters. Each parameter gets a property from its type hint ("string" when it has none), and
// parameters without a default are listed as required. On failure it returns nullopt with the
// Python error pending.
std::optional<SignatureInfo> schema_from_signature(PyObject* func) {
  Ref inspect(import("inspect"));
  if (!inspect) return std::nullopt;
  SignatureInfo info;
  Ref name(PyObject_GetAttrString(func, "__name__"));
  if (!name) return std::nullopt;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, conversion_reason(name.get(), "str").c_str());
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) return std::nullopt;
  info.name.assign(s, static_cast<std::size_t>(n));
  info.description = first_doc_line(func);
  Ref is_coro(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "(O)", func));
  if (!is_coro) return std::nullopt;
  if (!PyBool_Check(is_coro.get())) {
    PyErr_SetString(PyExc_TypeError, conversion_reason(is_coro.get(), "bool").c_str());
    return std::nullopt;
  }
  info.is_async = is_coro.get() == Py_True;
  Ref sig(PyObject_CallMethod(inspect.get(), "signature", "(O)", func));
  if (!sig) return std::nullopt;
  Ref params(PyObject_GetAttrString(sig.get(), "parameters"));
  if (!params) return std::nullopt;
  Ref items(PyObject_CallMethod(params.get(), "items", nullptr));
  if (!items) return std::nullopt;
  Ref typing(import("typing"));
  if (!typing) return std::nullopt;
  // get_type_hints resolves string annotations and forward references. A name it cannot resolve
  // makes this step fail, and scan_file then reports the file with an "introspect: " error.
  Ref hints(PyObject_CallMethod(typing.get(), "get_type_hints", "(O)", func));
  if (!hints) return std::nullopt;
  if (!PyDict_Check(hints.get())) {
    PyErr_SetString(PyExc_TypeError, conversion_reason(hints.get(), "dict").c_str());
    return std::nullopt;
  }
  Ref param_cls(PyObject_GetAttrString(inspect.get(), "Parameter"));
  if (!param_cls) return std::nullopt;
  Ref empty(PyObject_GetAttrString(param_cls.get(), "empty"));
  if (!empty) return std::nullopt;
  json::Value properties = json::Value::object();
  json::Value required = json::Value::array();
  Ref iter(PyObject_GetIter(items.get()));
  if (!iter) return std::nullopt;
  while (PyObject* raw = PyIter_Next(iter.get())) {
    Ref item(raw);
    if (!PyTuple_Check(item.get())) {
      PyErr_SetString(PyExc_TypeError, conversion_reason(item.get(), "tuple").c_str());
      return std::nullopt;
    }
    PyObject* pname = PyTuple_GetItem(item.get(), 0);
    PyObject* param = pname ? PyTuple_GetItem(item.get(), 1) : nullptr;
    if (!param) return std::nullopt;
    if (!PyUnicode_Check(pname)) {
      PyErr_SetString(PyExc_TypeError, conversion_reason(pname, "str").c_str());
      return std::nullopt;
    }
    const char* ps = PyUnicode_AsUTF8AndSize(pname, &n);
    if (!ps) return std::nullopt;
    std::string key(ps, static_cast<std::size_t>(n));
    // inspect.Parameter's kinds: 0 positional-only, 2 `*args`, 4 `**kwargs`. Tools are called with
    // keyword arguments only: the first two cannot be given a value, the last takes any name.
    Ref kind_obj(PyObject_GetAttrString(param, "kind"));
    if (!kind_obj) return std::nullopt;
    const long kind = PyLong_AsLong(kind_obj.get());
    if (kind == -1 && PyErr_Occurred()) return std::nullopt;
    // They stay in the schema as the signature has them; the load's check of tool steps says
    // which cannot be passed by name.
    if (kind == 0 || kind == 2) info.unnamed.push_back(kind == 2 ? "*" + key : key);
    if (kind == 4) info.any_name = true;
    // The hints dict has no entry for unannotated parameters, so a miss is normal; only a raised
    // error stops the scan.
    PyObject* hint = PyDict_GetItemWithError(hints.get(), pname);  // borrowed
    if (!hint && PyErr_Occurred()) return std::nullopt;
    json::Value schema = type_schema("string");
    if (hint) {
      auto sch = annotation_schema(hint);
      if (!sch) return std::nullopt;
      schema = std::move(*sch);
    }
    properties.set(key, std::move(schema));
    Ref def(PyObject_GetAttrString(param, "default"));
    if (!def) return std::nullopt;
    // Compared by identity with inspect.Parameter.empty: def f(a, b=1) gives required ["a"]. A
    // *args or **kwargs parameter also has no default, so it lands in required too.
    if (def.get() == empty.get()) required.push(json::Value(key));
  }
  if (PyErr_Occurred()) return std::nullopt;
  info.parameters = json::Value::object();
  info.parameters.set("type", json::Value(std::string("object")));
  info.parameters.set("properties", std::move(properties));
  info.parameters.set("required", std::move(required));
  return info;
}

// Keeps entries whose extension is exactly "py", compared with case, in the order the directory
// gives. An iteration error ends the listing with what was found so far. "tool.py" is kept, while
// ".py", "a.PY" and "x.py.bak" are skipped.
std::vector<std::filesystem::path> py_files_in(std::filesystem::directory_iterator dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::begin(dir); it != std::filesystem::end(dir); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    // The extension is what follows the last dot, unless that dot starts the name.
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (name.substr(dot + 1) == "py") out.push_back(path);
  }
  return out;
}

namespace {

// Executes one tool file as a module and collects its marked functions; the error text on failure.
std::expected<std::vector<DiscoveredTool>, std::string> scan_file(const std::filesystem::path& path) {
  // The prefix of each error text names the stage that failed: "read: ", "import: ", "introspect:
  // " or an attribute name.
  auto source = read_text(path);
  if (!source) return std::unexpected("read: " + source.error());
  std::string stem = path.stem().string();
  // A stem that is not UTF-8 cannot serve as a module name, so a fixed name is used instead.
  std::string module_name = text::is_valid_utf8(stem) ? stem : "anon_kelo_tool";
  std::string file_name = path.string();
  if (!text::is_valid_utf8(file_name)) {
    // Display text: invalid bytes shown as U+FFFD.
    Ref decoded(PyUnicode_DecodeUTF8(file_name.data(), static_cast<Py_ssize_t>(file_name.size()), "replace"));
    Py_ssize_t n = 0;
    const char* s = decoded ? PyUnicode_AsUTF8AndSize(decoded.get(), &n) : nullptr;
    if (s) file_name.assign(s, static_cast<std::size_t>(n));
    PyErr_Clear();
  }
  // These texts go on as C strings, which would end silently at a NUL byte. Any NUL is therefore
  // reported with its position, in the wording of Python's ValueError.
  for (const std::string* text : {&*source, &file_name, &module_name}) {
    auto nul = text->find('\0');
    if (nul != std::string::npos)
      return std::unexpected("import: ValueError: nul byte found in provided data at position: " + std::to_string(nul));
  }
  Ref code(Py_CompileString(source->c_str(), file_name.c_str(), Py_file_input));
  if (!code) return std::unexpected("import: " + take_error_text());
  // Runs the module body and registers the module in sys.modules under module_name; an exception
  // raised while the body runs becomes this file's "import: " error.
  Ref module(PyImport_ExecCodeModuleEx(module_name.c_str(), code.get(), file_name.c_str()));
  if (!module) return std::unexpected("import: " + take_error_text());
  if (!PyModule_Check(module.get())) {
    PyErr_SetString(PyExc_TypeError, conversion_reason(module.get(), "PyModule").c_str());
    return std::unexpected("import: " + take_error_text());
  }
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed
  // A snapshot: looking attributes up and inspecting signatures runs code that may change the dict.
  Ref items(dict ? PyDict_Items(dict) : nullptr);
  if (!items) return std::unexpected("import: " + take_error_text());
  std::vector<DiscoveredTool> tools;
  // The items list follows the dict's insertion order, so tools come out in the order their names
  // were bound in the module, imported names included.
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(pair, 0);
    PyObject* value = PyTuple_GetItem(pair, 1);
    // A failed lookup, which includes objects that carry no mark, is not an error: the entry is
    // skipped. A mark that is not a bool fails the whole file.
    Ref mark(PyObject_GetAttrString(value, "_kelo_tool"));
    if (!mark) {
      PyErr_Clear();
      continue;
    }
    if (!PyBool_Check(mark.get())) {
      PyErr_SetString(PyExc_TypeError, conversion_reason(mark.get(), "bool").c_str());
      return std::unexpected(take_error_text());
    }
    if (mark.get() != Py_True) continue;
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, conversion_reason(key, "str").c_str());
      return std::unexpected("attribute name not a string: " + take_error_text());
    }
    auto info = schema_from_signature(value);
    if (!info) return std::unexpected("introspect: " + take_error_text());
    auto name = optional_str_attr(value, "_kelo_tool_name");
    if (!name) return std::unexpected(name.error());
    auto description = optional_str_attr(value, "_kelo_tool_description");
    if (!description) return std::unexpected(description.error());
    auto intention = optional_str_attr(value, "_kelo_tool_intention");
    if (!intention) return std::unexpected(intention.error());
    auto approval = optional_bool_attr(value, "_kelo_tool_requires_approval");
    if (!approval) return std::unexpected(approval.error());
    auto no_resume = optional_bool_attr(value, "_kelo_tool_no_resume");
    if (!no_resume) return std::unexpected(no_resume.error());
    DiscoveredTool tool;
    // An explicit _kelo_tool_name or _kelo_tool_description overrides __name__ or the first doc
    // line, and an empty string given there is kept as given.
    tool.name = name->value_or(info->name);
    tool.description = description->value_or(info->description);
    tool.path = path;
    tool.intention = *intention;
    tool.parameters = std::move(info->parameters);
    // The tool holds its own reference to the function, which the shared_ptr deleter releases
    // later under the GIL from whichever thread drops the last copy.
    tool.callable = share_object(value);
    tool.is_async = info->is_async;
    tool.unnamed = std::move(info->unnamed);
    tool.any_name = info->any_name;
    tool.requires_approval = *approval;
    tool.no_resume = *no_resume;
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace

ToolDiscovery discover_python_tools(const std::filesystem::path& root) {
  ToolDiscovery result;
  const std::filesystem::path dir = root / "tools";
  std::error_code ec;
  // A path that is not a directory, or whose status cannot be read, gives an empty result with no
  // errors; only a failure to open the directory is reported.
  if (!std::filesystem::is_directory(dir, ec) || ec) return result;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    result.errors.push_back({dir, os_error_text(ec.value())});
    return result;
  }
  std::vector<std::filesystem::path> files = py_files_in(std::move(it));
  // Sorting makes the order of files, and so the order of tools and errors, follow the paths
  // rather than the directory's listing order.
  std::sort(files.begin(), files.end());
  PyGILState_STATE st = PyGILState_Ensure();
  // Tools keep Python references; build the whole result under the GIL, drop failures here too.
  for (const auto& path : files) {
    auto tools = scan_file(path);
    if (!tools) {
      result.errors.push_back({path, tools.error()});
      continue;
    }
    for (auto& t : *tools) result.tools.push_back(std::move(t));
  }
  // Clears anything still pending, so the GIL is released with no Python error set.
  PyErr_Clear();
  PyGILState_Release(st);
  return result;
}

}  // namespace kelo::python
