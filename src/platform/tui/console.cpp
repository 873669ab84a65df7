/*
 * Puts a terminal into raw mode, optionally on the alternate screen, and undoes this on restore,
 * on forwarded or fatal signals and on std::terminate. Process-wide atomics record the file
 * descriptors and whether raw mode and the alternate screen are on, so a signal handler can undo
 * them through emergency_restore. A non-negative g_in_fd marks an active console and blocks a
 * second one. Forwarded signals arrive as single bytes on a self-pipe that `wait` polls together
 * with the input and an optional extra descriptor, and input bytes go to the key decoder. The
 * expected order is enable_raw_mode, optionally enter_alternate_screen, then write and wait, and
 * finally restore or destruction.
 */
#include "platform/tui/console.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

namespace kelo::tui {
namespace {

// The char* result means the GNU strerror_r, which may return a static string instead of filling
// buf, so msg is used rather than buf.
std::string os_error(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

// 1049h switches to the alternate screen and 25l hides the cursor. Leaving resets attributes,
// returns to the main screen and shows the cursor.
constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l";
constexpr char kLeaveScreen[] = "\x1b[0m\x1b[?1049l\x1b[?25h";

// Process-wide state read by signal handlers: plain values set before the handlers go in.
struct termios g_saved;
// Both are -1 while no console is active.
std::atomic<int> g_in_fd{-1};
std::atomic<int> g_out_fd{-1};
std::atomic<bool> g_raw{false};
std::atomic<bool> g_alt{false};
// A self-pipe made once and kept for the process, with both ends non-blocking, so a handler never
// blocks on a full pipe and a byte that does not fit is dropped.
int g_pipe[2] = {-1, -1};

constexpr int kForwarded[] = {SIGWINCH, SIGTSTP, SIGCONT, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Previous dispositions at the same index as kForwarded and kFatal, put back by remove_handlers
// and fatal_handler.
struct sigaction g_old_forwarded[sizeof kForwarded / sizeof kForwarded[0]];
struct sigaction g_old_fatal[sizeof kFatal / sizeof kFatal[0]];
std::atomic<bool> g_installed{false};
std::terminate_handler g_old_terminate = nullptr;
std::atomic<bool> g_terminate_hooked{false};

// Retries on EINTR and after short writes, and gives up silently on any other error, since the
// signal and terminate paths have nowhere to report one.
void write_all_raw(int fd, const char* p, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void forward_handler(int signo) {
  // errno is saved because write can change it under the interrupted code.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

void fatal_handler(int signo) {
  emergency_restore();
  for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i)
    if (kFatal[i] == signo) sigaction(signo, &g_old_fatal[i], nullptr);
  raise(signo);  // delivered on return (or the fault repeats) under the previous disposition
}

// Restores the terminal, then chains to the previous terminate handler; abort follows if there is
// none or if it returns.
[[noreturn]] void terminate_hook() {
  emergency_restore();
  if (g_old_terminate) g_old_terminate();
  std::abort();
}

void install_handlers() {
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls interrupted by forwarded signals resume. The fatal handlers leave
  // it out, since they re-raise and do not return to normal work.
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = forward_handler;
  for (std::size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i)
    sigaction(kForwarded[i], &sa, &g_old_forwarded[i]);
  struct sigaction fa{};
  sigemptyset(&fa.sa_mask);
  fa.sa_flags = 0;
  fa.sa_handler = fatal_handler;
  for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) sigaction(kFatal[i], &fa, &g_old_fatal[i]);
  g_installed = true;
  // The failure hook stays for the rest of the process; it acts only while a console is active.
  if (!g_terminate_hooked.exchange(true)) g_old_terminate = std::set_terminate(terminate_hook);
}

void remove_handlers() {
  // The exchange makes a second call a no-op.
  if (!g_installed.exchange(false)) return;
  for (std::size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i)
    sigaction(kForwarded[i], &g_old_forwarded[i], nullptr);
  for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) sigaction(kFatal[i], &g_old_fatal[i], nullptr);
}

std::expected<void, std::string> set_raw(int fd) {
  // Built from g_saved each time, so reapplying after SIGCONT gives the same raw settings. VMIN=1
  // with VTIME=0 makes a read wait for at least one byte.
  struct termios raw = g_saved;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

void emergency_restore() noexcept {
  int in = g_in_fd.load(), out = g_out_fd.load();
  // Each flag is taken with exchange, so whichever path runs first (restore, a fatal signal or
  // terminate) undoes each change only once. It uses only tcsetattr and write.
  if (g_raw.exchange(false) && in >= 0) tcsetattr(in, TCSANOW, &g_saved);
  if (g_alt.exchange(false) && out >= 0) write_all_raw(out, kLeaveScreen, sizeof kLeaveScreen - 1);
}

std::expected<std::unique_ptr<Console>, std::string> Console::enable_raw_mode(int in_fd, int out_fd) {
  // The steps run in order. First it refuses a second console and reads the current settings
  // before changing anything. Then it drains signal bytes left from an earlier console and
  // publishes the saved state and descriptors before the handlers can read them. Last it enters
  // raw mode, rolling back on failure. g_raw turns true only once raw mode is set.
  if (g_in_fd.load() >= 0) return std::unexpected(std::string("another console view is active"));
  struct termios saved{};
  if (tcgetattr(in_fd, &saved) != 0) return std::unexpected(os_error(errno));
  if (g_pipe[0] < 0) {
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  }
  unsigned char drain[64];
  while (::read(g_pipe[0], drain, sizeof drain) > 0) {
  }
  g_saved = saved;
  g_in_fd = in_fd;
  g_out_fd = out_fd;
  install_handlers();
  if (auto r = set_raw(in_fd); !r) {
    remove_handlers();
    g_in_fd = -1;
    g_out_fd = -1;
    return std::unexpected(r.error());
  }
  g_raw = true;
  return std::unique_ptr<Console>(new Console(in_fd, out_fd));
}

Console::~Console() { restore(); }

std::expected<void, std::string> Console::enter_alternate_screen() {
  // The flag is set before the write, so a signal arriving during it, or a failed write, still
  // makes restore send the leave sequence.
  g_alt = true;
  return write(kEnterScreen);
}

void Console::restore() {
  // restored_ makes this idempotent, so the destructor after an explicit restore does nothing.
  if (restored_) return;
  restored_ = true;
  if (g_raw.exchange(false)) tcsetattr(in_fd_, TCSANOW, &g_saved);
  // Leaving the alternate screen also shows the cursor; without it only the cursor is shown again.
  if (g_alt.exchange(false)) (void)write(kLeaveScreen);
  else (void)write("\x1b[?25h");
  remove_handlers();
  // Clearing the descriptors lets another console be enabled.
  g_in_fd = -1;
  g_out_fd = -1;
}

std::expected<Rect, std::string> Console::size() const {
  struct winsize ws{};
  // The output descriptor is asked first and the input one as a fallback. The result always starts
  // at (0, 0).
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) != 0) {
    if (ioctl(in_fd_, TIOCGWINSZ, &ws) != 0) return std::unexpected(os_error(errno));
  }
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

std::expected<void, std::string> Console::write(std::string_view bytes) const {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(out_fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // On a non-blocking descriptor this waits up to 100 ms for room and tries again. It returns
      // only once every byte is written or on another error.
      if (errno == EAGAIN) {
        struct pollfd pfd{out_fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
        continue;
      }
      return std::unexpected(os_error(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::expected<ConsoleEvent, std::string> Console::wait(std::chrono::steady_clock::time_point deadline, int extra_fd,
                                                       std::chrono::milliseconds escape_timeout) {
  using clock = std::chrono::steady_clock;
  for (;;) {
    // Keys already decoded are returned before any polling.
    if (auto key = decoder_.next(false)) return *key;
    // A lone ESC (or a started sequence) waits at most the escape time-out for the rest.
    const bool escape = decoder_.pending_escape();
    clock::time_point until = deadline;
    if (escape) until = std::min(deadline, clock::now() + escape_timeout);
    struct pollfd fds[3] = {{g_pipe[0], POLLIN, 0}, {in_fd_, POLLIN, 0}, {extra_fd, POLLIN, 0}};
    auto now = clock::now();
    int timeout_ms = 0;
    // time_point::max() waits forever. Otherwise the wait is rounded up so poll never wakes early
    // (2.3 ms left gives 3) and capped at 1000000 ms, after which the loop computes it again. A
    // deadline already passed gives 0, which only checks readiness.
    if (until == clock::time_point::max()) {
      timeout_ms = -1;
    } else if (until > now) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      timeout_ms = ms > 1000000 ? 1000000 : static_cast<int>(ms);
    }
    int n = ::poll(fds, extra_fd >= 0 ? 3 : 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (fds[0].revents & POLLIN) {
      unsigned char b = 0;
      // One signal byte is read per pass; any others stay in the pipe for later calls. A pending
      // signal is handled before pending input.
      if (::read(g_pipe[0], &b, 1) == 1) {
        int signo = b;
        if (signo == SIGWINCH) return ResizeEvent{};
        if (signo == SIGCONT) {
          // Raw settings are reapplied, but only if raw mode is meant to be on.
          if (g_raw) (void)set_raw(in_fd_);
          return RedrawEvent{};
        }
        if (signo == SIGTSTP) {
          // Give the console back, stop, and take it again once continued.
          const bool alt = g_alt.load();
          // Our own handler would not stop the process. So cooked mode comes back, the default
          // action is set and SIGTSTP is raised, which stops the process here. After it continues,
          // our handler goes back in. The SIGCONT that resumes the process also writes its byte,
          // so a later call returns a further RedrawEvent.
          if (g_raw.exchange(false)) tcsetattr(in_fd_, TCSANOW, &g_saved);
          if (alt) (void)write(kLeaveScreen);
          struct sigaction dfl{}, mine{};
          sigemptyset(&dfl.sa_mask);
          dfl.sa_handler = SIG_DFL;
          sigaction(SIGTSTP, &dfl, &mine);
          raise(SIGTSTP);
          sigaction(SIGTSTP, &mine, nullptr);
          if (set_raw(in_fd_)) g_raw = true;
          if (alt) {
            g_alt = true;
            (void)write(kEnterScreen);
          }
          return RedrawEvent{};
        }
        // Other forwarded signals (INT, TERM, HUP, QUIT and any other) go to the caller, and the
        // terminal stays as it is.
        return SignalEvent{signo};
      }
      continue;
    }
    // POLLHUP and POLLERR are included so that a hang-up reaches read, which then gives
    // InputClosed or an error.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t r = ::read(in_fd_, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(os_error(errno));
      }
      if (r == 0) return InputClosed{};
      decoder_.feed(std::string_view(buf, static_cast<std::size_t>(r)));
      continue;
    }
    if (extra_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) return ExtraReady{};
    if (n == 0) {
      // When poll timed out with an escape pending, next(true) lets the decoder hand over a lone
      // ESC or a partial sequence. If it returns nothing, the loop waits again, up to the
      // deadline.
      if (escape && clock::now() < deadline) {
        if (auto key = decoder_.next(true)) return *key;
        continue;
      }
      if (clock::now() >= deadline) return TimedOut{};
    }
  }
}

}  // namespace kelo::tui
