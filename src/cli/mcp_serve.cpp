#include "cli/mcp_serve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <utility>

#include "approval/channel.hpp"
#include "approval/close_requests.hpp"
#include "cli/exit.hpp"
#include "cli/run.hpp"
#include "handlers/liveness.hpp"
#include "handlers/run_pipeline.hpp"
#include "mcp/server/dispatch.hpp"
#include "mcp/server/elicitation.hpp"
#include "mcp/server/filter.hpp"
#include "mcp/server/serve.hpp"
#include "platform/signals/interrupt.hpp"
#include "platform/stdin/line_source.hpp"
#include "runtime/assembly/runtime.hpp"
#include "runtime/router/event_router.hpp"

namespace kelo::cli {

namespace {

constexpr std::uint64_t kReplayTimeoutSecs = 300;

// Standard output handed to the wire: fd 1 is duplicated into a private descriptor (not inherited
// by children) and then pointed at standard error. `restore` puts it back, after flushing what
// was printed meanwhile, so the host process gets its standard output again.
class StdoutIsolation {
 public:
  static std::expected<StdoutIsolation, std::string> isolate() {
    // Bytes buffered before now belong to standard output as it was.
    flush_all();
    int wire = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (wire < 0) return std::unexpected(task::os_error_text(errno));
    if (::dup2(2, 1) < 0) {
      const int err = errno;
      ::close(wire);
      return std::unexpected(task::os_error_text(err));
    }
    return StdoutIsolation(wire);
  }
  StdoutIsolation(StdoutIsolation&& o) noexcept : wire_(std::exchange(o.wire_, -1)) {}
  StdoutIsolation& operator=(StdoutIsolation&&) = delete;
  ~StdoutIsolation() {
    if (wire_ < 0) return;
    flush_all();
    (void)::dup2(wire_, 1);
    ::close(wire_);
  }
  int wire() const { return wire_; }

