// Stopping the shell session of a run that was cancelled while a command may be running in it.
//
// The pool holds a running session outside its reach, and the session's shell may sit in a process
// group of its own where no terminal signal reaches it, so the run itself stops what it started:
// the shell is found through the run's last ShellSessionStarted and is signalled only while it is
// still a child of this process that started no later than that event (a reaped shell's pid reused
// by another process is left alone).
#pragma once

#include <string_view>

#include "events/store/store.hpp"

namespace kelo::handlers {

// Sends `signo` to every process the run's shell started (its running command and their
// children); with `include_shell` also to the shell and, when it leads a process group other than
// ours, to that whole group. Does nothing when the run has no live shell.
void signal_run_shell(events::EventStore& store, std::string_view stream_id, int signo, bool include_shell);

}  // namespace kelo::handlers
