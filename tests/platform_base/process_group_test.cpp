// Own-group children: their own process group, killed as a group, and gone with their parent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <atomic>
#include <set>

#include "platform/process/process.hpp"
#include "proc_stat.hpp"

using namespace kelo::process;
using namespace std::chrono_literals;
using kelo::task::deadline_after;

extern char** environ;

namespace {

// A shell leading its own group with one background job; its stdout gives the job's pid.
SpawnOptions shell_with_job(const std::string& tail) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; " + tail};
  o.own_group = true;
  o.stdin_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  return o;
}

pid_t read_pid(Child& c) {
  std::string line;
  auto got = c.stdout_pipe()->read_line(line, {.deadline = deadline_after(10s)});
  EXPECT_TRUE(got && *got);
  return static_cast<pid_t>(std::stol(line));
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!proc_alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !proc_alive(pid);
}

std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("kelo-" + name + "-" + std::to_string(::getpid()));
}

}  // namespace

TEST(ProcessGroup, OwnGroupDefaultsAndGroupKill) {
  // The leader's group is its own; PATH search works as for posix_spawn.
  SpawnOptions plain;
  plain.argv = {"cat", "/proc/self/stat"};
  plain.own_group = true;
  auto out = run(plain, std::nullopt, 1 << 16, nullptr, deadline_after(10s));
  ASSERT_TRUE(out) << out.error().message;
  std::istringstream stat(out->stdout_text.substr(out->stdout_text.rfind(')') + 2));
  char state = 0;
  pid_t ppid = 0, pgrp = 0;
  stat >> state >> ppid >> pgrp;
  EXPECT_EQ(ppid, ::getpid());
  EXPECT_NE(pgrp, ::getpgrp());

  // Dropping a running leader kills its background job too.
  pid_t job = 0, leader = 0;
  {
    auto c = Child::spawn(shell_with_job("wait"));
    ASSERT_TRUE(c) << c.error().message;
    leader = c->pid();
    job = read_pid(*c);
    EXPECT_EQ(proc_stat(leader).pgrp, leader);
    EXPECT_EQ(proc_stat(job).pgrp, leader);
  }
  EXPECT_TRUE(gone_within(job, 5s));
  EXPECT_EQ(proc_state(leader), 0);

  // A leader that exited by itself stays unreaped (its id reserved) until the Child goes; what it
  // left in its group is killed then.
  {
    auto c = Child::spawn(shell_with_job("exit 5"));
    ASSERT_TRUE(c);
    leader = c->pid();
    job = read_pid(*c);
    auto st = c->wait_for(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 5);
    EXPECT_TRUE(c->reaped());
    EXPECT_EQ(proc_state(leader), 'Z');
    EXPECT_TRUE(proc_alive(job));
  }
  EXPECT_TRUE(gone_within(job, 5s));
  EXPECT_EQ(proc_state(leader), 0);

  // kill() reaches the group, and wait() reports the leader's signal.
  auto c = Child::spawn(shell_with_job("wait"));
  ASSERT_TRUE(c);
  job = read_pid(*c);
  ASSERT_TRUE(c->kill());
  auto st = c->wait_for(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(gone_within(job, 5s));
}

// Children started at once from many threads hold what a child started alone holds (its standard
// streams, and what this process was given to pass on): no descriptor of another spawn's pipes.
TEST(ProcessGroup, ConcurrentSpawnsLeakNoDescriptors) {
  constexpr int kThreads = 16;
  auto listing = [] {
    SpawnOptions o;
    o.argv = {"/bin/ls", "/proc/self/fd"};
    o.own_group = true;
    o.stdin_mode = Stdio::Pipe;
    auto r = run(o, std::string(), 1 << 16, nullptr, deadline_after(30s));
    return r ? r->stdout_text : "error: " + r.error().message;
  };
  const std::string alone = listing();
  ASSERT_NE(alone.find("0\n1\n"), std::string::npos) << alone;
  std::string listings[kThreads];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      listings[i] = listing();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& l : listings) EXPECT_EQ(l, alone);
}

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The value of a "Name:\t..." line of /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

