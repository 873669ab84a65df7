// Discovery of a project's Python tools (`tools/*.py`) and JSON Schemas inferred from Python
// signatures and type hints.
#pragma once

#include <Python.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace kelo::python {

// What a signature tells about a function.
struct SignatureInfo {
  std::string name;
  std::string description;  // first docstring line, trimmed
  json::Value parameters;   // {"properties":{...},"required":[...],"type":"object"}
  bool is_async = false;
  // Parameters no keyword argument reaches: positional-only ones by name, `*args` as "*args".
  std::vector<std::string> unnamed;
  bool any_name = false;  // it has `**kwargs`
};

// Under the GIL: nullopt with a Python error set on failure.
std::optional<SignatureInfo> schema_from_signature(PyObject* func);
std::optional<json::Value> annotation_schema(PyObject* annotation);

// A strong reference to a Python object that may be dropped on any thread (the deleter takes the GIL).
std::shared_ptr<void> share_object(PyObject* obj);

struct DiscoveredTool {
  std::string name;
  std::string description;
  std::filesystem::path path;
  std::optional<std::string> intention;
  json::Value parameters;
  std::shared_ptr<void> callable;  // PyObject*
  bool is_async = false;
  std::vector<std::string> unnamed;  // as SignatureInfo's
  bool any_name = false;
  std::optional<bool> requires_approval;
  std::optional<bool> no_resume;
};

struct DiscoveryError {
  std::filesystem::path path;
  std::string message;
};

struct ToolDiscovery {
  std::vector<DiscoveredTool> tools;
  std::vector<DiscoveryError> errors;
};

// The marked functions of `root/tools/*.py`, files in byte order of their names. Never fails as a
// whole; callable from any thread (takes the GIL itself, also when the thread holds it already).
ToolDiscovery discover_python_tools(const std::filesystem::path& root);

// The paths of the entries of `dir` whose extension is exactly "py"; unreadable entries skipped.
std::vector<std::filesystem::path> py_files_in(std::filesystem::directory_iterator dir);

}  // namespace kelo::python
