// The Python classes `Runtime`, `RunPipelineResult` and `StepResult`.
#include <Python.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "approval/channel.hpp"
#include "approval/terminal.hpp"
#include "config/loader.hpp"
#include "config/store/store_location.hpp"
#include "events/store/effect_barrier.hpp"
#include "handlers/liveness.hpp"
#include "handlers/run_pipeline.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/secret_mask.hpp"
#include "python/binding.hpp"
#include "python/bridge.hpp"
#include "python/bus_class.hpp"
#include "python/common.hpp"
#include "python/module.hpp"
#include "python/store_class.hpp"
#include "runtime/assembly/runtime.hpp"
#include "runtime/assembly/services/run_services.hpp"
#include "python/stdout_sink.hpp"

namespace kelo::python {
namespace {

// Each pointer field is heap-allocated by for_project and deleted in runtime_dealloc; borrow
// guards concurrent use of the object, as in the other classes.
struct RuntimeObject {
  PyObject_HEAD
  int borrow;
  // A shared handle: run_pipeline copies it, so the run keeps its own reference to the runtime.
  assembly::SharedRuntime* runtime;
  // The terminal approval channel handles; empty when approval is "none". They are shut down in
  // runtime_dealloc.
  std::vector<approval::ApprovalChannelHandle>* approval_tasks;
  // This Runtime registered as the owner of the runs it drives, for its life (handlers/liveness.hpp):
  // each Runtime is its own owner, in its own project's owners' directory.
  std::shared_ptr<handlers::RunOwner>* owner;
};

// Owns a copy of one run's result; its getters take no borrow, since no method here changes it
// after creation.
struct ResultObject {
  PyObject_HEAD
  int borrow;
  handlers::RunPipelineResult* result;
};

// Owns a copy of one step's result, read without a borrow like ResultObject.
struct StepObject {
  PyObject_HEAD
  int borrow;
  handlers::StepResult* step;
};

RuntimeObject* as_runtime(PyObject* s) { return reinterpret_cast<RuntimeObject*>(s); }
ResultObject* as_result(PyObject* s) { return reinterpret_cast<ResultObject*>(s); }
StepObject* as_step(PyObject* s) { return reinterpret_cast<StepObject*>(s); }

// Errors quote what runs met (a tool's output, a server's answer): secrets are masked.
PyObject* raise_text(PyObject* type, const std::string& message) {
  // Masks before converting, so the raised message carries only the masked text.
  if (PyObject* m = to_py_str(text::masked_secrets(message))) {
    PyErr_SetObject(type, m);
    Py_DECREF(m);
  }
  return nullptr;
}

const char* flag(bool b) { return b ? "true" : "false"; }

#define KELO_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
// Every method here takes both positional and keyword arguments and leaves their checking to
// bind_arguments.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// Declared ahead because wrap_step and run_pipeline use the types before their definitions.
PyTypeObject* runtime_type();
PyTypeObject* result_type();
PyTypeObject* step_type();

// Python's own buffered streams are flushed before a terminal prompt, so printed lines come first.
void flush_python_streams() {
  // May run on an approval thread: it returns at once before the interpreter is up, and
  // PyGILState_Ensure takes the GIL whether or not the calling thread holds it.
  if (!Py_IsInitialized()) return;
  PyGILState_STATE st = PyGILState_Ensure();
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream && stream != Py_None) {
      // A missing or None stream is skipped; the flush result is released unused.
      PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
      Py_XDECREF(r);
    }
  }
  // Any error from fetching or flushing a stream is cleared, so the prompt runs with no Python
  // error pending.
  PyErr_Clear();
  PyGILState_Release(st);
}

// ---- StepResult ----

PyObject* wrap_step(const handlers::StepResult& step) {
  PyTypeObject* type = step_type();
  if (!type) return nullptr;
  PyObject* self = alloc_instance(type);
  if (!self) return raise_panic("failed to create a StepResult object");
  as_step(self)->borrow = 0;
  // The new object owns a copy of the step; step_dealloc deletes it.
  as_step(self)->step = new handlers::StepResult(step);
  return self;
}