// The process reading the watchdog pipe: the one, not a child of this process, whose standard input
// is a pipe this process holds (beyond its own standard streams, which may be a pipe to a reader).
pid_t find_watchdog() {
  std::set<std::string> pipes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::stoi(e.path().filename().string()) < 3) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("pipe:", 0) == 0) pipes.insert(target);
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || proc_stat(pid).ppid == ::getpid()) continue;
    std::error_code ec;
    auto in = std::filesystem::read_symlink(e.path() / "fd" / "0", ec).string();
    if (!ec && pipes.count(in) != 0) return pid;
  }
  return 0;
}

}  // namespace

// The watchdog is a small program of its own, not a copy of this process: its own session, no
// parent here, only its pipe, no environment, every signal blocked, none of this process's memory.
TEST(Watchdog, IsAProgramOfItsOwnHoldingNothingOfThisProcess) {
  if (slurp("/proc/sys/vm/memfd_noexec").rfind('2', 0) == 0) GTEST_SKIP() << "memory files cannot be executed here";
  SpawnOptions o;
  o.argv = {"true"};
  o.own_group = true;
  o.stdin_mode = Stdio::Null;
  auto first = run(o, std::nullopt, 1 << 10, nullptr, deadline_after(30s));
  ASSERT_TRUE(first) << first.error().message;

  pid_t dog = find_watchdog();
  ASSERT_NE(dog, 0) << "no process reads the watchdog pipe";
  const std::string proc = "/proc/" + std::to_string(dog);
  EXPECT_EQ(slurp(proc + "/comm"), "kelo-watchdog\n");
  EXPECT_EQ(slurp(proc + "/environ"), "");
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) fds.push_back(e.path().filename().string());
  EXPECT_EQ(fds, std::vector<std::string>{"0"});
  const std::string stat_line = slurp(proc + "/stat");
  std::istringstream stat(stat_line.substr(stat_line.rfind(')') + 2));
  char state = 0;
  pid_t ppid = 0, pgrp = 0, session = 0;
  stat >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(pgrp, dog);
  EXPECT_EQ(session, dog);
  // Every standard signal but the two that cannot be blocked.
  unsigned long long blocked = std::stoull(status_field(dog, "SigBlk"), nullptr, 16);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    EXPECT_NE(blocked & (1ULL << (sig - 1)), 0U) << "signal " << sig << " is not blocked";
  }
  // Nothing of this program is mapped in it, and it is small.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(slurp(proc + "/maps").find(self), std::string::npos);
  EXPECT_LT(std::stol(status_field(dog, "VmRSS")), std::stol(status_field(::getpid(), "VmRSS")));

  // Later spawns use the same watchdog.
  auto second = run(o, std::nullopt, 1 << 10, nullptr, deadline_after(30s));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(find_watchdog(), dog);
}

// The shells the kelo-like process starts at once, each from a thread of its own.
constexpr int kTreeShells = 8;

// The kelo-like process of the next test: it spawns shells (each with a background job) from threads
// that start together and end at once, handles SIGINT as kelo does, reports the pids, then waits to be
// killed.
TEST(ProcessTreeRole, Kelo) {
  const char* out = std::getenv("KELO_TREE_OUT");
  if (out == nullptr) GTEST_SKIP() << "runs only as the child of ProcessTree";
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  std::optional<Child> shells[kTreeShells];
  pid_t jobs[kTreeShells] = {};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTreeShells; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kTreeShells) std::this_thread::yield();
      auto c = Child::spawn(shell_with_job("wait"));
      if (!c) return;
      jobs[i] = read_pid(*c);
      shells[i] = std::move(*c);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& shell : shells) ASSERT_TRUE(shell);
  std::this_thread::sleep_for(300ms);  // the spawning threads are long gone
  {
    std::ofstream f(std::string(out) + ".tmp");
    for (int i = 0; i < kTreeShells; ++i) f << shells[i]->pid() << " " << jobs[i] << "\n";
  }
  std::filesystem::rename(std::string(out) + ".tmp", out);
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
}