 private:
  explicit StdoutIsolation(int wire) : wire_(wire) {}
  int wire_;
};

// Lifts the mark on standard input when the command ends, however it ends.
struct StdinReservation {
  StdinReservation() { approval::reserve_standard_input(kTerminalRefusedUnderMcp); }
  ~StdinReservation() { approval::reserve_standard_input(""); }
  StdinReservation(const StdinReservation&) = delete;
  StdinReservation& operator=(const StdinReservation&) = delete;
};

// Stops and joins the started approval channels when the command ends.
struct StartedChannels {
  std::vector<approval::ApprovalChannelHandle> handles;
  ~StartedChannels() {
    for (auto& h : handles) approval::shutdown_approval_channels(std::move(h));
  }
};

// What the server tells about the runs of ended processes it closed on its way in; nothing when
// there were none.
std::string ended_runs_note(const handlers::CloseOutcome& outcome) {
  std::string out;
  if (const std::size_t n = outcome.closed.size(); n > 0) {
    out += fmt::format("kelo mcp serve: closed {} run{} left open by kelo processes that ended\n", n, n == 1 ? "" : "s");
  }
  if (outcome.error) {
    out += fmt::format("kelo mcp serve: runs of ended processes not all closed ({}); a later kelo command closes them\n",
                       *outcome.error);
  }
  return out;
}

// One line on standard error when tools/list would list no pipeline, naming what exposes one;
// nothing when a pipeline is listed or a glob does not compile (serving then fails on it).
void note_no_pipeline_exposed(const config::LoadedProject& project, const std::vector<std::string>& include,
                              const std::vector<std::string>& exclude) {
  auto listed = [&](const mcp_server::PipelineExposeFilter& filter) {
    const json::Value answer = mcp_server::tools_list(project, filter);
    const json::Value* tools = answer.find("tools");
    return tools != nullptr && tools->as_array() != nullptr && !tools->as_array()->empty();
  };
  auto in = mcp_server::build_pipeline_filter(include);
  auto out = mcp_server::build_pipeline_filter(exclude);
  if (!in || !out) return;
  if (listed(mcp_server::PipelineExposeFilter{std::move(*in), std::move(*out)})) return;
  if (listed(mcp_server::PipelineExposeFilter{})) {
    write_err("kelo mcp serve: no pipeline with `expose.mcp` passes --include/--exclude: tools/list lists none\n");
  } else {
    write_err("kelo mcp serve: no pipeline is exposed: tools/list lists a pipeline once it sets `expose.mcp` "
              "(`expose: {mcp: {}}`)\n");
  }
}

}  // namespace

CommandResult mcp_serve_arm(const cmd::McpServe& args) {
  auto dir = project_dir_or_cwd(args.dir);
  if (!dir) return std::unexpected(dir.error());
  auto scope = mcp_observe::parse_scope(args.observability_scope);
  if (!scope) {
    return std::unexpected(fmt::format("invalid --observability-scope '{}' (expected 'session' or 'all')",
                                       args.observability_scope));
  }
  // Before the project loads: tool modules run on import and may print, and nothing but frames
  // may reach the client.
  auto isolation = StdoutIsolation::isolate();
  if (!isolation) return std::unexpected(fmt::format("could not isolate stdout for MCP wire: {}", isolation.error()));
  auto loaded = load_runnable_project(*dir);
  if (!loaded) return std::unexpected(loaded.error());
  return mcp_serve_command(std::move(*loaded), *dir, args.include, args.exclude, args.expose_observability, *scope,
                           isolation->wire());
}

CommandResult mcp_serve_command(config::LoadedProject project, const std::filesystem::path& project_dir,
                                std::vector<std::string> include, std::vector<std::string> exclude,
                                bool expose_observability, mcp_observe::ObservabilityScope scope, int wire_fd) {
  std::vector<yaml::Value> approvals = project.config.approvals;
  std::string default_channel = project.config.default_approval_channel.value_or(mcp_server::kElicitationChannelName);

  // The runs the calls start are this process's (handlers/liveness.hpp), and runs that ended
  // processes left open are closed first; what was closed is told on standard error, which is not
  // the wire. Requests the project's connectors record are claimed too: nothing here serves them.
  assembly::RuntimeBuilder builder;
  auto owned = own_runs_before_start(builder, project.config, project_dir);
  if (!owned) return std::unexpected(owned.error());
  // The walled shells of the exposed pipelines' runs start now, beside the rest of the start-up.
  std::vector<std::string> pipelines;
  for (const auto& [name, pipeline] : project.pipelines) {
    if (pipeline.expose && pipeline.expose->mcp) pipelines.push_back(name);
  }
  builder.shell_pool = pool_keeping_shells_ready(project, pipelines, project_dir, router::default_max_concurrent_runs());
  builder.project = std::move(project);
  builder.root = project_dir;
  builder.approval_channel = default_channel;
  auto built = std::move(builder).build_async();
  if (!built) return std::unexpected(built.error());
  assembly::SharedRuntime runtime = std::move(*built);

  if (*owned) {
    if (std::string note = ended_runs_note((*owned)->closed()); !note.empty()) write_err(note);
  }

  mcp_server::OutgoingQueue queue;
  auto link = std::make_shared<mcp_server::ClientLink>(queue);
  // Declared after the runtime: the channels are stopped and joined before it goes.
  StartedChannels channels;
  StdinReservation reservation;

  if (!approvals.empty()) {
    auto set = approval::build_approval_channels(std::move(approvals), runtime->bus);
    if (!set) return std::unexpected(set.error());
    for (const auto& [name, error] : set->failed) {
      write_err(fmt::format("approval channel '{}' failed to start: {}\n", name, error));
    }
    for (auto& h : set->started) channels.handles.push_back(std::move(h));
  }
  mcp_server::ElicitationChannel elicitation(mcp_server::kElicitationChannelName, link);
  auto started = elicitation.start(runtime->bus);
  if (!started) return std::unexpected(started.error());
  channels.handles.push_back(std::move(*started));

  mcp_server::SharedToolProvider observability;
  if (expose_observability) {
    write_err(fmt::format("kelo mcp serve: observability tools enabled (scope: {})\n",
                          mcp_observe::scope_display(scope)));
    observability = std::make_shared<mcp_observe::ObservabilityTools>(runtime, scope);
  }

  // Requests still pending are offered to the channels again; old ones are denied. A failure
  // leaves the new requests working, so it is not reported.
  (void)approval::replay_pending_approvals(runtime->bus, approval::ApprovalTimeout::seconds(kReplayTimeoutSecs));

  // Ctrl+C and SIGTERM end the server like end of input: runs are cancelled and closed in the
  // log, then the command exits with 128 + the signal.
  task::CancelToken stop;
  auto interrupt = signals::InterruptListener::install(stop, signals::InterruptOptions{.exit_on_second = true});

  note_no_pipeline_exposed(*runtime->project, include, exclude);
  mcp_server::ServeConfig config{runtime, link, queue, wire_fd, std::move(include), std::move(exclude)};
  config.observability = std::move(observability);
  config.note = [](const std::string& line) { write_err("kelo mcp serve: " + line + "\n"); };
  auto served = mcp_server::serve(stdinput::standard_input(), std::move(config), stop);
  // Every run has ended; a task run cut short by the end (or cancelled by the client) has no
  // completion of its own and is closed as an interrupted run is.
  if (*owned && (*owned)->owner() && runtime->store) {
    auto append = [store = runtime->store](events::Event e) { return store->append(e); };
    // Requests the connectors recorded are not this server's to close: a `kelo serve` may be
    // running them, and the next kelo process closes those that no live process runs.
    auto own = [](const handlers::RunClaim& claim) { return claim.kind != handlers::RunKind::Served; };
    // Their questions to a human close with them (their drivers denied those they saw open).
    for (const handlers::RunClaim& claim : (*owned)->owner()->claims()) {
      if (own(claim))
        (void)approval::deny_open_requests(*runtime->store, claim.stream, approval::kInterruptedReason, append);
    }
    (void)handlers::close_own_runs(*(*owned)->owner(), *runtime->store, append, handlers::kInterruptedError, own);
  }

  // Everything the command started is stopped in order before the process ends.
  auto end_process = [&](int code) {
    for (auto& h : channels.handles) approval::shutdown_approval_channels(std::move(h));
    channels.handles.clear();
    runtime.reset();
    owned->reset();
    exit_process(code);
  };
  if (const int signalled = interrupt ? (*interrupt)->exit_code() : 0; signalled != 0) end_process(signalled);
  if (!served) return std::unexpected(std::move(served.error()));
  if (const auto& unwritten = served->unwritten) {
    // A client that closed its end went away: no fault to report, but no success either.
    if (unwritten->os_error == EPIPE) end_process(1);
    return std::unexpected(fmt::format("failed to write output: {}", unwritten->os_error != 0
                                                                          ? std::strerror(unwritten->os_error)
                                                                          : "the client stopped reading"));
  }
  // Work that was read and never answered is no success; the server's note said what was dropped.
  if (served->dropped > 0) end_process(1);
  return {};
}

}  // namespace kelo::cli