void step_dealloc(PyObject* self) {
  delete as_step(self)->step;
  free_instance(self);
}

// Every getter reads the owned copy directly, with no borrow taken.
PyObject* step_step_id(PyObject* s, void*) { return to_py_str(as_step(s)->step->step_id); }
PyObject* step_agent_name(PyObject* s, void*) { return to_py_str(as_step(s)->step->agent_name); }
PyObject* step_output(PyObject* s, void*) { return to_py_str(as_step(s)->step->output); }
// Iterations go through the unsigned long long constructor so large counts stay intact.
PyObject* step_iterations(PyObject* s, void*) { return PyLong_FromUnsignedLongLong(as_step(s)->step->iterations); }
PyObject* step_success(PyObject* s, void*) { return PyBool_FromLong(as_step(s)->step->success); }

PyObject* step_repr(PyObject* s) {
  const auto& st = *as_step(s)->step;
  return to_py_str("StepResult(step_id=" + text::quote(st.step_id) + ", success=" + flag(st.success) +
                   ", iterations=" + std::to_string(st.iterations) + ")");
}

PyGetSetDef g_step_getset[] = {
    {"step_id", step_step_id, nullptr, nullptr, nullptr},
    {"agent_name", step_agent_name, nullptr, nullptr, nullptr},
    {"output", step_output, nullptr, nullptr, nullptr},
    {"iterations", step_iterations, nullptr, nullptr, nullptr},
    {"success", step_success, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances are made from C++ only here, by wrap_step and run_pipeline; Python construction goes
// to no_constructor_new.
PyType_Slot g_step_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(step_repr)},
    {Py_tp_getset, g_step_getset},
    {Py_tp_doc, const_cast<char*>("Python-visible result of a single pipeline step.")},
    {0, nullptr},
};
PyType_Spec g_step_spec = {"kelo._kelo_core.StepResult", sizeof(StepObject), 0, Py_TPFLAGS_DEFAULT, g_step_slots};

// ---- RunPipelineResult ----

void result_dealloc(PyObject* self) {
  delete as_result(self)->result;
  free_instance(self);
}

PyObject* result_pipeline_name(PyObject* s, void*) { return to_py_str(as_result(s)->result->pipeline_name); }
PyObject* result_success(PyObject* s, void*) { return PyBool_FromLong(as_result(s)->result->success); }
PyObject* result_final_output(PyObject* s, void*) {
  const auto& out = as_result(s)->result->final_output;
  // An empty final output reads as None rather than an empty string.
  if (!out) Py_RETURN_NONE;
  return to_py_str(*out);
}

// Builds a fresh dict on each call, with a new StepResult copy per entry, inserted in the
// iteration order of step_results.
PyObject* result_step_results(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_arguments("RunPipelineResult.step_results", args, kwargs, {}, 0, nullptr)) return nullptr;
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    for (const auto& [id, step] : as_result(self)->result->step_results) {
      PyObject* key = to_py_str(id);
      // A failed key skips wrap_step; either failure makes rc -1, drops the partial dict and
      // returns nullptr. PyDict_SetItem adds its own references, so key and value are released
      // either way.
      PyObject* value = key ? wrap_step(step) : nullptr;
      int rc = value ? PyDict_SetItem(d, key, value) : -1;
      Py_XDECREF(key);
      Py_XDECREF(value);
      if (rc < 0) {
        Py_DECREF(d);
        return nullptr;
      }
    }
    return d;
  });
}

PyObject* result_step(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_arguments("RunPipelineResult.step", args, kwargs, {"step_id"}, 1, a)) return nullptr;
    std::string id;
    if (!arg_str(a[0], "step_id", id)) return nullptr;
    const auto& steps = as_result(self)->result->step_results;
    auto it = steps.find(id);
    // An unknown step id returns None, not a KeyError.
    if (it == steps.end()) Py_RETURN_NONE;
    return wrap_step(it->second);
  });
}