TEST(ProcessTree, ChildrenOutliveTheirThreadAndCtrlCButDieWithTheParent) {
  auto out = temp_file("tree");
  std::filesystem::remove(out);
  SpawnOptions h;
  h.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ProcessTreeRole.Kelo"};
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && eq > 0) env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  env.emplace_back("KELO_TREE_OUT", out.string());
  h.env = env;
  h.own_group = true;  // as a terminal puts a job into a foreground group of its own
  h.stdin_mode = Stdio::Null;
  h.stdout_mode = Stdio::Null;
  h.stderr_mode = Stdio::Inherit;
  auto kelo = Child::spawn(h);
  ASSERT_TRUE(kelo) << kelo.error().message;

  std::vector<std::pair<pid_t, pid_t>> tree;  // (shell, its job)
  for (int i = 0; i < 400 && tree.empty(); ++i) {
    std::ifstream f(out);
    pid_t shell = 0, job = 0;
    while (f >> shell >> job) tree.emplace_back(shell, job);
    if (tree.size() != static_cast<std::size_t>(kTreeShells)) tree.clear();
    if (tree.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(tree.size(), static_cast<std::size_t>(kTreeShells)) << "the kelo-like process did not report";
  for (const auto& [shell, job] : tree) {
    EXPECT_TRUE(proc_alive(shell));
    EXPECT_TRUE(proc_alive(job));
    EXPECT_EQ(proc_stat(shell).ppid, kelo->pid());
    EXPECT_EQ(proc_stat(shell).pgrp, shell);
    EXPECT_EQ(proc_stat(job).pgrp, shell);
  }

  // Ctrl+C as a terminal sends it: to the foreground group. kelo handles it; the shells never see it.
  ASSERT_EQ(::kill(-kelo->pid(), SIGINT), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(proc_alive(kelo->pid()));
  for (const auto& [shell, job] : tree) {
    EXPECT_TRUE(proc_alive(shell));
    EXPECT_TRUE(proc_alive(job));
  }

  // kill -9 of kelo alone: every shell (parent-death signal) and its job (the watchdog) follow.
  ASSERT_EQ(::kill(kelo->pid(), SIGKILL), 0);
  auto st = kelo->wait_for(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  for (const auto& [shell, job] : tree) {
    EXPECT_TRUE(gone_within(shell, 10s));
    EXPECT_TRUE(gone_within(job, 10s));
  }
  std::filesystem::remove(out);
}

// A child holds its standard streams and what it was passed, nothing else of this process: not even
// a descriptor a library opened without close-on-exec.
TEST(ProcessGroup, ChildrenGetTheirStreamsAndPassedDescriptorsOnly) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // no close-on-exec, as a library's socket may be
  for (bool own_group : {false, true}) {
    SCOPED_TRACE(own_group);
    int given[2];
    ASSERT_EQ(::pipe2(given, O_CLOEXEC), 0);
    ASSERT_EQ(::write(given[1], "passed", 6), 6);
    ::close(given[1]);
    SpawnOptions o;
    // The shell lists its own descriptors (4 is the directory its glob reads) and reads the passed one.
    o.argv = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done; cat <&3"};
    o.own_group = own_group;
    o.stdin_mode = Stdio::Null;
    o.pass_fds = {given[0]};
    auto r = run(o, std::nullopt, 1 << 16, nullptr, deadline_after(30s));
    ::close(given[0]);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->stdout_text, "0 1 2 3 4 passed");
  }
  ::close(leaked[0]);
  ::close(leaked[1]);
}
