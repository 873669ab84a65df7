#include "cli/exit.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "events/store/effect_barrier.hpp"
#include "platform/signals/interrupt.hpp"
#include "platform/stdout/checked_output.hpp"
#include "runtime/shell/root_share.hpp"

namespace kelo::cli {
namespace {

std::mutex g_hook_mutex;
std::function<void()> g_hook;

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void set_flush_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void flush_all() {
  // Whatever the command says or leaves behind, the log it wrote is on the disk first.
  (void)events::sync_before_effect();
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook();
  std::cout.flush();
  std::cerr.flush();
  // Standard output first, so that a failed flush of it is seen with its reason.
  stdoutput::finish();
  std::fflush(nullptr);
}

void exit_process(int code) {
  flush_all();
  // Nothing unwinds past here: the walled sessions end now, and with them what they held in the
  // project's root.
  runtime::end_root_shares();
  // Output that could not be written is no success.
  if (code == 0 && stdoutput::failed()) code = 1;
  ::_exit(code);
}

void finish_output() {
  flush_all();
  if (stdoutput::failed()) exit_process(1);
}

void write_out(std::string_view text) {
  flush_all();
  stdoutput::write(text);
}

void write_err(std::string_view text) {
  flush_all();
  write_fd(2, text);
}

std::expected<void, std::string> run_interruptible(
    const std::function<std::expected<void, std::string>(const task::CancelToken&)>& body) {
  task::CancelToken token;
  auto listener = signals::InterruptListener::install(token, {.exit_on_second = true});
  // Without a listener the command still runs, as it would without any signal handling of ours.
  if (!listener) return body(token);
  auto result = body(token);
  if (const int code = (*listener)->exit_code(); code != 0) {
    write_err("error: interrupted\n");
    exit_process(code);
  }
  listener->reset();
  return result;
}

}  // namespace kelo::cli
