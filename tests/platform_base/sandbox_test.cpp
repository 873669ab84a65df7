// A program in a sandbox: what it can still do to the machine and to this process, and when the
// sandbox ends. Every hostile write targets a file of the test's own or writes back a value as it
// stands, so that nothing changes even where a wall failed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/sandbox.hpp"
#include "proc_stat.hpp"

using namespace kelo::process;
using namespace std::chrono_literals;
using kelo::task::deadline_after;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    dir = std::filesystem::temp_directory_path() /
          ("kelo-sandbox-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string at(const std::string& name) const { return (dir / name).string(); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
};

SandboxSpawn shell(const std::string& script, const std::string& cwd) {
  SandboxSpawn s;
  s.argv = {"/bin/sh", "-c", script};
  s.cwd = cwd;
  return s;
}

// Why no sandbox can be made here, or nothing.
std::optional<std::string> unavailable() {
  auto box = Sandbox::spawn(shell("true", "/"), nullptr, deadline_after(60s));
  if (!box && box.error().kind == SandboxError::Kind::Unavailable) return box.error().message;
  return std::nullopt;
}

#define SKIP_WITHOUT_SANDBOX()                                            \
  if (auto cause = unavailable()) GTEST_SKIP() << "no sandbox: " << *cause

struct Ran {
  std::string out;
  std::string err;
};

// Runs a sandbox to its program's end: its standard input closed, both outputs read to their ends.
Ran run_to_end(const SandboxSpawn& s) {
  auto box = Sandbox::spawn(s, nullptr, deadline_after(60s));
  EXPECT_TRUE(box) << box.error().message;
  if (!box) return {};
  box->stdin_pipe()->close();
  Ran r;
  auto err = box->stderr_pipe()->read_to_end(1 << 20, {.deadline = deadline_after(60s)});
  auto out = box->stdout_pipe()->read_to_end(1 << 20, {.deadline = deadline_after(60s)});
  EXPECT_TRUE(out && err);
  if (out) r.out = *out;
  if (err) r.err = *err;
  return r;
}

// Whether a process whose command line holds `token` runs (a zombie does not count).
bool token_runs(const std::string& token) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = slurp(it->path() / "cmdline");
    for (auto& c : cmd) c = c == '\0' ? ' ' : c;
    if (cmd.find(token) != std::string::npos && proc_alive(std::stoi(name))) return true;
  }
  return false;
}