PyObject* result_repr(PyObject* s) {
  const auto& r = *as_result(s)->result;
  return to_py_str("RunPipelineResult(pipeline=" + text::quote(r.pipeline_name) + ", success=" + flag(r.success) +
                   ", steps=" + std::to_string(r.step_results.size()) + ")");
}

PyMethodDef g_result_methods[] = {
    {"step_results", KELO_METH(result_step_results), kArgs,
     "step_results($self)\n--\n\nOrdered mapping of `step_id \u2192 StepResult`."},
    {"step", KELO_METH(result_step), kArgs, "step($self, step_id)\n--\n\nLookup a single step result by id."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_result_getset[] = {
    {"pipeline_name", result_pipeline_name, nullptr, nullptr, nullptr},
    {"success", result_success, nullptr, nullptr, nullptr},
    {"final_output", result_final_output, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_result_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_methods, g_result_methods},
    {Py_tp_getset, g_result_getset},
    {Py_tp_doc, const_cast<char*>("Python-visible result of a full pipeline run.")},
    {0, nullptr},
};
PyType_Spec g_result_spec = {"kelo._kelo_core.RunPipelineResult", sizeof(ResultObject), 0, Py_TPFLAGS_DEFAULT,
                             g_result_slots};

// ---- Runtime ----

PyObject* for_project(PyObject* cls, PyObject* args, PyObject* kwargs) {
  // Steps run in a fixed order: check for project.yml, load the project, print warnings, validate
  // approval, build the runtime, start the run owner, start the terminal channel, then allocate
  // the object. A failure while starting the owner or the channel shuts the built runtime down
  // first.
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    // Only path is required; a[1] stays null when approval is not passed, leaving "terminal".
    if (!bind_arguments("Runtime.for_project", args, kwargs, {"path", "approval"}, 1, a)) return nullptr;
    std::string path, approval_mode = "terminal";
    if (!arg_str(a[0], "path", path)) return nullptr;
    if (a[1] && !arg_str(a[1], "approval", approval_mode)) return nullptr;
    struct stat meta {};
    // A missing project.yml is caught with stat before any loading, giving the `kelo init` hint
    // instead of a load error.
    if (::stat((std::filesystem::path(path) / "project.yml").c_str(), &meta) != 0) return raise_text(PyExc_RuntimeError, "no project.yml found in " + path + ". Run `kelo init` first.");
    // Keeps the GIL throughout: discovery of the tools runs on this thread.
    std::vector<config::ConfigWarning> noted;
    // Warnings land in noted only when loading fails; a loaded project carries its own in
    // project->warnings, hence the choice below.
    auto project = config::load_project(path, loader_discovery, &noted);
    // Keys the project's files hold that nothing reads: shown where Python shows its own warnings,
    // before the load error they may explain.
    if (std::string lines = config::warning_lines(project ? project->warnings : noted); !lines.empty())
      PySys_FormatStderr("%s", lines.c_str());
    if (!project) return raise_text(PyExc_RuntimeError, "failed to load project: " + project.error().display());
    if (std::string lines = config::connector_warning_lines(project->connector_pipeline_error); !lines.empty())
      PySys_FormatStderr("%s", lines.c_str());
    // The mode is checked after loading, so an unknown value still shows the project's warnings
    // first.
    if (approval_mode != "terminal" && approval_mode != "none")
      return raise_text(PyExc_ValueError, "unknown approval handler " + text::quote(approval_mode) +
                                              " \u2014 expected \"terminal\" or \"none\"");
    assembly::RuntimeBuilder builder;
    builder.project = std::move(*project);
    builder.root = path;
    // With "none" the builder gets no approval channel.
    if (approval_mode == "terminal") builder.approval_channel = "terminal";
    auto built = std::move(builder).build({});
    if (!built) return raise_text(PyExc_RuntimeError, "failed to build runtime: " + built.error());
    // The runs this Runtime drives are claimed for it before their first event, and runs that
    // ended processes left open are closed now, as `kelo run` does when it starts.
    std::shared_ptr<handlers::RunOwner> owner;
    // An owner is started only when a store backend resolves and the runtime has a store;
    // otherwise owner stays empty and runs get no ThreadOwnerScope.
    if (auto backend = config::resolve_store_backend((*built)->project->config, (*built)->root);
        backend && (*built)->store) {
      // The GIL is released while the owner starts, so other Python threads run meanwhile.
      auto started = without_gil([&] { return handlers::start_owner(*backend, *(*built)->store); });
      if (!started) {
        (*built)->shutdown();
        return raise_text(PyExc_RuntimeError, started.error());
      }
      owner = std::move(started->owner);
    }
    std::vector<approval::ApprovalChannelHandle> tasks;
    if (approval_mode == "terminal") {
      // The hook is set before the channel starts, so even the first prompt flushes Python's
      // streams first.
      approval::set_before_prompt_hook(flush_python_streams);
      approval::TerminalChannel channel;
      // The channel listens on the runtime's own bus.
      auto started = channel.start((*built)->bus);
      if (!started) {
        (*built)->shutdown();
        return raise_text(PyExc_RuntimeError, "failed to start terminal approval channel: " + started.error());
      }
      tasks.push_back(std::move(*started));
      // A failed replay does not stop the runtime from working.
      (void)approval::replay_pending_approvals((*built)->bus, approval::ApprovalTimeout::seconds(300));
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* self = alloc_instance(type);
    // On allocation failure the channels are shut down here, and the built runtime and owner go as
    // their locals leave scope.
    if (!self) {
      for (auto& h : tasks) approval::shutdown_approval_channels(std::move(h));
      return nullptr;
    }
    as_runtime(self)->borrow = 0;
    // The built runtime, the channel handles and the owner are each moved behind a new heap
    // pointer, all freed in runtime_dealloc.
    as_runtime(self)->runtime = new assembly::SharedRuntime(std::move(*built));
    as_runtime(self)->approval_tasks = new std::vector<approval::ApprovalChannelHandle>(std::move(tasks));
    as_runtime(self)->owner = new std::shared_ptr<handlers::RunOwner>(std::move(owner));
    return self;
  });
}

// Every teardown step runs with the GIL released: channel shutdown joins tasks that may call
// flush_python_streams, which takes the GIL, so holding it here could deadlock. Channels go first,
// then the runtime's token is cancelled, then this object's runtime handle and owner are deleted.
void runtime_dealloc(PyObject* self) {
  auto* tasks = as_runtime(self)->approval_tasks;
  auto* rt = as_runtime(self)->runtime;
  auto* owner = as_runtime(self)->owner;
  // Stopping the channel joins its tasks, which may need the GIL for a prompt's flush. The
  // runtime's token is cancelled before the last reference goes, so nothing it started waits on.
  without_gil([&] {
    if (tasks)
      for (auto& h : *tasks) approval::shutdown_approval_channels(std::move(h));
    delete tasks;
    // The handle may be null or empty, so it is checked before cancelling.
    if (rt && *rt) (*rt)->cancel.cancel();
    delete rt;
    // No run of this Runtime is in flight (each holds the object): with no claim left open the
    // owner's files go.
    delete owner;
  });
  free_instance(self);
}

bool input_map(PyObject* obj, std::map<std::string, std::string>& out) {
  // A missing or None argument means no inputs.
  if (!obj || obj == Py_None) return true;
  if (!PyDict_Check(obj)) {
    set_argument_error("inputs", conversion_reason(obj, "dict"));
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string k, v;
    // Keys and values must both be str; the first that is not fails with an "inputs" argument
    // error, leaving out partly filled.
    if (!arg_str(key, "inputs", k) || !arg_str(value, "inputs", v)) return false;
    out[std::move(k)] = std::move(v);
  }
  return true;
}

PyObject* run_pipeline(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_arguments("Runtime.run_pipeline", args, kwargs, {"name", "inputs"}, 1, a)) return nullptr;
    std::string name;
    std::map<std::string, std::string> inputs;
    // Arguments are checked before the borrow is taken, so a bad call never touches the Runtime.
    if (!arg_str(a[0], "name", name) || !input_map(a[1], inputs)) return nullptr;
    BorrowGuard g;
    // The shared borrow is held for the whole run, so an exclusive borrow of this Runtime fails
    // until the run returns.
    if (!g.shared(as_runtime(self)->borrow)) return nullptr;
    // The runtime and owner handles are copied while the GIL is held, so the GIL-free lambda reads
    // no field of the Python object.
    assembly::SharedRuntime rt = *as_runtime(self)->runtime;
    std::shared_ptr<handlers::RunOwner> owner = *as_runtime(self)->owner;
    auto request = handlers::PipelineRunRequest::create(std::move(name), std::move(inputs));
    auto result = without_gil([&] {
      // The run's claims go to this Runtime's owner, whatever other Runtimes run on other threads.
      std::optional<handlers::ThreadOwnerScope> scope;
      // With no owner started, no scope is opened and the run's claims go nowhere in particular.
      if (owner) scope.emplace(owner);
      handlers::RunServices services = assembly::run_services(*rt);
      // The run's console output is sent to python_stdout_sink.
      services.console = python_stdout_sink();
      auto outcome = handlers::run_pipeline(services, std::move(request));
      (void)events::sync_before_effect();  // the run's result is on the disk before the caller has it
      return outcome;
    });
    // The failure text passes through raise_text, so secrets in it are masked.
    if (!result) return raise_text(PyExc_RuntimeError, "pipeline run failed: " + result.error());
    PyTypeObject* type = result_type();
    if (!type) return nullptr;
    PyObject* obj = alloc_instance(type);
    if (!obj) return raise_panic("failed to create a RunPipelineResult object");
    as_result(obj)->borrow = 0;
    // The result is moved into a new heap copy that result_dealloc deletes.
    as_result(obj)->result = new handlers::RunPipelineResult(std::move(*result));
    return obj;
  });
}

