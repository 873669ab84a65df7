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
      "try first-environ cat /proc/1/environ\n"
      "try write-out sh -c 'printf x > out/made'\n"
      "try write-beside sh -c 'printf x > beside'\n"
      "try rename-dir sh -c 'cd .. && mv \"$OLDPWD\" \"$OLDPWD.x\"'\n"
      "try private-tmp sh -c 'printf x > /tmp/" + std::string("kelo-private-") + std::to_string(::getpid()) + "'\n"
      "echo \"log: [$(ls log)]\"\n"
      "try log-write sh -c 'printf x > log/y'\n",
      tmp.dir.string());
  std::filesystem::create_directories(tmp.dir / "out");
  std::filesystem::create_directories(tmp.dir / "log");
  tmp.write("log/events.db", "log\n");
  s.layout.binds = {{tmp.at("out"), true}, {tmp.dir.string(), false}};
  s.layout.read_only = {tmp.at("rules.yml"), tmp.at("gov")};
  s.layout.empty_files = {tmp.at(".env")};
  s.layout.hidden = {tmp.at("log")};
  Ran r = run_to_end(s);
  EXPECT_EQ(r.out,
            "append: no\ncreate: no\nremount: no\nremove: no\nrename: no\nsecret-write: no\nsecret: []\n"
            "caps: CapEff:0000000000000000\nsysctl: no\nsysfs: no\n"
            "dev: core fd full null ptmx pts random shm stderr stdin stdout tty urandom zero \n"
            "pids: 1 2\nshell-fds: no\nfirst-environ: no\nwrite-out: yes\nwrite-beside: no\nrename-dir: no\n"
            "private-tmp: yes\nlog: []\nlog-write: no\n")
      << r.err;
  EXPECT_EQ(slurp(tmp.dir / "rules.yml"), "rules\n");
  EXPECT_EQ(slurp(tmp.dir / ".env"), "SECRET=value\n");
  EXPECT_TRUE(std::filesystem::exists(tmp.dir / "gov" / "a.yml"));
  EXPECT_FALSE(std::filesystem::exists(tmp.dir / "gov" / "b.yml"));
  EXPECT_EQ(slurp(tmp.dir / "out" / "made"), "x");
  EXPECT_FALSE(std::filesystem::exists(tmp.dir / "beside"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/kelo-private-" + std::to_string(::getpid())));
  EXPECT_EQ(std::vector<std::string>{"events.db"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.dir / "log")) names.push_back(e.path().filename());
    return names;
  }());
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

