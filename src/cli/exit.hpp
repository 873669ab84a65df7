// Ending the process from inside a command.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/task/task.hpp"

namespace kelo::cli {

// Installed by the host (the Python module) to flush its own buffered streams before the process
// ends; runs on the calling thread, which holds no interpreter lock.
void set_flush_hook(std::function<void()> hook);

// Flushes every buffered stream (the host's, C++ and C) without ending the process.
void flush_all();

// Flushes everything and ends the process at once with `code` (1 for a 0 when a write to standard
// output failed: stdoutput said why); static destructors do not run, since other threads may still
// be live.
[[noreturn]] void exit_process(int code);

// The end of a command that succeeded: flushes everything, and ends the process with 1 when a
// write to standard output failed.
void finish_output();

// Writes `text` to standard output (checked, as stdoutput::write) or standard error unbuffered,
// after flushing what was buffered.
void write_out(std::string_view text);
void write_err(std::string_view text);

// Runs a command body with Ctrl+C and SIGTERM turned into a cancellation of the token it is given
// (a fresh root). The body must release everything it started before it returns. When a signal
// arrived meanwhile, "error: interrupted" goes to standard error and the process ends with 130
// (SIGINT) or 143 (SIGTERM), whatever the body returned; a second signal ends it at once. Otherwise
// the previous signal handlers (Python's among them) are back in place and the body's result is
// returned.
std::expected<void, std::string> run_interruptible(
    const std::function<std::expected<void, std::string>(const task::CancelToken&)>& body);

}  // namespace kelo::cli
