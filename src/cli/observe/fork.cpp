/*
 * Runs a fork-resume of a stored run from a chosen step on a worker thread, and carries the result
 * back to the observe screen. The popup moves from confirm to running when Enter calls the
 * spawner, then to done or failed. While it runs, `poll_fork_progress` finds the new stream in the
 * store and rereads its events for the live log. The worker posts its `ForkOutcome` on a
 * `ForkChannel`, whose pipe becomes readable while an outcome is queued, so the screen's loop can
 * wait on it beside input. `apply_fork_outcome` then refreshes the screen and sets the final
 * phase.
 */
#include "cli/observe/fork.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "config/store/store_location.hpp"
#include "handlers/liveness.hpp"
#include "handlers/resume_pipeline.hpp"
#include "runtime/assembly/runtime.hpp"
#include "runtime/assembly/services/run_services.hpp"

namespace kelo::cli::observe {

// Shared by every copy of a `ForkChannel`, so the worker's copy and the screen's copy use one
// queue and one pipe. The destructor closes both ends when the last copy goes.
struct ForkChannel::State {
  explicit State(std::size_t capacity) : queue(capacity) {}
  ~State() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  task::Channel<ForkOutcome> queue;
  int fds[2] = {-1, -1};
  std::mutex m;  // keeps the descriptor's bytes equal to the queue's length
};

std::expected<ForkChannel, std::string> ForkChannel::create(std::size_t capacity) {
  ForkChannel ch;
  ch.s_ = std::make_shared<State>(capacity);
  // Non-blocking, so the one-byte write and read never stall either side. Close-on-exec, so child
  // processes started by the fork's runtime do not inherit the pipe.
  if (pipe2(ch.s_->fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(task::os_error_text(errno));
  return ch;
}

void ForkChannel::send(ForkOutcome outcome, const task::CancelToken& token) const {
  // A send that is cancelled or refused leaves no byte in the pipe.
  if (s_->queue.send_wait(std::move(outcome), token) != task::SendStatus::Ok) return;
  std::lock_guard<std::mutex> g(s_->m);
  char b = 1;
  (void)!::write(s_->fds[1], &b, 1);
}

std::optional<ForkOutcome> ForkChannel::try_recv() const {
  std::lock_guard<std::mutex> g(s_->m);
  auto v = s_->queue.try_recv();
  if (!v) return std::nullopt;
  char b;
  (void)!::read(s_->fds[0], &b, 1);
  return std::move(*v);
}

int ForkChannel::notify_fd() const { return s_->fds[0]; }
// Only the queue is closed; the descriptors stay open until the last copy is gone.
void ForkChannel::close() const { s_->queue.close(); }

namespace {
// Starts at 1 and is shared by all popups in the process, so each popup gets its own id.
std::atomic<std::uint64_t> g_next_fork_id{1};
}

void open_fork_popup(ObserveApp& app) {
  // A popup needs a selected run, a loaded view and a node in range; otherwise the key does
  // nothing.
  if (app.selected_run >= app.runs.size() || !app.pipeline_view ||
      app.selected_node >= app.pipeline_view->nodes.size())
    return;
  ForkPopup popup;
  popup.parent_stream_id = app.runs[app.selected_run].stream_id;
  popup.from_step = app.pipeline_view->nodes[app.selected_node].id;
  // Later compared with a run's start so that `poll_fork_progress` skips older forks of the same
  // step.
  popup.opened_at = time::Timestamp::now();
  popup.fork_id = g_next_fork_id.fetch_add(1);
  app.fork_popup = std::move(popup);
}

std::expected<void, std::string> handle_fork_popup_key(ObserveApp& app, const tui::Key& key,
                                                        const ForkSpawner& spawn) {
  if (!app.fork_popup) return {};
  ForkPopup& popup = *app.fork_popup;
  const bool enter = key.code == tui::KeyCode::Enter;
  const bool esc = key.code == tui::KeyCode::Esc;
  if (std::holds_alternative<ForkConfirm>(popup.phase)) {
    if (enter) {
      // The phase becomes running before the spawn, so a spawn error can replace it with a failed
      // phase.
      popup.phase = ForkRunning{};
      if (auto error = spawn(popup.parent_stream_id, popup.from_step, popup.fork_id)) popup.phase = ForkFailed{*error};
    } else if (esc || (key.code == tui::KeyCode::Char && key.ch == U'q')) {
      app.fork_popup.reset();
    }
  } else if (std::holds_alternative<ForkRunning>(popup.phase)) {
    // Only the popup closes; the fork keeps running.
    if (esc) app.fork_popup.reset();
  } else if (const auto* done = std::get_if<ForkDone>(&popup.phase)) {
    if (enter) {
      // Copied because resetting the popup destroys the `ForkDone` that `done` points into.
      const std::string new_stream = done->new_stream_id;
      app.fork_popup.reset();
      for (std::size_t i = 0; i < app.runs.size(); ++i) {
        if (app.runs[i].stream_id == new_stream) {
          app.selected_run = i;
          break;
        }
      }
      return load_pipeline_view(app);
    }
    if (esc) app.fork_popup.reset();
  } else if (enter || esc) {
    app.fork_popup.reset();
  }
  return {};
}

ForkOutcome run_fork(const ForkJob& job) {
  // Starts as an empty error; every return below replaces it.
  ForkOutcome out{std::unexpected(std::string()), job.parent_stream_id, job.from_step, job.fork_id};
  // The project is loaded afresh from disk, so the re-run steps see the current configs.
  auto project = config::load_project(job.project_root, job.discovery);
  if (!project) {
    out.result = std::unexpected("failed to load project: " + project.error().display());
    return out;
  }
  assembly::RuntimeBuilder builder;
  builder.project = std::move(*project);
  builder.root = job.project_root;
  builder.cancel = job.cancel.child();
  // No MCP servers are connected for the fork.
  auto runtime = std::move(builder).build(assembly::ConnectedMcpServers{});
  if (!runtime) {
    out.result = std::unexpected(runtime.error());
    return out;
  }
  // The fork is this process's run from before its first event, claimed by this worker's own owner
  // (other forks may run beside it); runs that ended processes left open are closed first, as
  // `kelo resume` does.
  std::shared_ptr<handlers::RunOwner> owner;
  if (auto backend = config::resolve_store_backend((*runtime)->project->config, (*runtime)->root);
      backend && (*runtime)->store) {
    auto started = handlers::start_owner(*backend, *(*runtime)->store);
    if (!started) {
      out.result = std::unexpected(started.error());
      return out;
    }
    owner = std::move(started->owner);
  }
  std::optional<handlers::ThreadOwnerScope> scope;
  // The owner scope is installed only when a store backend resolved and the runtime has a store;
  // otherwise the resume runs without one.
  if (owner) scope.emplace(owner);
  handlers::RunServices services = assembly::run_services(**runtime);
  services.console = [](std::string_view) {};  // the screen owns the terminal
  services.cancel = job.cancel;
  auto outcome = handlers::execute_resume(services, handlers::ResumeRequest{job.parent_stream_id, job.from_step});
  if (!outcome) {
    out.result = std::unexpected(outcome.error());
  } else if (outcome->result.success) {
    out.result = outcome->new_stream_id;
  } else {
    // The resume itself worked but the pipeline failed; this still counts as a failure, and the
    // message names the new stream.
    out.result = std::unexpected(fmt::format("pipeline completed with errors on stream {}", outcome->new_stream_id));
  }
  return out;
}

std::expected<task::Task, std::string> spawn_fork_resume(ForkJob job, ForkChannel channel) {
  return task::Task::spawn(
      [job = std::move(job), channel = std::move(channel)]() mutable {
        ForkOutcome outcome = run_fork(job);
        // Sending under the job's token means a cancelled job does not wait on a full queue.
        channel.send(std::move(outcome), job.cancel);
      },
      "kelo-fork");
}

std::expected<void, std::string> poll_fork_progress(ObserveApp& app) {
  if (!app.fork_popup || !std::holds_alternative<ForkRunning>(app.fork_popup->phase)) return {};
  ForkPopup& popup = *app.fork_popup;
  // The new stream is looked up only until it is found. It is the first run forked from the same
  // parent and step that started no earlier than the popup opened.
  if (!popup.new_stream_id) {
    auto runs = load_runs(app.store, std::nullopt);
    if (!runs) return std::unexpected(runs.error());
    for (const auto& run : *runs) {
      if (run.fork && run.fork->parent_stream_id == popup.parent_stream_id &&
          run.fork->fork_at_step == popup.from_step && run.started_at >= popup.opened_at) {
        popup.new_stream_id = run.stream_id;
        break;
      }
    }
    // Not yet in the store: nothing changes and the popup keeps waiting.
    if (!popup.new_stream_id) return {};
  }
  auto events = read_run_stream(*app.store, *popup.new_stream_id);
  if (!events) return std::unexpected(events.error());
  // The whole stream is reread on every poll and replaces the previous list.
  popup.live_events = std::move(*events);
  return {};
}

std::expected<void, std::string> apply_fork_outcome(ObserveApp& app, const ForkOutcome& outcome) {
  // An outcome counts for the popup only if it is still running and matches the fork id, parent
  // and step. A late result from a dismissed or earlier fork cannot change a newer popup.
  const bool ours = app.fork_popup && std::holds_alternative<ForkRunning>(app.fork_popup->phase) &&
                    app.fork_popup->fork_id == outcome.fork_id &&
                    app.fork_popup->parent_stream_id == outcome.parent_stream_id &&
                    app.fork_popup->from_step == outcome.from_step;
  // The refresh runs even when the outcome is not the popup's, so the new run appears in the list
  // either way. A refresh error returns before the phase changes.
  if (auto r = observe_refresh(app); !r) return r;
  if (!ours) return {};
  if (outcome.result) app.fork_popup->phase = ForkDone{*outcome.result, "Forked to new stream."};
  else app.fork_popup->phase = ForkFailed{outcome.result.error()};
  return {};
}

}  // namespace kelo::cli::observe