// Where bwrap is not the system's, or makes no walls, no sandbox is made, and why is said. (The
// candidates stand in for the system's directories; a stub only root may change needs root.)
TEST(Sandbox, UnavailableAndSpawnFailures) {
  Scratch tmp;
  const bool root = ::geteuid() == 0;
  auto stub = [&](const std::string& name, const std::string& body, std::filesystem::perms mode) {
    tmp.write(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(tmp.dir / name, mode);
    return tmp.at(name);
  };
  using std::filesystem::perms;
  const auto owner = perms::owner_all;
  const std::string refusing =
      stub("bwrap", "echo 'bwrap: Creating new namespace failed: Operation not permitted' >&2\nexit 1\n", owner);
  const std::string open_to_all = stub("open", "exit 1\n", perms::all);
  // One runs the command as it is; one in a PID namespace of its own, with the machine writable.
  const std::string plain = stub("plain", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n", owner);
  const std::string pid_only =
      stub("pidns", "while [ \"$1\" != -- ]; do shift; done; shift; exec unshare --pid --fork \"$@\"\n", owner);
  const std::string not_root = " is not owned by root (only a bwrap that only root may change is used)";
  const bool sandbox = !unavailable();
  struct Row {
    std::string bwrap;
    std::string program;
    std::string read_only;
    SandboxError::Kind kind;
    std::string message;
  };
  using Kind = SandboxError::Kind;
  std::vector<Row> rows = {
      {tmp.at("none"), "/bin/true", "", Kind::Unavailable,
       "bwrap was not found at " + tmp.at("none") + " (" + refusing + " on PATH is not used: only the system's is)"},
      {refusing, "/bin/true", "", Kind::Unavailable,
       root ? "bwrap: Creating new namespace failed: Operation not permitted" : refusing + not_root},
      {open_to_all, "/bin/true", "", Kind::Unavailable,
       root ? open_to_all + " is writable by others than root (only a bwrap that only root may change is used)"
            : open_to_all + not_root},
  };
  if (root) {
    rows.push_back({plain, "/bin/true", "", Kind::Unavailable,
                    plain + " made no walls: its first process is not alone in a PID namespace"});
    rows.push_back({pid_only, "/bin/true", "", Kind::Unavailable, pid_only + " made no walls: the file system inside is writable"});
  }
  // A layout bwrap refuses where a sandbox can be made: that program does not start, and the
  // sandbox stays available (no file of a project turns it off).
  if (sandbox) {
    rows.push_back({"", "/nonexistent/shell", "", Kind::Spawn, "No such file or directory (os error 2)"});
    rows.push_back({"", "/bin/true", tmp.at("gone"), Kind::Spawn,
                    "bwrap: Can't find source path " + tmp.at("gone") + ": No such file or directory"});
    // Programs the kernel will not execute: its answer, before the program is said to run.
    tmp.write("no-format", "echo never\n");
    tmp.write("no-interpreter", "#!" + tmp.at("gone") + "\necho never\n");
    for (const char* name : {"no-format", "no-interpreter"}) {
      std::filesystem::permissions(tmp.dir / name, std::filesystem::perms::owner_all);
    }
    // Bound in: the machine's /tmp is not the sandbox's.
    rows.push_back({"", tmp.at("no-format"), tmp.dir.string(), SandboxError::Kind::Spawn,
                    "Exec format error (os error 8)"});
    rows.push_back({"", tmp.at("no-interpreter"), tmp.dir.string(), SandboxError::Kind::Spawn,
                    "No such file or directory (os error 2)"});
  }
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  for (const auto& row : rows) {
    ::setenv("PATH", (tmp.dir.string() + ":" + saved).c_str(), 1);
    if (!row.bwrap.empty()) kelo::process::detail::set_bwrap_candidates({row.bwrap});
    SandboxSpawn s;
    s.argv = {row.program};
    s.cwd = "/";
    if (!row.read_only.empty()) s.layout.read_only = {row.read_only};
    auto box = Sandbox::spawn(s, nullptr, deadline_after(60s));
    kelo::process::detail::set_bwrap_candidates({});
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(box) << row.bwrap;
    EXPECT_EQ(box.error().kind, row.kind) << row.bwrap;
    EXPECT_EQ(box.error().message, row.message) << row.bwrap;
  }
}

// The sandbox stands for a user without privileges as it does for root: the tests of what it holds
// run again as uid 65534, in a process of their own (this one's threads cannot change user).
TEST(Sandbox, StandsForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "this process runs without privileges already";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  auto probe = as_nobody;
  probe.insert(probe.end(), {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--unshare-pid", "/bin/true"});
  auto plain = run({.argv = probe}, std::nullopt, 1 << 16, nullptr, deadline_after(60s));
  if (!plain || !plain->status.success()) GTEST_SKIP() << "bwrap does not run for uid 65534 here";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto argv = as_nobody;
  argv.insert(argv.end(), {self, "--gtest_filter=Sandbox.WallsHold*:Sandbox.EndsWith*:Sandbox.StreamsEnd*"});
  auto r = run({.argv = argv, .cwd = "/"}, std::nullopt, 1 << 20, nullptr, deadline_after(300s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->status.success()) << r->stdout_text << r->stderr_text;
  EXPECT_NE(r->stdout_text.find("[  PASSED  ] 3 tests."), std::string::npos) << r->stdout_text;
  EXPECT_EQ(r->stdout_text.find("SKIPPED"), std::string::npos) << r->stdout_text;
}
