// Runtime: everything one project needs to run pipelines, assembled by RuntimeBuilder.
//
//   RuntimeBuilder b{std::move(project), root};
//   b.approval_channel = "terminal";
//   auto rt = std::move(b).build_async();  // store, bus, MCP servers, then the synchronous build
//   ...                                    // pipeline runs read (*rt)->store, ->bus, ->catalog, ...
//   (*rt)->shutdown();                     // connector and output tasks: cancel, join ≤ 5 s each
//   (*rt)->shutdown_mcp();                 // MCP servers: 250 ms grace, then kill; "shutdown" events
//
// `build` is synchronous and starts no MCP server; it is what callers without servers use
// (the Python class, a fork-resume). Both builds consume the builder and, on failure, release
// everything they had started (stores closed, MCP children killed and reaped, no reaper left) and
// return the whole error text; nothing is printed.
//
// Every part is shared by reference counting; the parts guard their own state. `cancel` is the
// root of the runtime's cancellation tree: the MCP registry's back-off waits observe it and
// `shutdown_mcp` cancels it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "approval/duration.hpp"
#include "config/loader.hpp"
#include "events/bus/bus.hpp"
#include "events/store/store.hpp"
#include "llm/provider.hpp"
#include "mcp/registry.hpp"
#include "platform/task/task.hpp"
#include "runtime/assembly/mcp_startup.hpp"
#include "runtime/assembly/tool_catalog.hpp"
#include "runtime/executor/action_executor.hpp"
#include "runtime/shell/shell_pool.hpp"
#include "vuve/orchestrator.hpp"

namespace kelo::assembly {

// The store watcher's settings, read back by the serve loop.
struct WatcherOptions {
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(100);
  std::uint64_t batch_limit = 256;
  std::uint64_t max_full_batches = 16;
  friend bool operator==(const WatcherOptions&, const WatcherOptions&) = default;
};

// One started connector or output: the token its task watches (a child of the runtime's
// `cancel`) and the task.
struct PluginHandle {
  std::string name;
  task::CancelToken token;
  task::Task task;
};

// The runtime's running plugins; the mutex is held only to append or take the list.
struct PluginHandles {
  std::mutex mutex;
  std::vector<PluginHandle> handles;

  PluginHandles() = default;
  PluginHandles(const PluginHandles&) = delete;
  PluginHandles& operator=(const PluginHandles&) = delete;
  // Handles still here (a runtime dropped without `shutdown`) are stopped as `shutdown` stops
  // them, so that dropping a runtime never waits forever on a task nobody cancelled.
  ~PluginHandles();

  void push(PluginHandle h) {
    std::lock_guard<std::mutex> g(mutex);
    handles.push_back(std::move(h));
  }
  // Moves the list out under the lock.
  std::vector<PluginHandle> take();
};

// Cancels each handle's token and waits up to `timeout` for its task, one after the other; a task
// still running then is left to run on its own.
void stop_plugins(std::vector<PluginHandle> handles, std::chrono::nanoseconds timeout);

// What the synchronous build is given about connected MCP servers.
struct ConnectedMcpServers {
  std::map<std::string, McpServerTools> servers;
  std::shared_ptr<mcp::McpServerRegistry> registry;
};

// How the Python bindings take part: the discovery of `tools/*.py` (for the catalog) and the
// invoker that runs a Python tool (for the standard executor).
struct PythonToolSeam {
  PythonToolDiscovery discover;
  std::shared_ptr<runtime::PythonToolInvoker> invoker;
};

// Installs the seam every build uses when its builder carries none (the bindings call it once at
// import). An empty seam removes it.
void set_default_python_tools(PythonToolSeam seam);
PythonToolSeam default_python_tools();

// How long an approval request waits when the builder names no time-out.
inline constexpr std::uint64_t kDefaultApprovalTimeoutSecs = 300;

struct Runtime;
using SharedRuntime = std::shared_ptr<Runtime>;

// The shell sessions' settings of a project in `root` (its `runtime.shell:` section over the
// defaults; the walls' writable roots from its file-write contract).
runtime::ShellPoolSettings shell_pool_settings(const config::ProjectConfig& config, const std::filesystem::path& root);

// A caller's project and optional parts; each build consumes the builder whole.
struct RuntimeBuilder {
  config::LoadedProject project;
  std::filesystem::path root;
  std::optional<WatcherOptions> watcher;
  std::optional<std::string> approval_channel;
  std::optional<approval::ApprovalTimeout> approval_timeout;
  events::EventStorePtr store;
  events::EventBusPtr bus;
  runtime::SharedActionExecutor executor;
  llm::SharedLlmProvider llm;
  // Absent: the process-wide seam (none unless the bindings installed one).
  std::optional<PythonToolSeam> python;
  // The runtime's cancellation root; a fresh root unless a caller hands one of its own.
  task::CancelToken cancel;
  // The shell sessions, when a caller made them first (to start a run's shell early, see
  // ShellSessionPool::prestart): their settings are `shell_pool_settings` of the project's; the
  // build connects them to the bus. Absent: made by the build.
  std::shared_ptr<runtime::ShellSessionPool> shell_pool;

