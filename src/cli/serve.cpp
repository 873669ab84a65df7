#include "cli/serve.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "approval/channel.hpp"
#include "cli/approval_wiring.hpp"
#include "cli/output.hpp"
#include "cli/project_store.hpp"
#include "cli/run.hpp"
#include "config/config_error.hpp"
#include "config/store/store_location.hpp"
#include "config/dag.hpp"
#include "connectors/registry.hpp"
#include "events/store/watcher/watcher.hpp"
#include "handlers/liveness.hpp"
#include "platform/signals/interrupt.hpp"
#include "runtime/assembly/runtime.hpp"
#include "runtime/router/event_router.hpp"

namespace kelo::cli {

namespace {

std::vector<std::string> sorted_pipeline_names(const config::LoadedProject& project) {
  std::vector<std::string> names;
  for (const auto& [name, pipeline] : project.pipelines) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// What the serve loop has started so far. `stop` ends it all in order, once; every way out of the
// loop, errors included, goes through it. The signal listener stays installed until the end, so a
// signal during the shut-down is not taken by the interpreter's own handler.
struct Served {
  task::CancelToken cancel;
  std::unique_ptr<signals::InterruptListener> interrupt;
  std::shared_ptr<handlers::RunOwner> owner;
  assembly::SharedRuntime runtime;
  std::vector<approval::ApprovalChannelHandle> channels;
  std::optional<events::StoreWatcherHandle> watcher;
  std::unique_ptr<router::EventRouter> router;
  bool stopped = false;

  ~Served() { stop(); }

  // The router's loop has ended, so no new run starts. The watcher goes first (the runs do not need
  // it); then the runs, while everything else they use still works: their token is cancelled (the
  // runtime's, so model calls and approval waits end) and each is waited for, so it closes itself
  // in the log and the outputs still deliver its completion; then the connectors and outputs, the
  // MCP servers and the approval channels.
  void stop() {
    if (stopped) return;
    stopped = true;
    cancel.cancel();
    if (watcher) watcher->shutdown();
    watcher.reset();
    if (router) router->drain(kServeRunDrainTimeout);
    router.reset();
    if (runtime) {
      runtime->shutdown();
      // Requests the connectors recorded after the router had stopped were never served: they
      // are closed as the runs the shut-down interrupted.
      if (owner && runtime->store) {
        (void)handlers::close_own_runs(*owner, *runtime->store,
                                       [store = runtime->store](events::Event e) { return store->append(e); },
                                       router::kInterruptedError);
      }
      runtime->shutdown_mcp();
    }
    for (auto& channel : channels) approval::shutdown_approval_channels(std::move(channel));
    channels.clear();
  }
};

events::WatcherConfig watcher_config(const assembly::WatcherOptions& options) {
  events::WatcherConfig cfg;
  cfg.poll_interval = options.poll_interval;
  cfg.batch_size = static_cast<std::size_t>(std::max<std::uint64_t>(options.batch_limit, 1));
  cfg.max_batches_per_tick = static_cast<std::size_t>(std::max<std::uint64_t>(options.max_full_batches, 1));
  return cfg;
}

// The interval as a duration; values beyond what nanoseconds hold saturate.
std::chrono::nanoseconds poll_interval(std::uint64_t ms) {
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
}

// A word the shell reads back as `text`: as it is when it holds only safe characters, else in
// single quotes.
std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Where a closed run is best resumed: its first step, in plan order, that had not completed (all
// steps upstream of it completed then, if the pipeline is a chain); none when the project no
// longer has the pipeline.
std::optional<std::string> resume_step(const config::LoadedProject& project, const handlers::ClosedRun& run) {
  auto found = project.pipelines.find(run.pipeline);
  if (found == project.pipelines.end()) return std::nullopt;
  auto plan = config::ExecutionPlan::build(found->second);
  if (!plan) return std::nullopt;
  std::optional<std::string> last;
  for (const auto& level : plan->levels) {
    for (const std::string& id : level) {
      if (!run.completed_steps.contains(id)) return id;
      last = id;
    }
  }
  return last;
}

// What serve says about the runs it closed for processes that ended: how many, and the resume
// command of each served request among them.
std::string closed_runs_text(const config::LoadedProject& project, const handlers::CloseOutcome& outcome) {
  std::string out;
  if (!outcome.closed.empty()) {
    const std::size_t n = outcome.closed.size();
    out += fmt::format("  closed {} run{} left open by kelo processes that ended\n", n, n == 1 ? "" : "s");
    for (const handlers::ClosedRun& run : outcome.closed) {
      if (run.kind != handlers::RunKind::Served) continue;
      if (auto step = resume_step(project, run)) {
        out += fmt::format("    to run it again: kelo resume {} --from-step {}\n", shell_word(run.stream),
                           shell_word(*step));
      }
    }
  }
  if (outcome.error) {
    out += fmt::format("  note:  runs of ended processes not all closed ({}); a later kelo command closes them\n",
                       *outcome.error);
  }
  return out;
}

}  // namespace

std::string untargeted_hint(const std::vector<std::string>& served, bool all,
                            const std::vector<std::string>& requested) {
  const std::set<std::string> targeted(requested.begin(), requested.end());
  std::vector<std::string> alone;
  for (const std::string& name : served) {
    if (!targeted.contains(name)) alone.push_back("`" + name + "`");
  }
  constexpr std::string_view kOthers = "start only from requests other processes append to the log (`kelo run` "
                                       "runs its own)";
  if (all) {
    if (alone.size() < served.size() || served.empty()) return {};
    return fmt::format("  hint:  no connector of project.yml targets any of its pipelines: runs {}\n", kOthers);
  }
  if (alone.empty()) return {};
  return fmt::format("  hint:  no connector of project.yml targets {}: {} runs {}\n", join_comma(alone),
                     alone.size() == 1 ? "its" : "their", kOthers);
}

namespace {

CommandResult serve_loop(config::LoadedProject project, const std::vector<std::string>& served,
                         const std::filesystem::path& root, const std::optional<std::string>& approval_mode,
                         const std::optional<std::string>& callback_url, std::uint64_t poll_interval_ms, bool all,
                         std::size_t max_concurrent_runs) {
  Served s;
  // Ctrl+C and SIGTERM (how service managers stop a service) both cancel the loop's token, which
  // is also the runtime's: MCP back-offs, runs and the router stop on it. A second signal while
  // shutting down ends the process at once.
  auto listener = signals::InterruptListener::install(s.cancel, signals::InterruptOptions{.exit_on_second = true});
  if (!listener) return std::unexpected("cannot listen for Ctrl+C: " + listener.error());
  s.interrupt = std::move(*listener);

  const std::optional<std::string> channel = resolve_approval_channel(approval_mode, project.config);
  const config::ProjectConfig project_config = project.config;

  // The bus is subscribed before the runtime starts its connectors, so a request they publish
  // while the rest is still starting waits in the subscription and is served.
  auto opened = assembly::open_store_and_bus(project.config, root);
  if (!opened) return std::unexpected(opened.error());
  // This process owns the requests it serves until each is closed (handlers/liveness.hpp). A
  // request published here is taken inside its append, so the process cannot end between the
  // answer to its sender and the claim, and no other serve of the log runs it; requests of other
  // processes are taken when accepted, unless another serve holds them.
  std::optional<std::filesystem::path> owners;
  if (auto backend = config::resolve_store_backend(project.config, root)) owners = handlers::owners_dir(*backend);
  if (owners) {
    auto owner = handlers::RunOwner::register_in(*owners);
    if (!owner) return std::unexpected(owner.error());
    s.owner = std::move(*owner);
    std::optional<std::set<std::string>> names;
    if (!all) names.emplace(served.begin(), served.end());
    auto claim_for = [names](const events::Event& e) -> std::optional<handlers::RunClaim> {
      const auto* r = e.kind.get_if<events::PipelineRequested>();
      if (!r || !e.correlation_id || (names && !names->contains(r->pipeline)) ||
          router::is_self_run_request(e, r->pipeline)) {
        return std::nullopt;
      }
      return handlers::RunClaim{handlers::RunKind::Served, e.stream_id, r->pipeline, *e.correlation_id, false};
    };
    opened->store = std::make_shared<handlers::ClaimingStore>(opened->store, s.owner, std::move(claim_for), true);
    opened->bus = std::make_shared<events::EventBus>(opened->store);
  }
  std::optional<events::Subscription> requests(opened->bus->subscribe());

  assembly::RuntimeBuilder builder;
  // The runs' walled shells start now, beside the rest of the start-up.
  builder.shell_pool = pool_keeping_shells_ready(project, served, root, max_concurrent_runs);
  builder.project = std::move(project);
  builder.root = root;
  builder.watcher = assembly::WatcherOptions{poll_interval(poll_interval_ms), 256, 16};
  builder.approval_channel = channel;
  builder.store = opened->store;
  builder.bus = opened->bus;
  builder.cancel = s.cancel;
  auto runtime = std::move(builder).build_async();
  if (!runtime) return std::unexpected(runtime.error());
  s.runtime = std::move(*runtime);
  // Each failed connector was named with its cause; with none left a serve would wait on nothing
  // its project meant to feed it.
  if (!project_config.connectors.empty() && s.runtime->connectors_started == 0) {
    return std::unexpected(std::string(kNoConnectorStarted));
  }

  // Runs that ended processes left open are closed now, through the bus, so the outputs deliver
  // their completions; and before the approval channels start and the pending requests are replayed,
  // so that nobody is asked about a run that is being closed (its open requests are denied with it).
  handlers::CloseOutcome reaped;
  if (owners) {
    reaped = handlers::close_ended_runs(*owners, *s.runtime->store,
                                        [bus = s.runtime->bus](events::Event e) { return bus->publish(std::move(e)); });
  }

  auto channels = setup_approval_channels(project_config, s.runtime->bus, approval_mode, callback_url);
  if (!channels) return std::unexpected(channels.error());
  s.channels = std::move(*channels);

  auto watcher = events::StoreWatcher::spawn(s.runtime->store, s.runtime->bus, watcher_config(s.runtime->watcher));
  if (!watcher) return std::unexpected("failed to start the store watcher: " + watcher.error());
  s.watcher.emplace(std::move(*watcher));

  auto location = resolve_project_store(root);
  if (!location) return std::unexpected(location.error());

  std::string banner = serve_banner(served, all, *location, poll_interval_ms, max_concurrent_runs);
  if (!project_config.runtime) {
    banner += "  note:  runtime.context not set \u2014 using engine defaults; see docs/context.md for chat/coding profiles\n";
  }
  banner += untargeted_hint(served, all, connectors::requested_pipelines(project_config.connectors));
  banner += closed_runs_text(*s.runtime->project, reaped);
  print_flushed(banner);

  s.router = std::make_unique<router::EventRouter>(s.runtime);
  s.router->with_max_concurrent_runs(max_concurrent_runs).with_owner(s.owner);
  if (!all) s.router->with_pipelines(served);
  const bool subscription_ended = s.router->run(*requests, s.cancel);
  requests.reset();
  if (!subscription_ended) print_flushed("\nshutting down\u2026\n");
  s.stop();
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> select_served_pipelines(const config::LoadedProject& project,
                                                                             const std::vector<std::string>& names,
                                                                             bool all) {
  const std::vector<std::string> available = sorted_pipeline_names(project);
  if (all) {
    if (available.empty()) return std::unexpected("--all requires at least one pipeline in the project");
    return available;
  }
  if (names.empty()) return std::unexpected("missing pipeline name. Pass one or more pipeline names, or `--all`.");
  std::vector<std::string> chosen = names;
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  std::vector<std::string> missing;
  for (const std::string& name : chosen) {
    if (!project.pipelines.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    return std::unexpected(fmt::format("pipeline(s) not found: {}. Available: {}", join_comma(missing),
                                       available.empty() ? std::string("(none)") : join_comma(available)));
  }
  return chosen;
}

std::string serve_banner(const std::vector<std::string>& served, bool all, const events::StoreBackend& store,
                         std::uint64_t poll_interval_ms, std::size_t max_concurrent_runs) {
  const std::string names = join_comma(served);
  const std::string target = all ? "any pipeline (--all): " + names : names;
  std::string store_text;
  if (const auto* sqlite = std::get_if<events::StoreBackend::Sqlite>(&store.location)) {
    store_text = sqlite->path.string();
  } else {
    store_text = config::mask_url_password(std::get<events::StoreBackend::Postgres>(store.location).url);
  }
  return fmt::format(
      "kelo serve: listening for PipelineRequested events targeting {}\n  store: {}\n  poll:  {}ms\n  runs:  {} at "
      "once, more wait in arrival order\n  press Ctrl+C to stop\n",
      target, store_text, poll_interval_ms, max_concurrent_runs);
}

CommandResult serve_command(const std::vector<std::string>& pipelines, bool all, std::uint64_t poll_interval_ms,
                            const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
                            const std::filesystem::path& dir, std::optional<std::uint64_t> max_concurrent_runs) {
  auto loaded = load_runnable_project(dir, /*serving=*/true);
  if (!loaded) return std::unexpected(loaded.error());
  auto served = select_served_pipelines(*loaded, pipelines, all);
  if (!served) return std::unexpected(served.error());
  // The router starts threads only as requests need them; a limit beyond what threads can be had
  // means no limit and is held to a number that fits.
  const std::size_t max_runs =
      max_concurrent_runs ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*max_concurrent_runs, 1, 1u << 20))
                          : router::default_max_concurrent_runs();
  return serve_loop(std::move(*loaded), *served, dir, approval, callback_url, poll_interval_ms, all, max_runs);
}

}  // namespace kelo::cli
