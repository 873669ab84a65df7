// Ctrl+C and SIGTERM as a cancellation.
//
// A command that must shut down in order on an interrupt installs an `InterruptListener` over its
// token: the first SIGINT or SIGTERM cancels the token (on the listener's own thread, never inside
// the signal handler) and is remembered, so the command can finish its shut-down and exit with
// 128 + the signal. A second signal while the first is being handled ends the process at once
// (`_exit(128 + signal)`) when the listener was installed with `exit_on_second`.
//
// The previous dispositions (Python's SIGINT handler among them) are restored when the listener is
// destroyed, so a signal consumed here never turns into a KeyboardInterrupt afterwards. One
// listener may be installed at a time in a process.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "platform/task/task.hpp"

namespace kelo::signals {

struct InterruptOptions {
  // A second signal after the first ends the process at once with 128 + that signal.
  bool exit_on_second = false;
};

class InterruptListener {
 public:
  // Installs handlers for SIGINT and SIGTERM that cancel `token`. Fails with a text naming what
  // could not be set up (a pipe, a thread, a handler, or another listener already installed).
  static std::expected<std::unique_ptr<InterruptListener>, std::string> install(
      task::CancelToken token, InterruptOptions options = {});

  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

  // The first signal received (SIGINT or SIGTERM), 0 while none has arrived.
  int received() const { return received_.load(); }

  // The exit status conventional for the received signal (130 for SIGINT, 143 for SIGTERM); 0 when
  // none arrived.
  int exit_code() const;

 private:
  InterruptListener() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> received_{0};
};

}  // namespace kelo::signals
