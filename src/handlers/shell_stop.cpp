/*
 * Finds a run's shell from its stream's ShellSessionStarted events and signals the shell's
 * descendants, and optionally the shell and its process group. It first checks that the pid is
 * still a child of this process and that it started close to when the event was logged.
 */
#include "handlers/shell_stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/signals/process_tree.hpp"

namespace kelo::handlers {

void signal_run_shell(events::EventStore& store, std::string_view stream_id, int signo, bool include_shell) {
  auto events = store.read_stream(stream_id, 1);
  if (!events) return;
  const events::Event* started = nullptr;
  // The loop keeps the last ShellSessionStarted, so when a session was started more than once, the
  // newest shell is the one signalled.
  for (const auto& e : *events)
    if (e.kind.get_if<events::ShellSessionStarted>()) started = &e;
  if (!started) return;
  const auto pid = static_cast<pid_t>(started->kind.get_if<events::ShellSessionStarted>()->pid);
  if (pid <= 0) return;
  auto st = signals::read_process_stat(pid);
  if (!st || st->ppid != ::getpid()) return;
  // The event is published right after the spawn; clock-tick rounding allows a little slack.
  const auto logged = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(started->timestamp.unix_nanos())));
  // A process that started more than two seconds after the event was logged is taken for a reused
  // pid and left alone.
  if (st->started > logged + std::chrono::seconds(2)) return;

  for (pid_t child : signals::descendants_of(pid)) ::kill(child, signo);
  if (!include_shell) return;
  ::kill(pid, signo);
  if (st->pgrp == pid && st->pgrp != ::getpgrp()) ::killpg(pid, signo);
}

}  // namespace kelo::handlers