template <class F>
PyObject* with_runtime(PyObject* self, PyObject* args, PyObject* kwargs, const char* qualname, F&& f) {
  // The shared path of the no-argument methods: rejects any argument, takes a shared borrow and
  // hands f the runtime through its shared handle.
  return guarded([&]() -> PyObject* {
    if (!bind_arguments(qualname, args, kwargs, {}, 0, nullptr)) return nullptr;
    BorrowGuard g;
    if (!g.shared(as_runtime(self)->borrow)) return nullptr;
    return f(**as_runtime(self)->runtime);
  });
}

PyObject* runtime_bus(PyObject* s, PyObject* a, PyObject* k) {
  // Wraps the runtime's own bus, so subscribers see what its pipelines emit.
  return with_runtime(s, a, k, "Runtime.bus", [](assembly::Runtime& rt) { return wrap_bus(rt.bus); });
}
PyObject* runtime_store(PyObject* s, PyObject* a, PyObject* k) {
  // Wraps the runtime's own store rather than opening a new one.
  return with_runtime(s, a, k, "Runtime.store", [](assembly::Runtime& rt) { return wrap_store(rt.store); });
}
PyObject* runtime_root(PyObject* s, PyObject* a, PyObject* k) {
  return with_runtime(s, a, k, "Runtime.project_root", [](assembly::Runtime& rt) { return to_py_str(rt.root.string()); });
}

