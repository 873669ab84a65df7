#include "platform/stdout/checked_output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace kelo::stdoutput {
namespace {

std::atomic<bool> g_failed{false};
std::mutex g_write_mutex;

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The first failure only is said; a closed pipe is left unsaid, as a reader that stopped reading
// (`head`) is no fault to report.
void note_failure(int err) {
  if (g_failed.exchange(true)) return;
  if (err == EPIPE) return;
  std::string line = "error: failed to write output: ";
  line += std::strerror(err != 0 ? err : EIO);
  line += '\n';
  write_stderr(line);
}

}  // namespace

bool write(std::string_view text) {
  std::lock_guard lock(g_write_mutex);
  // What others left in stdio goes first, so the order of the texts is kept.
  errno = 0;
  if (std::fflush(stdout) != 0) {
    note_failure(errno);
    std::clearerr(stdout);
  }
  while (!text.empty() && !g_failed.load()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      note_failure(n < 0 ? errno : EIO);
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return !g_failed.load();
}

bool failed() noexcept { return g_failed.load(); }

bool finish() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int err = errno;
    std::clearerr(stdout);
    note_failure(err);
  }
  return g_failed.load();
}

}  // namespace kelo::stdoutput