  // Builds the runtime on the calling thread; starts no MCP server. Failures, in the order they
  // can happen:
  //   "project.store: {}"                         `store:` is not a store location
  //   "project.store backend {} requires async open — call RuntimeBuilder::build_async or inject a
  //    pre-built store"                           a Postgres location (its password shown as ***)
  //   "failed to create store directory {}: {}"   the SQLite file's directory
  //   "failed to open event store: {}"
  //   "no 'llm' section in project.yml — configure a provider to run pipelines"
  //   "failed to create LLM provider: {}"
  //   "tool catalog error: {}", "mcp catalog error: {}", "python catalog error: {}"
  // The shell pool, whose reaper thread starts with it, is made after the last step that can fail.
  std::expected<SharedRuntime, std::string> build(ConnectedMcpServers mcp) &&;

  // Opens the store and its bus, checks and starts the MCP servers (serially, with retries), then
  // runs `build` and logs the servers' start-up outcome (McpServerDisconnected for each server
  // given up, then McpServerConnected for each connected one); each server given up is also named
  // on standard error: "MCP server `{}` did not start: {cause}" (unless the start was cancelled). Last, unless the project has no
  // MCP servers, connectors or outputs at all, it opens the cursor store `.kelo/connectors.db` and
  // starts the `connectors:` entries, then the `outputs:` entries, one after another; their
  // handles go into `plugin_handles`, inputs first. A connector whose start fails is reported on
  // standard error as "{name}: {reason}" and skipped. Failures: the store texts above, the entry
  // checks of `check_mcp_servers`, those of `build`, "failed to open cursor store: {}",
  // "connectors: {}" and "outputs: {}" (a failing `outputs:` stops the inputs already started).
  // `sleeper` replaces the back-off waits between attempts (tests).
  std::expected<SharedRuntime, std::string> build_async(const BackoffSleeper& sleeper = {}) &&;
};

struct Runtime {
  WatcherOptions watcher;
  std::filesystem::path root;
  std::optional<std::string> approval_channel;
  approval::ApprovalTimeout approval_timeout;
  std::shared_ptr<const config::LoadedProject> project;
  events::EventStorePtr store;
  events::EventBusPtr bus;
  llm::SharedLlmProvider llm;
  std::shared_ptr<const vuve::OrchestratorRules> contracts;
  std::shared_ptr<const vuve::Orchestrator> orchestrator;
  runtime::SharedActionExecutor executor;
  std::shared_ptr<const ToolCatalog> catalog;
  std::shared_ptr<runtime::ShellSessionPool> shell_pool;
  std::shared_ptr<PluginHandles> plugin_handles;
  // How many `connectors:` entries `build_async` started (the rest were reported and skipped).
  std::size_t connectors_started = 0;
  std::shared_ptr<mcp::McpServerRegistry> mcp_registry;
  task::CancelToken cancel;

  // Takes the plugin list and, one handle after the other, cancels its token and waits up to
  // 5 seconds for its task; a task still running then is left to run on its own.
  void shutdown();
  // Stops every MCP server (250 ms grace, then kill and reap), then publishes one
  // McpServerDisconnected {server, "shutdown"} per server.
  void shutdown_mcp();
};

inline constexpr std::chrono::seconds kPluginJoinTimeout{5};
inline constexpr std::chrono::milliseconds kMcpShutdownGrace{250};

// The event store of a project and a new bus over it, opened as `build_async` opens them when its
// builder carries neither (the same failure texts). A caller that must subscribe before anything
// starts (`kelo serve`) opens them here, subscribes, and injects both into the builder.
struct StoreAndBus {
  events::EventStorePtr store;
  events::EventBusPtr bus;
};
std::expected<StoreAndBus, std::string> open_store_and_bus(const config::ProjectConfig& cfg,
                                                           const std::filesystem::path& root);

// "failed to create store directory {}: {}" for a failed creation, nothing otherwise.
std::optional<std::string> store_dir_error(const std::filesystem::path& dir, const std::error_code& outcome);

}  // namespace kelo::assembly
