// Shell sessions started by a process that runs in a terminal, as `kelo run` typed at a prompt
// does. The outer test gives this test binary a real terminal (a pseudo-terminal that becomes its
// controlling terminal and its standard input, with its process group in the foreground) and runs
// the inner test there. Interactive shells used to stop themselves there with SIGTTIN (a process
// group of their own, but the terminal still theirs), so every command timed out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/shell/shell_pool.hpp"

extern char** environ;

using namespace kelo::runtime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kInnerFlag = "KELO_TEST_UNDER_TERMINAL";
constexpr const char* kReady = "KELO-TERMINAL-READY";

struct ProcStat {
  pid_t pgrp = 0;
  pid_t session = 0;
  int tty_nr = -1;
};

ProcStat proc_stat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ProcStat s;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid >> s.pgrp >> s.session >> s.tty_nr;
  return s;
}

std::atomic<int> g_interrupts{0};
void count_interrupt(int) { g_interrupts.fetch_add(1); }

}  // namespace

// The inner half: runs only in the terminal the outer test gives it.
TEST(Terminal, InnerShellsUnderATerminal) {
  const char* dir = std::getenv(kInnerFlag);
  if (dir == nullptr) GTEST_SKIP() << "runs inside Terminal.ShellSessionsLeaveTheTerminalAlone";
  // The set-up the outer test promised: a terminal on stdin that is ours, our group in front.
  ASSERT_TRUE(::isatty(0));
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  ASSERT_GE(tty, 0) << "no controlling terminal";
  ::close(tty);
  ASSERT_EQ(::tcgetpgrp(0), ::getpgrp());

  struct Case {
    std::string shell;
    bool interactive;
  };
  for (const auto& c : std::vector<Case>{{"/bin/bash", true}, {"/bin/bash", false}, {"/usr/bin/dash", true},
                                         {"/usr/bin/dash", false}}) {
    SCOPED_TRACE(c.shell + (c.interactive ? " -i" : ""));
    ShellPoolSettings settings;
    settings.shell_path = c.shell;
    settings.interactive = c.interactive;
    auto pool = ShellSessionPool::create(settings);
    // Generous, as a stopped shell never answers: the time-out is the failure, not a race.
    auto r = pool->run(60s, "k", "echo hi; X=kept", dir);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "hi");
    r = pool->run(60s, "k", "echo $X", dir);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "kept");
    // A session and group of its own, without a controlling terminal.
    auto pid = pool->parked_pid("k");
    ASSERT_TRUE(pid);
    ProcStat st = proc_stat(*pid);
    EXPECT_EQ(st.session, *pid);
    EXPECT_EQ(st.pgrp, *pid);
    EXPECT_EQ(st.tty_nr, 0);
  }

  // Ctrl+C typed at the terminal reaches this process's group, not the command a shell runs.
  struct sigaction sa {};
  sa.sa_handler = count_interrupt;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &sa, nullptr), 0);
  // The walls leave only the directory it writes in writable; it is there where they cannot stand too.
  fs::create_directories(fs::path(dir) / "w");
  auto pool = ShellSessionPool::create(
      ShellPoolSettings{.shell_path = "/bin/sh", .writable_roots = {(fs::path(dir) / "w").string()}});
  const fs::path running = fs::path(dir) / "w" / "running";
  const fs::path go = fs::path(dir) / "w" / "go";
  std::expected<ShellOutput, ShellError> result = std::unexpected(ShellError{});
  std::thread command([&] {
    result = pool->run(120s, "k", "touch w/running; until [ -e w/go ]; do sleep 0.02; done; echo survived", dir);
  });
  for (int i = 0; i < 6000 && !fs::exists(running); ++i) std::this_thread::sleep_for(10ms);
  bool started = fs::exists(running);
  EXPECT_TRUE(started);
  if (started) {
    std::printf("%s\n", kReady);
    std::fflush(stdout);
    for (int i = 0; i < 6000 && g_interrupts.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(g_interrupts.load(), 1) << "the terminal's Ctrl+C never came";
  }
  std::ofstream(go).put('\n');
  command.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->stdout_text, "survived");
  EXPECT_EQ(result->exit_code, 0);
}

TEST(Terminal, ShellSessionsLeaveTheTerminalAlone) {
  if (std::getenv(kInnerFlag) != nullptr) GTEST_SKIP() << "this is the inner run";
  std::string tmpl = (fs::temp_directory_path() / "kelo-terminal-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);

  // The child leads a new session and opens the terminal as its standard input: the first
  // terminal a session leader opens becomes its controlling terminal, its group the foreground.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kInnerFlag) + "=" + dir.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=Terminal.InnerShellsUnderATerminal";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, self.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ASSERT_EQ(rc, 0) << std::strerror(rc);

  // Read the inner run's output; type Ctrl+C (the terminal's interrupt character) once it is ready.
  std::string text;
  bool typed = false;
  bool eof = false;
  auto deadline = std::chrono::steady_clock::now() + 600s;
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    char buf[4096];
    if (fds[1].revents & POLLIN) (void)!::read(master, buf, sizeof buf);  // the terminal's echo
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        eof = true;
      }
    }
    if (!typed && text.find(kReady) != std::string::npos) {
      struct termios t {};
      char intr = ::tcgetattr(master, &t) == 0 ? static_cast<char>(t.c_cc[VINTR]) : '\x03';
      typed = ::write(master, &intr, 1) == 1;
      if (!typed) break;
    }
  }
  if (!eof) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(out[0]);
  ::close(master);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(eof) << "the inner run did not end\n" << text;
  EXPECT_TRUE(typed) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}
