// Ending the process from inside a command.
#pragma once

#include <functional>
#include <string_view>

namespace kelo::cli {

// Installed by the host (the Python module) to flush its own buffered streams before the process
// ends; runs on the calling thread, which holds no interpreter lock.
void set_flush_hook(std::function<void()> hook);

// Flushes every buffered stream (the host's, C++ and C) without ending the process.
void flush_all();

// Flushes everything and ends the process at once with `code`; static destructors do not run,
// since other threads may still be live.
[[noreturn]] void exit_process(int code);

// Writes `text` to standard output or standard error unbuffered, after flushing what was buffered.
void write_out(std::string_view text);
void write_err(std::string_view text);

}  // namespace kelo::cli