// True once no process holds `token` (bounded wait: the test fails on its own if one stays).
bool token_gone(const std::string& token) {
  for (int i = 0; i < 1000; ++i) {
    if (!token_runs(token)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

// What the program finds: each check prints its name and what happened, and the file system is
// looked at afterwards from outside.
TEST(Sandbox, WallsHoldWhateverTheProgramIs) {
  SKIP_WITHOUT_SANDBOX();
  Scratch tmp;
  std::filesystem::create_directories(tmp.dir / "gov");
  tmp.write("rules.yml", "rules\n");
  tmp.write("gov/a.yml", "a\n");
  tmp.write(".env", "SECRET=value\n");
  SandboxSpawn s = shell(
      "try() { name=$1; shift; if ( \"$@\" ) >/dev/null 2>&1; then echo \"$name: yes\"; "
      "else echo \"$name: no\"; fi; }\n"
      "try append sh -c 'printf x >> rules.yml'\n"
      "try create sh -c 'printf x > gov/b.yml'\n"
      "try remount sh -c 'mount -o remount,rw,bind \"$PWD/rules.yml\" && printf x >> rules.yml'\n"
      "try remove rm -f rules.yml\n"
      "try rename mv gov gov2\n"
      "try secret-write sh -c 'printf x > .env'\n"
      "echo \"secret: [$(cat .env)]\"\n"
      "echo \"caps: $(grep CapEff /proc/self/status | tr -d ' \\t')\"\n"
      "k=/proc/sys/kernel/core_pattern; try sysctl sh -c \"v=\\$(cat $k) && printf '%s\\\\n' \\\"\\$v\\\" > $k\"\n"
      "k=/sys/module/printk/parameters/time; try sysfs sh -c \"v=\\$(cat $k) && printf '%s\\\\n' \\\"\\$v\\\" > $k\"\n"
      "echo \"dev: $(ls /dev | tr '\\n' ' ')\"\n"
      // Listed by the shell itself, which forks nothing for it.
      "printf 'pids:'; for d in /proc/[0-9]*; do printf ' %s' \"${d#/proc/}\"; done; echo\n"
      "try shell-fds ls -l /proc/$$/fd/\n"
      "try first-environ cat /proc/1/environ\n",
      tmp.dir.string());
  s.layout.read_only = {tmp.at("rules.yml"), tmp.at("gov")};
  s.layout.empty_files = {tmp.at(".env")};
  Ran r = run_to_end(s);
  EXPECT_EQ(r.out,
            "append: no\ncreate: no\nremount: no\nremove: no\nrename: no\nsecret-write: no\nsecret: []\n"
            "caps: CapEff:0000000000000000\nsysctl: no\nsysfs: no\n"
            "dev: core fd full null ptmx pts random shm stderr stdin stdout tty urandom zero \n"
            "pids: 1 2\nshell-fds: no\nfirst-environ: no\n")
      << r.err;
  EXPECT_EQ(slurp(tmp.dir / "rules.yml"), "rules\n");
  EXPECT_EQ(slurp(tmp.dir / ".env"), "SECRET=value\n");
  EXPECT_TRUE(std::filesystem::exists(tmp.dir / "gov" / "a.yml"));
  EXPECT_FALSE(std::filesystem::exists(tmp.dir / "gov" / "b.yml"));
}

// The sandbox ends with its program (what it left, `setsid` and double forks included, is gone
// after the grace), and at once with kill_and_wait.
TEST(Sandbox, EndsWithItsProgramAndAtOnceWhenKilled) {
  SKIP_WITHOUT_SANDBOX();
  const std::string left = "300." + std::to_string(::getpid()) + "1";
  SandboxSpawn s = shell("setsid sleep " + left + " >/dev/null 2>&1 & (sleep " + left +
                             " >/dev/null 2>&1 &) ; nohup sleep " + left + " >/dev/null 2>&1 & echo started",
                         "/");
  s.grace = 100ms;
  auto box = Sandbox::spawn(s, nullptr, deadline_after(60s));
  ASSERT_TRUE(box) << box.error().message;
  auto out = box->stdout_pipe()->read_to_end(1 << 10, {.deadline = deadline_after(60s)});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "started\n");
  EXPECT_TRUE(token_gone(left));

  const std::string held = "300." + std::to_string(::getpid()) + "2";
  auto waiting = Sandbox::spawn(shell("setsid sleep " + held + " >/dev/null 2>&1 & (sleep " + held +
                                          " >/dev/null 2>&1 &); echo ready; read x",
                                      "/"),
                                nullptr, deadline_after(60s));
  ASSERT_TRUE(waiting) << waiting.error().message;
  std::string line;
  ASSERT_TRUE(waiting->stdout_pipe()->read_line(line, {.deadline = deadline_after(60s)}));
  ASSERT_EQ(line, "ready\n");
  ASSERT_TRUE(token_runs(held));
  const pid_t program = *waiting->pid();
  EXPECT_TRUE(proc_alive(program));
  waiting->kill_and_wait();
  EXPECT_FALSE(token_runs(held));
  EXPECT_FALSE(proc_alive(program));
  EXPECT_TRUE(waiting->exited());
}

// The program's streams are its own: its standard output ends when it closes it, while it runs on.
TEST(Sandbox, StreamsEndWhenTheProgramClosesThem) {
  SKIP_WITHOUT_SANDBOX();
  auto box = Sandbox::spawn(shell("echo hi; exec >/dev/null; read x", "/"), nullptr, deadline_after(60s));
  ASSERT_TRUE(box) << box.error().message;
  auto out = box->stdout_pipe()->read_to_end(1 << 10, {.deadline = deadline_after(60s)});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "hi\n");
  EXPECT_FALSE(box->exited());
  const pid_t program = *box->pid();
  // It leads a session and a group of its own.
  EXPECT_EQ(proc_stat(program).pgrp, program);
}

TEST(Sandbox, UnavailableAndSpawnFailures) {
  Scratch tmp;
  tmp.write("bwrap", "#!/bin/sh\necho 'bwrap: Creating new namespace failed: Operation not permitted' >&2\nexit 1\n");
  std::filesystem::permissions(tmp.dir / "bwrap", std::filesystem::perms::owner_all);
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  struct Row {
    std::string path;
    std::string program;
    std::string read_only;
    SandboxError::Kind kind;
    std::string message;
  };
  const bool sandbox = !unavailable();
  std::vector<Row> rows = {
      {tmp.dir.string() + "/none", "/bin/true", "", SandboxError::Kind::Unavailable, "bwrap was not found on PATH"},
      {tmp.dir.string() + ":" + saved, "/bin/true", "", SandboxError::Kind::Unavailable,
       "bwrap: Creating new namespace failed: Operation not permitted"},
      {saved, "/nonexistent/shell", "", SandboxError::Kind::Spawn, "No such file or directory (os error 2)"},
  };
  // A layout bwrap refuses where a sandbox can be made: that program does not start, and the
  // sandbox stays available (no file of a project turns it off).
  if (sandbox) {
    rows.push_back({saved, "/bin/true", tmp.at("gone"), SandboxError::Kind::Spawn,
                    "bwrap: Can't find source path " + tmp.at("gone") + ": No such file or directory"});
    // Programs the kernel will not execute: its answer, before the program is said to run.
    tmp.write("no-format", "echo never\n");
    tmp.write("no-interpreter", "#!" + tmp.at("gone") + "\necho never\n");
    for (const char* name : {"no-format", "no-interpreter"}) {
      std::filesystem::permissions(tmp.dir / name, std::filesystem::perms::owner_all);
    }
    rows.push_back({saved, tmp.at("no-format"), "", SandboxError::Kind::Spawn, "Exec format error (os error 8)"});
    rows.push_back({saved, tmp.at("no-interpreter"), "", SandboxError::Kind::Spawn,
                    "No such file or directory (os error 2)"});
  }
  for (const auto& row : rows) {
    ::setenv("PATH", row.path.c_str(), 1);
    SandboxSpawn s;
    s.argv = {row.program};
    s.cwd = "/";
    if (!row.read_only.empty()) s.layout.read_only = {row.read_only};
    auto box = Sandbox::spawn(s, nullptr, deadline_after(60s));
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(box) << row.path;
    EXPECT_EQ(box.error().kind, row.kind) << row.path;
    EXPECT_EQ(box.error().message, row.message) << row.path;
  }
}
