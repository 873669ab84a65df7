/*
 * Tests child processes started through Child::spawn and run: piped standard streams, environment
 * and working directory, spawn error kinds and messages, line reads with deadlines, cancellation
 * and a length bound, waiting, terminating, killing, and the cleanup when a Child is dropped.
 * Several checks look at the child from outside through /proc via proc_state. The last test drives
 * PipeReader directly over a plain pipe written in random chunks and compares its lines with a
 * model built from the same text.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "proc_stat.hpp"

using namespace kelo::process;
using namespace std::chrono_literals;
using kelo::task::deadline_after;

namespace {

// The program is found through PATH; every other field keeps its default.
SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

// Reads until read_line reports end of stream (success holding false), with a fresh 10 s deadline
// per line; the 10000 cap stops a stream that never ends, and an error fails the test and stops
// the loop.
std::vector<std::string> read_all_lines(PipeReader& r) {
  std::vector<std::string> lines;
  std::string line;
  for (int i = 0; i < 10000; ++i) {
    auto got = r.read_line(line, {.deadline = deadline_after(10s)});
    EXPECT_TRUE(got) << got.error().message;
    if (!got || !*got) break;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

TEST(Process, EchoStdinLinesAndStderr) {
  auto c = Child::spawn(sh("while read l; do echo \"out:$l\"; echo \"err:$l\" >&2; done; exit 3"));
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(c->stdin_pipe()->write_all("one\ntwo\n"));
  ASSERT_TRUE(c->stdin_pipe()->flush());
  std::string line;
  ASSERT_TRUE(c->stdout_pipe()->read_line(line, {.deadline = deadline_after(10s)}));
  EXPECT_EQ(line, "out:one\n");
  // Closing stdin ends the shell's read loop, so stdout reaches its end right after "out:two".
  c->close_stdin();
  EXPECT_EQ(read_all_lines(*c->stdout_pipe()), std::vector<std::string>{"out:two\n"});
  bool truncated = true;
  // The bound of 1000 is far above the 16 bytes written, so read_to_end must clear truncated; it
  // starts true so the check proves the flag was written.
  auto err = c->stderr_pipe()->read_to_end(1000, {.deadline = deadline_after(10s)}, &truncated);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "err:one\nerr:two\n");
  EXPECT_FALSE(truncated);
  auto st = c->wait_for(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->success());
}

TEST(Process, EnvironmentFromScratchAndWorkingDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("kelo-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SpawnOptions o;
  o.argv = {"/usr/bin/env"};
  // The duplicate name keeps its last value (A=2), and a value may hold '=' where a name may not;
  // env prints nothing else because the environment is built from scratch.
  o.env = Env{{"A", "1"}, {"B", "x=y"}, {"A", "2"}};
  auto out = run(o, std::nullopt, 1 << 16, nullptr, deadline_after(10s));
  ASSERT_TRUE(out) << out.error().message;
  std::set<std::string> vars;
  // Lines go into a set so the order env prints them in does not matter.
  for (size_t p = 0, nl; (nl = out->stdout_text.find('\n', p)) != std::string::npos; p = nl + 1) {
    vars.insert(out->stdout_text.substr(p, nl - p));
  }
  EXPECT_EQ(vars, (std::set<std::string>{"A=2", "B=x=y"}));

  o = sh("pwd");
  o.cwd = dir.string();
  out = run(o, std::nullopt, 1 << 16, nullptr, deadline_after(10s));
  ASSERT_TRUE(out);
  // Compared with the canonical path because the temp directory path may pass through a symlink.
  EXPECT_EQ(out->stdout_text, std::filesystem::canonical(dir).string() + "\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, SpawnFailures) {
  struct Case {
    SpawnOptions options;
    ErrorKind kind;
    std::string message;
  };
  SpawnOptions missing;
  missing.argv = {"kelo-no-such-program-xyz"};
  SpawnOptions bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/dir";
  SpawnOptions nul;
  // The explicit length keeps the embedded nul, which a plain literal would cut off.
  nul.argv = {"echo", std::string("a\0b", 3)};
  SpawnOptions bad_env = sh("true");
  bad_env.env = Env{{"A=B", "1"}};
  auto plain = std::filesystem::temp_directory_path() / ("kelo-plain-" + std::to_string(::getpid()));
  std::ofstream(plain) << "data\n";
  // Read and write only, no execute bit, so starting it fails with permission denied (13).
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  SpawnOptions not_exec;
  not_exec.argv = {plain.string()};
  const std::vector<Case> cases = {
      {missing, ErrorKind::Os, "No such file or directory (os error 2)"},
      {bad_cwd, ErrorKind::Os, "No such file or directory (os error 2)"},
      {not_exec, ErrorKind::Os, "Permission denied (os error 13)"},
      {nul, ErrorKind::InvalidInput, "nul byte found in provided data"},
      {bad_env, ErrorKind::InvalidInput, "invalid environment variable name"},
      {SpawnOptions{}, ErrorKind::InvalidInput, "empty command"},
  };
  // Both ways of starting a child (posix_spawn, and the spawner thread of own-group children)
  // report the same errors.
  for (bool group : {false, true}) {
    // Each case is a copy, so setting own_group leaves the const vector alone.
    for (auto c : cases) {
      c.options.own_group = group;
      auto r = Child::spawn(c.options);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind) << group;
      EXPECT_EQ(r.error().message, c.message) << group;
    }
  }
  std::filesystem::remove(plain);
}

TEST(Process, LineDeadlineCancellationAndBound) {
  // Output order: "part", a 0.3 s pause, "ial\n", a 5001-byte line of x's, "after\n", then stdout
  // stays open with no data while sleep runs.
  auto c = Child::spawn(sh("printf 'part'; sleep 0.3; printf 'ial\\n'; head -c 5000 /dev/zero | tr '\\0' x; "
                           "echo; echo after; exec sleep 30"));
  ASSERT_TRUE(c);
  std::string line;
  // 50 ms runs out inside the 0.3 s pause, before the line's newline arrives.
  auto r = c->stdout_pipe()->read_line(line, {.deadline = deadline_after(50ms)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  // The partial line stays buffered for the next read.
  r = c->stdout_pipe()->read_line(line, {.deadline = deadline_after(10s)});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(line, "partial\n");
  // The 5000 x's plus newline exceed max_line 1000.
  r = c->stdout_pipe()->read_line(line, {.deadline = deadline_after(10s), .max_line = 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::LineTooLong);
  // The over-long line's remainder is skipped.
  r = c->stdout_pipe()->read_line(line, {.deadline = deadline_after(10s), .max_line = 1000});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(line, "after\n");
  kelo::task::CancelToken tok;
  // The child's sleep keeps stdout open with nothing to read, so only the cancel after 20 ms can
  // end the read well before its 30 s deadline.
  std::thread canceller([tok] {
    std::this_thread::sleep_for(20ms);
    tok.cancel();
  });
  r = c->stdout_pipe()->read_line(line, {.token = &tok, .deadline = deadline_after(30s)});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
}

TEST(Process, KillOnDropLeavesNoZombie) {
  pid_t pid;
  {
    auto c = Child::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(c);
    pid = c->pid();
    char state = proc_state(pid);
    EXPECT_TRUE(state != 0 && state != 'Z') << state;
  }
  // State 0 means the pid no longer exists: the drop both killed and reaped the child.
  EXPECT_EQ(proc_state(pid), 0);
  // A child that exited on its own is reaped by the drop too.
  {
    auto c = Child::spawn(sh("exit 0"));
    ASSERT_TRUE(c);
    pid = c->pid();
    // Polls up to 1000 × 5 ms = 5 s for the exited, not yet waited-for child to show as a zombie.
    for (int i = 0; i < 1000 && proc_state(pid) != 'Z'; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(proc_state(pid), 'Z');
  }
  EXPECT_EQ(proc_state(pid), 0);
}

TEST(Process, WaitTimeoutTerminateAndSignals) {
  auto c = Child::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(c);
  auto w = c->wait_for(20ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::TimedOut);
  // sleep dies on TERM well inside the 5 s grace, so the status carries SIGTERM.
  auto st = c->terminate(5s);
  EXPECT_EQ(st.signal, SIGTERM);
  // Once reaped, signals are no-ops (the pid may be reused).
  EXPECT_TRUE(c->kill());

  // A shell that ignores TERM is killed after the grace period.
  auto stubborn = Child::spawn(sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(stubborn);
  std::string line;
  // Waiting for "ready" ensures the trap is set; a TERM sent earlier could kill the shell before
  // it ignores the signal.
  ASSERT_TRUE(stubborn->stdout_pipe()->read_line(line, {.deadline = deadline_after(10s)}));
  st = stubborn->terminate(100ms);
  EXPECT_EQ(st.signal, SIGKILL);
}

TEST(Process, WriteToDeadChildIsAnError) {
  auto c = Child::spawn(sh("exit 0"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait_for(10s));
  // 128 KiB; since write_all needed a flush in the first test, a large write makes the data reach
  // the pipe, which has no reader left.
  std::string big(1 << 17, 'x');
  auto r = c->stdin_pipe()->write_all(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Broken pipe (os error 32)");
  // Its stdout reports the end of the stream.
  std::string line;
  auto l = c->stdout_pipe()->read_line(line, {.deadline = deadline_after(10s)});
  ASSERT_TRUE(l);
  EXPECT_FALSE(*l);
}

TEST(Process, ChildSignalStateIsDefault) {
  // This process ignores SIGPIPE; the child must not inherit that, nor a blocked TERM.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // TERM is blocked here so a child that inherited this thread's mask would show it in SigBlk.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  for (bool group : {false, true}) {
    // When head exits, yes gets SIGPIPE; with the default action it dies silently, with SIGPIPE
    // ignored it writes an error to stderr, which the empty-stderr check would catch.
    auto o = sh("yes | head -n 1 >/dev/null; grep -E '^(SigIgn|SigBlk)' /proc/self/status");
    o.own_group = group;
    auto out = run(o, std::nullopt, 1 << 16, nullptr, deadline_after(10s));
    ASSERT_TRUE(out);
    // Only the classic signals 1-31 matter here (the runtime reserves some real-time ones).
    for (std::string field : {"SigIgn:\t", "SigBlk:\t"}) {
      auto at = out->stdout_text.find(field);
      ASSERT_NE(at, std::string::npos) << out->stdout_text;
      uint64_t mask = std::stoull(out->stdout_text.substr(at + field.size(), 16), nullptr, 16);
      // 0x7fffffff keeps bits 0 to 30, that is signals 1 to 31.
      EXPECT_EQ(mask & 0x7fffffffull, 0u) << field << out->stdout_text << group;
    }
    EXPECT_EQ(out->stderr_text, "");
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Process, RunFeedsInputBoundsOutputAndTimesOut) {
  // 300000 bytes of input is more than a pipe holds at once, so run must feed stdin while it
  // drains the child's output.
  std::string input(300000, 'a');
  auto out = run(sh("wc -c; head -c 100000 /dev/zero >&2"), input, 1000, nullptr, deadline_after(10s));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_text, "300000\n");
  // 100000 bytes of stderr are cut to the bound of 1000 and flagged; the child still succeeds
  // because its writes were not left blocked.
  EXPECT_EQ(out->stderr_text.size(), 1000u);
  EXPECT_TRUE(out->stderr_truncated);
  EXPECT_TRUE(out->status.success());

  auto slow = run(sh("sleep 30"), std::nullopt, 1000, nullptr, deadline_after(50ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::TimedOut);

  // A child that never reads its input still finishes.
  out = run(sh("exec 0<&-; echo done"), std::string(1 << 20, 'b'), 1000, nullptr, deadline_after(10s));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "done\n");
}

TEST(Process, PythonChildSpeaksLines) {
  SpawnOptions o;
  // -u plus the explicit flush make each uppercased line arrive before the next word is written.
  o.argv = {KELO_PYTHON, "-u", "-c",
            "import sys\nfor l in sys.stdin:\n  sys.stdout.write(l.upper())\n  sys.stdout.flush()\n"};
  auto c = Child::spawn(o);
  ASSERT_TRUE(c) << c.error().message;
  std::string line;
  for (std::string word : {"alpha", "beta"}) {
    ASSERT_TRUE(c->stdin_pipe()->write_all(word + "\n"));
    ASSERT_TRUE(c->stdout_pipe()->read_line(line, {.deadline = deadline_after(10s)}));
    for (auto& ch : word) ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(line, word + "\n");
  }
  // take_stdout moves the reader out of the Child, leaving its stdout_pipe null.
  auto out = c->take_stdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(c->stdout_pipe(), nullptr);
  c->close_stdin();
  EXPECT_TRUE(c->wait_for(10s)->success());
  // The taken reader works on its own after the child exited: it returns without error, here at
  // end of stream.
  ASSERT_TRUE(out->read_line(line, {.deadline = deadline_after(10s)}));
}

TEST(PipeReaderTest, RandomChunkingMatchesTheLineModel) {
  // Fixed seeds (7 here, round number for the writer) make every round reproducible.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const std::size_t max_line = 30;
    std::string text;
    std::vector<std::string> want;  // "!" marks LineTooLong
    int lines = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < lines; ++i) {
      // Lengths 0 to 49 against max_line 30: 30 letters plus newline is 31 bytes and expected as
      // "!", 29 plus newline is 30 and fits.
      std::string line(rng() % 50, 'a' + static_cast<char>(i % 26));
      // Only the last line may lack a newline, and only if nonempty, since an empty unterminated
      // tail yields no line.
      bool last_without_lf = i == lines - 1 && rng() % 2 == 0 && !line.empty();
      if (!last_without_lf) line += '\n';
      text += line;
      want.push_back(line.size() > max_line ? "!" : line);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&, wfd = fds[1]] {
      std::mt19937 wrng(round);
      for (std::size_t p = 0; p < text.size();) {
        // Chunks of 1 to 17 bytes with occasional 200 µs pauses split lines across many reads.
        std::size_t n = std::min<std::size_t>(1 + wrng() % 17, text.size() - p);
        EXPECT_EQ(::write(wfd, text.data() + p, n), static_cast<ssize_t>(n));
        p += n;
        if (wrng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ::close(wfd);
    });
    PipeReader reader(fds[0]);
    std::vector<std::string> got;
    std::string line;
    for (int i = 0; i < 1000; ++i) {
      auto r = reader.read_line(line, {.deadline = deadline_after(10s), .max_line = max_line});
      if (!r) {
        ASSERT_EQ(r.error().kind, ErrorKind::LineTooLong);
        got.push_back("!");
        // After LineTooLong the reader skips the rest of that line, so the next call yields the
        // following one.
        continue;
      }
      if (!*r) break;
      got.push_back(line);
    }
    writer.join();
    EXPECT_EQ(got, want) << "round " << round;
  }
}
