// Fork-resume from the observe screen: the popup's key handling, the worker that runs the fork on
// a runtime of its own, and the loop's two reactions to it (the progress tick and the outcome).
//
// The worker shares nothing with the screen's state: it gets copies of the project root, the
// parent stream and the step, and reports exactly one `ForkOutcome` through the `ForkChannel`.
// The screen follows the new run only through the log.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cli/observe/fork_state.hpp"
#include "cli/observe/state.hpp"
#include "config/loader.hpp"
#include "platform/task/channel.hpp"
#include "platform/task/task.hpp"
#include "platform/tui/keys.hpp"

namespace kelo::cli::observe {

// A bounded channel of outcomes (room for 4; a sender waits for room) with a descriptor that is
// readable while outcomes are queued, so the loop can wait on it next to the console.
class ForkChannel {
 public:
  static std::expected<ForkChannel, std::string> create(std::size_t capacity = 4);
  // Waits for room unless `token` is cancelled or the channel is closed; the outcome is then
  // dropped.
  void send(ForkOutcome outcome, const task::CancelToken& token) const;
  std::optional<ForkOutcome> try_recv() const;
  int notify_fd() const;
  // Receivers are gone: waiting senders give up.
  void close() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Starts a fork of `parent` at `from_step` when a Confirm popup is confirmed; an error text when
// no worker could be started (the popup then shows it as failed).
using ForkSpawner = std::function<std::optional<std::string>(const std::string& parent_stream_id, const std::string& from_step,
                                       std::uint64_t fork_id)>;

// Key R: a popup in Confirm for the selected run and node, when there are both.
void open_fork_popup(ObserveApp& app);

// Every key while a popup is open. Error: the view reload's text (Done + Enter).
std::expected<void, std::string> handle_fork_popup_key(ObserveApp& app, const tui::Key& key,
                                                        const ForkSpawner& spawn);

// What a fork worker is given.
struct ForkJob {
  std::filesystem::path project_root;
  std::string parent_stream_id;
  std::string from_step;
  std::uint64_t fork_id = 0;
  config::PythonToolDiscovery discovery;
  // Stops the fork's waits (its model calls, a wait for room in the channel) when the screen ends.
  task::CancelToken cancel;
};

// Loads the project, builds a runtime without approval handler and MCP servers, runs the fork,
// and returns the outcome: the new stream id, or "failed to load project: {}", the build's text,
// the fork's text, or "pipeline completed with errors on stream {}".
ForkOutcome run_fork(const ForkJob& job);

// Runs `run_fork` on a thread of its own and sends its outcome.
std::expected<task::Task, std::string> spawn_fork_resume(ForkJob job, ForkChannel channel);

// The 500 ms tick: finds the fork's new run in the log and rereads its events.
std::expected<void, std::string> poll_fork_progress(ObserveApp& app);

// One outcome from the channel: reloads the runs, then moves this outcome's own popup to Done or
// Failed.
std::expected<void, std::string> apply_fork_outcome(ObserveApp& app, const ForkOutcome& outcome);

}  // namespace kelo::cli::observe
