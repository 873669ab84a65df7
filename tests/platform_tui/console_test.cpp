/*
 * Drives the console through a pseudo-terminal. The test holds the master side as screen and
 * keyboard and gives the slave side to Console as both input and output. It checks the raw-mode
 * flags, the alternate-screen escapes, the size taken from the window set at openpty, key
 * decoding, signal and resize events, and the extra-descriptor wakeup. On scope exit it expects
 * the termios modes, the screen and the SIGTERM handler to be restored. A forked child checks the
 * same restore after std::terminate and after SIGSEGV.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "platform/tui/console.hpp"

namespace kelo::tui {
namespace {

using namespace std::chrono_literals;

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    struct winsize ws{};
    // A 100 by 30 window is what size() is later expected to report.
    ws.ws_col = 100;
    ws.ws_row = 30;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  // What the screen side wrote, read for up to `wait`.
  std::string drain(std::chrono::milliseconds wait = 200ms) const {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      struct pollfd p{master, POLLIN, 0};
      // Polling in 20 ms steps until the deadline collects output that arrives in several pieces,
      // so draining normally takes the whole wait.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Bytes written to the master arrive at the slave as typed input.
  void type(std::string_view s) const { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
};

// Only the flag words and control characters are compared, not the line speeds.
bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// When wait fails, the test records the error and returns TimedOut, so callers still get a variant
// to inspect.
ConsoleEvent next(Console& c, std::chrono::milliseconds within = 2000ms) {
  auto ev = c.wait(std::chrono::steady_clock::now() + within);
  EXPECT_TRUE(ev) << (ev ? "" : ev.error());
  return ev ? *ev : ConsoleEvent{TimedOut{}};
}

TEST(Console, NotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto c = Console::enable_raw_mode(fds[0], fds[1]);
  // A pipe is not a terminal, so enabling raw mode fails and the error carries the OS message and
  // errno 25.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Inappropriate ioctl for device (os error 25)");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Console, RawModeKeysSignalsAndRestore) {
  Pty pty;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  struct sigaction old_term{};
  // The current SIGTERM disposition is saved so the test can later check that Console puts it
  // back.
  sigaction(SIGTERM, nullptr, &old_term);
  {
    // The Console lives only inside this block; leaving the block runs its restore.
    auto c = Console::enable_raw_mode(pty.slave, pty.slave);
    ASSERT_TRUE(c) << c.error();
    termios raw{};
    tcgetattr(pty.slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    ASSERT_TRUE((*c)->enter_alternate_screen());
    EXPECT_EQ(pty.drain(), "\x1b[?1049h\x1b[?25l");
    EXPECT_EQ((*c)->size(), (Rect{0, 0, 100, 30}));

    // Ctrl+C decodes as 'c' with kControl rather than raising SIGINT, because ISIG is cleared.
    pty.type("\x03q\x1b[A");
    EXPECT_EQ(std::get<Key>(next(**c)), Key::character(U'c', kControl));
    EXPECT_EQ(std::get<Key>(next(**c)), Key::character(U'q'));
    EXPECT_EQ(std::get<Key>(next(**c)), Key::of(KeyCode::Up));
    // A lone ESC is a key once nothing followed it in time.
    pty.type("\x1b");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(std::get<Key>(next(**c)), Key::of(KeyCode::Esc));
    // ESC is held back for at least 25 ms in case more bytes of a sequence follow.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);

    // Console reports SIGWINCH and SIGTERM as events instead of letting their default actions run.
    raise(SIGWINCH);
    EXPECT_TRUE(std::holds_alternative<ResizeEvent>(next(**c)));
    raise(SIGTERM);
    auto ev = next(**c);
    ASSERT_TRUE(std::holds_alternative<SignalEvent>(ev));
    EXPECT_EQ(std::get<SignalEvent>(ev).signo, SIGTERM);
    // Both signals have been consumed, so a short wait now finds nothing pending.
    EXPECT_TRUE(std::holds_alternative<TimedOut>(next(**c, 50ms)));

    int extra[2];
    ASSERT_EQ(pipe(extra), 0);
    ASSERT_EQ(::write(extra[1], "x", 1), 1);
    EXPECT_TRUE(std::holds_alternative<ExtraReady>(*(*c)->wait(std::chrono::steady_clock::now() + 1s, extra[0])));
    ::close(extra[0]);
    ::close(extra[1]);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_TRUE(same_modes(before, after));
  // On destruction Console resets attributes, leaves the alternate screen and shows the cursor, in
  // that order.
  EXPECT_EQ(pty.drain(), "\x1b[0m\x1b[?1049l\x1b[?25h");
  struct sigaction now_term{};
  sigaction(SIGTERM, nullptr, &now_term);
  EXPECT_EQ(now_term.sa_handler, old_term.sa_handler);
}

// An unrecoverable failure restores the terminal before the process dies.
TEST(Console, FatalPathsRestore) {
  // how 0 ends in std::terminate, expected as SIGABRT; how 1 raises SIGSEGV.
  for (int how = 0; how < 2; ++how) {
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto c = Console::enable_raw_mode(pty.slave, pty.slave);
      // Exit code 3 marks a setup failure, which the parent then sees as a non-signal exit.
      if (!c || !(*c)->enter_alternate_screen()) _exit(3);
      if (how == 0) std::terminate();
      raise(SIGSEGV);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), how == 0 ? SIGABRT : SIGSEGV);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(same_modes(before, after)) << how;
    std::string out = pty.drain();
    // Only the leave-alternate-screen escape is required here, not the full restore sequence.
    EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos) << how;
  }
}

}  // namespace
}  // namespace kelo::tui
