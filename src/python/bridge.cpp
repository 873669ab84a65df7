/*
 * Connects a project's Python tools to the runtime. Discovery results are recast into the
 * catalog's shape (with callables) and the loader's (names only). PythonToolBridge::run looks a
 * tool up in catalog tables and coerces the JSON arguments to the signature's types. It then calls
 * the callable with them as keyword arguments under the GIL, awaits a coroutine, and returns str()
 * of the result. install_python_tools registers catalog discovery and one shared bridge as the
 * process default.
 */
#include "python/bridge.hpp"

#include <Python.h>

#include "runtime/assembly/catalog_tables.hpp"
#include "runtime/assembly/runtime.hpp"
#include "python/callables.hpp"
#include "python/common.hpp"
#include "python/discovery.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"
#include "runtime/executor/typed_arguments.hpp"

namespace kelo::python {

namespace {

// The Python name of a JSON Schema type, as a tool's signature writes it.
constexpr std::pair<std::string_view, std::string_view> kPythonTypes[] = {
    {"integer", "int"}, {"number", "float"}, {"boolean", "bool"}, {"array", "list"}, {"object", "dict"}};

// Schema type names are shown in Python spelling, so "integer" reads as "int"; a type missing from
// the table is shown as it stands.
std::string mismatch_text(const runtime::ArgumentMismatch& m) {
  std::string_view type = m.type;
  for (const auto& [schema, python] : kPythonTypes)
    if (schema == m.type) type = python;
  constexpr std::size_t kShown = 100;  // bytes of the text shown
  // At most 100 bytes of the offending text are quoted; a longer text, say 250 bytes, shows its
  // first part followed by an ellipsis.
  std::string text = text::quote(text::truncate_utf8(m.text, kShown));
  if (m.text.size() > kShown) text += "…";
  return "argument `" + m.name + "` must be " + std::string(type) + ", as the tool's signature says, and the text " +
         text + " is not one";
}

}  // namespace

assembly::PythonToolScan catalog_discovery(const std::filesystem::path& root) {
  ToolDiscovery found = discover_python_tools(root);
  assembly::PythonToolScan scan;
  for (auto& t : found.tools) {
    assembly::PythonToolDefinition d;
    d.name = std::move(t.name);
    d.description = std::move(t.description);
    d.source = std::move(t.path);
    d.parameters = std::move(t.parameters);
    d.callable = std::move(t.callable);
    d.is_coroutine = t.is_async;
    d.unnamed = std::move(t.unnamed);
    d.any_name = t.any_name;
    // Flags the discovery left unset count as false.
    d.requires_approval = t.requires_approval.value_or(false);
    d.no_resume = t.no_resume.value_or(false);
    scan.tools.push_back(std::move(d));
  }
  for (auto& e : found.errors) scan.problems.emplace_back(std::move(e.path), std::move(e.message));
  return scan;
}

config::PythonToolScan loader_discovery(const std::filesystem::path& root) {
  ToolDiscovery found = discover_python_tools(root);
  config::PythonToolScan scan;
  // Project loading needs only the tool names, so nothing else is carried over.
  for (auto& t : found.tools) scan.names.push_back(t.name);
  for (auto& e : found.errors) scan.failures.emplace_back(std::move(e.path), std::move(e.message));
  // The callables are released here, under the GIL their deleters take.
  found.tools.clear();
  return scan;
}

engine::ToolResult PythonToolBridge::run(const std::string& name, const json::Value& arguments,
                                         const std::shared_ptr<const runtime::ToolTables>& tables) {
  using runtime::PythonFailure;
  const assembly::PythonToolEntry* entry = nullptr;
  // Only catalog-built tables carry Python entries; another table kind, an unknown name or an
  // entry without a callable all report NotRegistered.
  if (auto* catalog = dynamic_cast<const assembly::CatalogTables*>(tables.get())) {
    const auto& python = catalog->catalog()->python();
    if (auto it = python.find(name); it != python.end()) entry = &it->second;
  }
  if (!entry || !entry->callable)
    return engine::ToolResult::error(runtime::python_tool_error(PythonFailure::NotRegistered, name));
  // A text where the signature wants a number, a flag or a collection (a step's filled-in
  // reference, say) is given as that type; one that is none is refused here, by name.
  json::Value typed = arguments;
  if (auto mismatch = runtime::type_arguments(typed, entry->definition.parameters))
    return engine::ToolResult::error(
        runtime::python_tool_error(PythonFailure::ArgConversion, name, mismatch_text(*mismatch)));
  PyGILState_STATE st = PyGILState_Ensure();
  // Every failure after the GIL is taken goes through `fail`, which reads the pending Python error
  // while the GIL is still held and only then releases it.
  auto fail = [&](PythonFailure kind) {
    std::string text = take_error_text();
    PyGILState_Release(st);
    return engine::ToolResult::error(runtime::python_tool_error(kind, name, text));
  };
  PyObject* callable = static_cast<PyObject*>(entry->callable.get());
  // The typed arguments become the keyword dict; the call passes an empty positional tuple.
  PyObject* kwargs = json_to_py(typed);
  if (!kwargs) return fail(PythonFailure::ArgConversion);
  PyObject* empty = PyTuple_New(0);
  PyObject* result = empty ? PyObject_Call(callable, empty, kwargs) : nullptr;
  Py_XDECREF(empty);
  Py_DECREF(kwargs);
  if (!result) return fail(PythonFailure::Raised);
  // Calling a coroutine function returns a coroutine object; run_coroutine drives it to its value,
  // and the coroutine object is dropped whether or not that succeeds.
  if (entry->is_coroutine) {
    PyObject* awaited = run_coroutine(result);
    Py_DECREF(result);
    if (!awaited) return fail(PythonFailure::Coroutine);
    result = awaited;
  }
  // Any return value, None included, becomes its str() text.
  PyObject* text = PyObject_Str(result);
  Py_DECREF(result);
  if (!text) return fail(PythonFailure::Str);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) {
    Py_DECREF(text);
    return fail(PythonFailure::Str);
  }
  // Copied out before `text` is released, because `s` points into that object.
  std::string out(s, static_cast<std::size_t>(n));
  Py_DECREF(text);
  PyGILState_Release(st);
  return engine::ToolResult::ok(std::move(out));
}

int install_python_tools() {
  assembly::set_default_python_tools({catalog_discovery, std::make_shared<PythonToolBridge>()});
  return 0;
}

}  // namespace kelo::python
