#include "runtime/assembly/runtime.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "config/store/store_location.hpp"
#include "connectors/cursor_store.hpp"
#include "connectors/registry.hpp"
#include "events/store/effect_barrier.hpp"
#include "events/store/factory.hpp"
#include "runtime/assembly/catalog_tables.hpp"
#include "runtime/assembly/tool_args_check.hpp"
#include "runtime/assembly/llm_selection.hpp"
#include "runtime/shell/bus/bus_publisher.hpp"

namespace kelo::assembly {

namespace {

// A session's definitions as the gate weighs them.
policy::SessionState session_state(const runtime::ShellDefinitions& d) {
  policy::SessionState s;
  s.known = d.known;
  for (const auto& t : d.traps) {
    const bool vowel = !t.empty() && std::string_view("AEIOU").find(t.front()) != std::string_view::npos;
    s.hooks.push_back((vowel ? "an " : "a ") + t + " trap");
  }
  // PROMPT_COMMAND is left out: start-up files commonly set it (pyenv, direnv), and a model's own
  // setting of it is judged as code where it is set.
  for (const auto& f : d.functions) {
    // Run for any command the shell does not find.
    if (f == "command_not_found_handle") s.hooks.push_back("`command_not_found_handle`");
    s.functions.push_back(f);
  }
  if (d.expand_aliases) s.aliases = d.aliases;
  if (d.autocd) s.moves.push_back("autocd");
  if (d.cdable_vars) s.moves.push_back("cdable_vars");
  s.dotglob = d.dotglob;
  return s;
}

std::mutex g_python_mutex;
PythonToolSeam g_python;

// Creates the SQLite file's directory; the error text, or nothing.
std::optional<std::string> make_store_dir(const events::StoreBackend::Sqlite& sqlite) {
  const std::filesystem::path dir = sqlite.path.parent_path();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return store_dir_error(dir, ec);
}

}  // namespace

void set_default_python_tools(PythonToolSeam seam) {
  std::lock_guard<std::mutex> g(g_python_mutex);
  g_python = std::move(seam);
}

PythonToolSeam default_python_tools() {
  std::lock_guard<std::mutex> g(g_python_mutex);
  return g_python;
}

std::optional<std::string> store_dir_error(const std::filesystem::path& dir, const std::error_code& outcome) {
  if (!outcome) return std::nullopt;
  return fmt::format("failed to create store directory {}: {}", dir.string(), task::os_error_text(outcome.value()));
}

runtime::ShellPoolSettings shell_pool_settings(const config::ProjectConfig& config, const std::filesystem::path& root) {
  runtime::ShellPoolSettings shell;
  // What the walls leave writable is where the contract lets a step write without asking.
  for (const std::string& dir : config.contracts.file_write.allowed_dirs) {
    if (dir.empty()) {
      shell.project_writable = true;
    } else {
      shell.writable_roots.push_back(vuve::normalize_project_path(root.string(), dir));
    }
  }
  if (config.runtime) {
    shell.shell_path = config.runtime->shell.shell_path;
    shell.idle_timeout_seconds = config.runtime->shell.idle_timeout_seconds;
    shell.max_sessions = config.runtime->shell.max_sessions;
    shell.interactive = config.runtime->shell.interactive;
  }
  shell.before_command = [] { (void)events::sync_before_effect(); };
  return shell;
}

std::expected<SharedRuntime, std::string> RuntimeBuilder::build(ConnectedMcpServers mcp) && {
  RuntimeBuilder builder = std::move(*this);
  const config::ProjectConfig& cfg = builder.project.config;

  events::EventStorePtr store = std::move(builder.store);
  if (!store) {
    auto backend = config::resolve_store_backend(cfg, builder.root);
    if (!backend) return std::unexpected("project.store: " + backend.error().display());
    const auto* sqlite = std::get_if<events::StoreBackend::Sqlite>(&backend->location);
    if (sqlite == nullptr) {
      return std::unexpected(fmt::format(
          "project.store backend {} requires async open — call RuntimeBuilder::build_async or inject a pre-built "
          "store",
          config::store_backend_text(*backend)));
    }
    if (auto e = make_store_dir(*sqlite)) return std::unexpected(*e);
    auto opened = events::open_store(*backend);
    if (!opened) return std::unexpected(opened.error().after("failed to open event store: "));
    store = std::move(*opened);
  }

  events::EventBusPtr bus = builder.bus ? std::move(builder.bus) : std::make_shared<events::EventBus>(store);

  // A new session's start is on the disk before its command: the pool syncs before each command.
  auto publish = runtime::shell_pool_bus_publisher(bus);
  std::shared_ptr<runtime::ShellSessionPool> pool = std::move(builder.shell_pool);
  if (pool) {
    pool->set_publisher(std::move(publish));
  } else {
    pool = runtime::ShellSessionPool::create(shell_pool_settings(cfg, builder.root), std::move(publish));
  }

  auto shell_policy = std::make_shared<const policy::ShellPolicy>(cfg.policy);
  auto contracts = std::make_shared<const vuve::OrchestratorRules>(vuve::OrchestratorRules{
      vuve::CompiledFileWriteContract::compile(cfg.contracts.file_write, builder.root.string()), shell_policy});

  llm::SharedLlmProvider llm = std::move(builder.llm);
  if (!llm) {
    if (!cfg.llm) return std::unexpected("no 'llm' section in project.yml — configure a provider to run pipelines");
    auto created = create_llm_provider(*cfg.llm);
    if (!created) return std::unexpected("failed to create LLM provider: " + created.error().to_string());
    llm = std::move(*created);
  }

  PythonToolSeam python = builder.python ? std::move(*builder.python) : default_python_tools();
  auto catalog = merge_tool_catalog(builder.project.tools, mcp.servers, builder.root, python.discover);
  if (!catalog) return std::unexpected(catalog.error());
  for (const std::string& line : unknown_tool_arguments(builder.project, **catalog)) {
    std::fprintf(stderr, "warning: %s\n", line.c_str());
    std::fflush(stderr);
  }

  // Shell commands are judged in the directory their run's session is in (a new one starts in
  // the root, where the executor starts it).
  auto orchestrator = std::make_shared<const vuve::Orchestrator>(
      contracts, bus,
      [weak = std::weak_ptr<runtime::ShellSessionPool>(pool), root = builder.root.string()](std::string_view stream) {
        auto p = weak.lock();
        return p ? p->next_directory(stream, root) : std::optional<std::string>(root);
      },
      [weak = std::weak_ptr<runtime::ShellSessionPool>(pool), root = builder.root.string()](std::string_view stream) {
        auto p = weak.lock();
        if (!p) return policy::SessionState{};
        policy::SessionState s = session_state(p->next_definitions(stream));
        // The walls the call's shell stands in (a new session starts in the root).
        if (auto walls = p->next_walls(stream, root)) {
          s.walls.emplace();
          for (const auto& f : *walls) s.walls->push_back({f.path, f.device, f.inode});
        }
        return s;
      });

  runtime::SharedActionExecutor executor = std::move(builder.executor);
  if (!executor) {
    executor = std::make_shared<runtime::DefaultActionExecutor>(std::make_shared<CatalogTables>(*catalog), pool,
                                                                mcp.registry, python.invoker);
  }

  auto rt = std::make_shared<Runtime>();
  rt->watcher = builder.watcher.value_or(WatcherOptions{});
  rt->root = std::move(builder.root);
  rt->approval_channel = std::move(builder.approval_channel);
  rt->approval_timeout = builder.approval_timeout.value_or(approval::ApprovalTimeout::seconds(kDefaultApprovalTimeoutSecs));
  rt->project = std::make_shared<const config::LoadedProject>(std::move(builder.project));
  rt->store = std::move(store);
  rt->bus = std::move(bus);
  rt->llm = std::move(llm);
  rt->contracts = std::move(contracts);
  rt->orchestrator = std::move(orchestrator);
  rt->executor = std::move(executor);
  rt->catalog = std::move(*catalog);
  rt->shell_pool = std::move(pool);
  rt->plugin_handles = std::make_shared<PluginHandles>();
  rt->mcp_registry = std::move(mcp.registry);
  rt->cancel = std::move(builder.cancel);
  return rt;
}

std::expected<SharedRuntime, std::string> RuntimeBuilder::build_async(const BackoffSleeper& sleeper) && {
  RuntimeBuilder builder = std::move(*this);
  const config::ProjectConfig& cfg = builder.project.config;

  if (!builder.bus) {
    if (!builder.store) {
      auto opened = open_store_and_bus(cfg, builder.root);
      if (!opened) return std::unexpected(opened.error());
      builder.store = std::move(opened->store);
      builder.bus = std::move(opened->bus);
    } else {
      builder.bus = std::make_shared<events::EventBus>(builder.store);
    }
  }

  if (cfg.mcp_servers.empty() && cfg.connectors.empty() && cfg.outputs.empty()) {
    return std::move(builder).build(ConnectedMcpServers{});
  }

  ConnectedMcpServers connected;
  if (!cfg.mcp_servers.empty()) {
    if (auto bad = check_mcp_servers(cfg.mcp_servers)) return std::unexpected(*bad);
    (void)events::sync_before_effect();  // the servers are programs of their own
    McpStartup started = start_mcp_servers(cfg.mcp_servers, builder.root, builder.bus, builder.cancel, sleeper);
    for (auto& [server, reason] : started.failures) {
      publish_mcp_event(builder.bus, events::McpServerDisconnected{server, std::move(reason)});
    }
    // Where the user looks: a tool of such a server fails later with the same cause.
    for (const auto& [server, cause] : started.causes) {
      const std::string line = mcp::server_not_started(server, cause) + "\n";
      std::fputs(line.c_str(), stderr);
    }
    connected.servers = std::move(started.servers);
    connected.registry = std::move(started.registry);
  }

  // The location is resolved again for the connectors' cursor store; its failure ends the build.
  auto cursor_location = config::resolve_store_backend(cfg, builder.root);
  if (!cursor_location) return std::unexpected("project.store: " + cursor_location.error().display());

  const events::EventBusPtr bus = builder.bus;
  const std::filesystem::path root = builder.root;
  std::vector<yaml::Value> input_entries = cfg.connectors;
  std::vector<yaml::Value> output_entries = cfg.outputs;
  // On failure the connections go with `connected` and their children are killed and reaped.
  auto rt = std::move(builder).build(std::move(connected));
  if (!rt) return rt;

  if ((*rt)->mcp_registry) {
    for (const auto& [name, handle] : (*rt)->mcp_registry->servers()) {
      publish_mcp_event(bus, events::McpServerConnected{name, (*rt)->catalog->mcp_tool_count(name)});
    }
  }

  // A failure from here on releases the runtime with its MCP children (killed and reaped).
  auto cursors = connectors::open_cursor_store(root, *cursor_location);
  if (!cursors) return std::unexpected("failed to open cursor store: " + cursors.error().text());
  const connectors::StartContext ctx{root, bus, std::move(*cursors)};
  // A connector whose start fails is reported on standard error and skipped; a section that does
  // not build fails the whole build before anything starts.
  auto started = connectors::start_connectors_and_outputs(std::move(input_entries), std::move(output_entries), ctx);
  if (!started) return std::unexpected(std::move(started.error()));
  (*rt)->connectors_started = started->inputs;
  {
    std::lock_guard<std::mutex> g((*rt)->plugin_handles->mutex);
    for (connectors::ConnectorHandle& h : started->handles) {
      (*rt)->plugin_handles->handles.push_back(PluginHandle{std::move(h.name), std::move(h.stop), std::move(h.task)});
    }
  }
  return rt;
}

std::expected<StoreAndBus, std::string> open_store_and_bus(const config::ProjectConfig& cfg,
                                                           const std::filesystem::path& root) {
  auto backend = config::resolve_store_backend(cfg, root);
  if (!backend) return std::unexpected("project.store: " + backend.error().display());
  if (const auto* sqlite = std::get_if<events::StoreBackend::Sqlite>(&backend->location)) {
    if (auto e = make_store_dir(*sqlite)) return std::unexpected(*e);
  }
  auto opened = events::open_store_async(*backend);
  if (!opened) return std::unexpected(opened.error().after("failed to open event store: "));
  StoreAndBus out;
  out.store = std::move(*opened);
  out.bus = std::make_shared<events::EventBus>(out.store);
  return out;
}

std::vector<PluginHandle> PluginHandles::take() {
  std::vector<PluginHandle> taken;
  std::lock_guard<std::mutex> g(mutex);
  taken.swap(handles);
  return taken;
}

PluginHandles::~PluginHandles() { stop_plugins(std::move(handles), kPluginJoinTimeout); }

void stop_plugins(std::vector<PluginHandle> handles, std::chrono::nanoseconds timeout) {
  for (PluginHandle& h : handles) {
    h.token.cancel();
    // A task that ended by an exception counts as ended; nothing is reported.
    if (h.task.joinable() && !h.task.join_for(timeout)) h.task.detach();
  }
}

void Runtime::shutdown() {
  if (plugin_handles) stop_plugins(plugin_handles->take(), kPluginJoinTimeout);
}

void Runtime::shutdown_mcp() {
  if (!mcp_registry) return;
  // Wakes a restart waiting out its back-off; it still puts its connection in place, which is
  // the one stopped below.
  cancel.cancel();
  std::vector<std::string> names;
  for (const auto& [name, handle] : mcp_registry->servers()) names.push_back(name);
  shutdown_all(*mcp_registry, kMcpShutdownGrace);
  for (std::string& name : names) publish_mcp_event(bus, events::McpServerDisconnected{std::move(name), "shutdown"});
}

}  // namespace kelo::assembly