// Sorted by name, so pipelines() lists them in a stable order; empty when the runtime has no
// project.
std::vector<std::string> pipeline_names(const assembly::Runtime& rt) {
  std::vector<std::string> names;
  if (rt.project)
    for (const auto& [name, _] : rt.project->pipelines) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

PyObject* runtime_pipelines(PyObject* s, PyObject* a, PyObject* k) {
  return with_runtime(s, a, k, "Runtime.pipelines", [](assembly::Runtime& rt) -> PyObject* {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const auto& name : pipeline_names(rt)) {
      PyObject* item = to_py_str(name);
      if (!item || PyList_Append(list, item) < 0) {
        Py_XDECREF(item);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(item);
    }
    return list;
  });
}

PyObject* runtime_repr(PyObject* self) {
  // Unlike the result reprs, this takes a shared borrow, since it reads the live runtime.
  return guarded([&]() -> PyObject* {
    BorrowGuard g;
    if (!g.shared(as_runtime(self)->borrow)) return nullptr;
    const auto& rt = **as_runtime(self)->runtime;
    return to_py_str("Runtime(project_root=" + text::quote(rt.root.string()) +
                     ", pipelines=" + std::to_string(pipeline_names(rt).size()) + ")");
  });
}

// METH_CLASS makes for_project receive the type as cls, which it then allocates.
PyMethodDef g_runtime_methods[] = {
    {"for_project", KELO_METH(for_project), kArgs | METH_CLASS,
     "for_project($cls, path, approval=\"terminal\")\n--\n\n"
     "Load a project from disk and build a [`Runtime`] for it.\n\n"
     "Args:\n"
     "    path: Project root containing `project.yml`.\n"
     "    approval: \"terminal\" (default) or \"none\", as with `kelo run` / `kelo serve`.\n"
     "        With \"terminal\" a tool call that needs human approval prompts at the\n"
     "        terminal and fails closed on end of input. With \"none\" such a call resolves\n"
     "        to \"[requires approval but no approval handler configured]\". A pluggable\n"
     "        Python callback handler is future work."},
    {"run_pipeline", KELO_METH(run_pipeline), kArgs,
     "run_pipeline($self, name, inputs=None)\n--\n\n"
     "Execute a pipeline by name. Blocks the calling thread until the\npipeline completes.\n\n"
     "Args:\n"
     "    name: Pipeline name as declared in `pipelines/<name>.yml`.\n"
     "    inputs: Mapping of input name to string value (default: empty dict)."},
    {"bus", KELO_METH(runtime_bus), kArgs,
     "bus($self)\n--\n\nThe runtime's own event bus as an `EventBus`: subscribing through it sees the\n"
     "events the pipelines emit."},
    {"store", KELO_METH(runtime_store), kArgs,
     "store($self)\n--\n\nThe runtime's own event store handle as an `EventStore`: it reads the same\n"
     "SQLite file the pipelines write."},
    {"project_root", KELO_METH(runtime_root), kArgs, "project_root($self)\n--\n\nAbsolute path of the project root."},
    {"pipelines", KELO_METH(runtime_pipelines), kArgs,
     "pipelines($self)\n--\n\nNames of pipelines declared in the loaded workspace."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_runtime_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(runtime_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(runtime_repr)},
    {Py_tp_methods, g_runtime_methods},
    {Py_tp_doc, const_cast<char*>("Python wrapper for the core `Runtime`.")},
    {0, nullptr},
};
PyType_Spec g_runtime_spec = {"kelo._kelo_core.Runtime", sizeof(RuntimeObject), 0, Py_TPFLAGS_DEFAULT,
                              g_runtime_slots};

// Each type is cached after its first successful creation; a failure leaves nullptr, so the next
// call tries again.
PyTypeObject* runtime_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = create_type(&g_runtime_spec, "Runtime");
  return type;
}
PyTypeObject* result_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = create_type(&g_result_spec, "RunPipelineResult");
  return type;
}
PyTypeObject* step_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = create_type(&g_step_spec, "StepResult");
  return type;
}

}  // namespace

int add_runtime_classes(PyObject* module) {
  // Registers the three types in this order; the first missing type or failed add returns -1,
  // leaving earlier ones added. Each INCREF gives add_to_module the reference it steals, while the
  // statics keep their own.
  for (auto [name, type] : {std::pair{"Runtime", runtime_type()}, std::pair{"RunPipelineResult", result_type()},
                            std::pair{"StepResult", step_type()}}) {
    if (!type) return -1;
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    if (add_to_module(module, name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  return 0;
}

}  // namespace kelo::python
