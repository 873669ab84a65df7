// Session shells inside their walls: what is walled for a project, what a walled session looks like
// from this process, and the call that runs outside them once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "runtime/shell/root_share.hpp"
#include "runtime/shell/shell_pool.hpp"

using namespace kelo::runtime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Project {
  fs::path base;
  fs::path root;
  Project() {
    base = fs::temp_directory_path() / ("kelo-walls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    root = base / "p";
    fs::create_directories(root / "agents");
    fs::create_directories(root / ".kelo");
    write("project.yml", "name: p\n");
    write(".env", "SECRET=value\n");
  }
  ~Project() { fs::remove_all(base); }
  void write(const std::string& rel, const std::string& text) const { std::ofstream(root / rel) << text; }
  std::string read(const std::string& rel) const {
    std::ifstream f(root / rel);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::string physical() const { return fs::canonical(root).string(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The NSpid line of /proc/<pid>/status: the pid in each PID namespace, outermost first.
std::string ns_pids(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("NSpid:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return {};
}

pid_t parent_of(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// A pool whose first session in `root` stands in its walls; nothing when they cannot be made here.
std::shared_ptr<ShellSessionPool> walled_pool(const Project& p, std::string* cause, ShellPoolSettings s = {}) {
  s.drain_grace = 2s;
  auto pool = ShellSessionPool::create(s);
  auto r = pool->run(60s, "k", "true", p.root.string());
  EXPECT_TRUE(r) << r.error().message();
  if (auto why = walls_unavailable()) {
    *cause = *why;
    return nullptr;
  }
  return pool;
}

// A call of key "k" in the project's root, what it prints and a part of what it says on stderr.
struct Call {
  std::string command;
  std::string out;
  std::string err_has;
};

void expect_calls(ShellSessionPool& pool, const Project& p, const std::vector<Call>& calls) {
  for (const auto& call : calls) {
    auto r = pool.run(60s, "k", call.command, p.root.string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, call.out) << call.command << ": " << r->stderr_text;
    EXPECT_NE(r->stderr_text.find(call.err_has), std::string::npos) << call.command << ": " << r->stderr_text;
  }
}

}  // namespace

TEST(Walls, WhatIsWalledForAProject) {
  Project p;
  fs::create_directories(p.base / "shared" / "pipes");
  fs::create_directory_symlink(p.base / "shared" / "pipes", p.root / "pipelines");
  p.write("../secret.txt", "TOKEN=t\n");
  fs::create_symlink(p.base / "secret.txt", p.root / ".env.local");
  p.write(".envrc", "export X=1\n");
  fs::create_directories(p.root / ".env.d");
  p.write("notes.env", "not a secret file of the root\n");
  // What the sandbox has of its own is no file of the project's (and could not be bound).
  fs::create_symlink("/proc/self/status", p.root / ".env.proc");
  const auto layout = session_walls(ShellWalls{p.root.string()});
  ASSERT_TRUE(layout) << layout.error();
  const std::string root = p.physical();
  const std::string base = fs::canonical(p.base).string();
  EXPECT_EQ(layout->binds, (std::vector<kelo::process::SandboxBind>{{root, false}}));
  EXPECT_EQ(layout->read_only,
            (std::vector<std::string>{root + "/project.yml", root + "/agents", base + "/shared/pipes"}));
  EXPECT_EQ(layout->hidden, std::vector<std::string>{root + "/.kelo"});
  EXPECT_EQ(layout->empty_files, (std::vector<std::string>{root + "/.env", base + "/secret.txt", root + "/.envrc"}));
  EXPECT_FALSE(fs::exists(p.root / "tools"));
}

// What is writable inside: the contract's directories (made when absent, one within another
// written through the outer one); with the project writable, its root whole where all of its
// governance is there, else each of its other entries, so that no absent name can be made.
TEST(Walls, TheWritableRootsOfAProject) {
  Project p;
  fs::create_directories(p.root / "src");
  p.write("README.md", "read me\n");
  const std::string root = p.physical();
  using Bind = kelo::process::SandboxBind;
  struct Row {
    std::vector<std::string> writable;
    bool project;
    std::vector<Bind> binds;
  };
  const std::vector<Row> rows = {
      {{}, false, {{root, false}}},
      {{root + "/output", root + "/output/deep"}, false, {{root + "/output", true}, {root, false}}},
      {{}, true, {{root, false}, {root + "/README.md", true}, {root + "/output", true}, {root + "/src", true}}},
  };
  for (const auto& row : rows) {
    ShellWalls w{p.root.string()};
    w.writable = row.writable;
    w.project_writable = row.project;
    auto layout = session_walls(w);
    ASSERT_TRUE(layout) << layout.error();
    std::sort(layout->binds.begin(), layout->binds.end(), [](const Bind& a, const Bind& b) { return a.path < b.path; });
    auto want = row.binds;
    std::sort(want.begin(), want.end(), [](const Bind& a, const Bind& b) { return a.path < b.path; });
    EXPECT_EQ(layout->binds, want) << row.writable.size() << row.project;
  }
  for (const char* name : {"tools", "pipelines", ".venv"}) fs::create_directories(p.root / name);
  ShellWalls whole{p.root.string()};
  whole.project_writable = true;
  auto layout = session_walls(whole);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->binds, (std::vector<Bind>{{root, true}}));
}

// From this process a walled session is its shell, as the machine numbers it: the pid published
// and parked is the shell's (which `pkill -P` names), the shell is second in a PID namespace of its
// own under the sandbox's first process.
TEST(Walls, AWalledSessionAsThisProcessSeesIt) {
  Project p;
  std::string cause;
  auto pool = walled_pool(p, &cause);
  if (!pool) GTEST_SKIP() << "no sandbox: " << cause;
  EXPECT_TRUE(pool->walls_stand("k"));
  const pid_t shell = *pool->parked_pid("k");
  EXPECT_EQ(slurp("/proc/" + std::to_string(shell) + "/cmdline"), std::string("/bin/bash\0--norc\0--noprofile\0", 29));
  EXPECT_EQ(ns_pids(shell), std::to_string(shell) + "\t2");
  EXPECT_EQ(ns_pids(parent_of(shell)), std::to_string(parent_of(shell)) + "\t1");
  EXPECT_EQ(pool->next_directory("k", p.root.string()), p.physical());

  expect_calls(*pool, p, {
                            {"printf x >> project.yml", "", "Read-only file system"},
                            {"cat .env; echo end", "end", ""},
                            // Nothing else in the sandbox opens the shell's descriptors: its frame's pipe among them.
                            {"cat /proc/$$/fd/0 /proc/$$/fd/10 </dev/null; echo rc=$?", "rc=1", "Permission denied"},
                            {"echo $$ $PPID", "2 1", ""},
                        });
  EXPECT_EQ(p.read("project.yml"), "name: p\n");
  EXPECT_EQ(p.read(".env"), "SECRET=value\n");
  EXPECT_EQ(*pool->parked_pid("k"), shell);
}

// What the gate is told of the next call's walls: the files they read as empty, as they were when
// the walls were made. A .env replaced from the outside (a file renamed over it) ends the session
// before the next call, which gets new walls: both it and a .env* made since read as empty.
TEST(Walls, AFileReplacedOutsideEndsTheSessionBeforeTheNextCall) {
  Project p;
  std::string cause;
  auto pool = walled_pool(p, &cause);
  if (!pool) GTEST_SKIP() << "no sandbox: " << cause;
  const std::string env = p.physical() + "/.env";
  struct stat st{};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  const EmptiedFile walled{env, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  EXPECT_EQ(pool->next_walls("k", p.root.string()), std::vector<EmptiedFile>{walled});
  const pid_t shell = *pool->parked_pid("k");
  p.write(".env.local", "LOCAL=made-since\n");
  p.write(".env.new", "SECRET=renamed-over\n");
  fs::rename(p.root / ".env.new", p.root / ".env");
  const auto fresh = pool->next_walls("k", p.root.string());
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 2u);
  EXPECT_NE(fresh->front().inode, walled.inode);
  auto r = pool->run(60s, "k", "cat .env .env.local; echo end", p.root.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "end");
  EXPECT_NE(*pool->parked_pid("k"), shell);
  EXPECT_EQ(p.read(".env"), "SECRET=renamed-over\n");
  ShellPoolSettings bare;
  bare.walls = false;
  EXPECT_EQ(ShellSessionPool::create(bare)->next_walls("k", p.root.string()), std::nullopt);
}

// Governance that is absent when a session starts cannot be made inside, and nothing is made in
// the project for it: a command cannot make a Python tool the next run would load into kelo, a
// venv program it would hop into, or a .env it would load; with the project writable too.
TEST(Walls, AbsentGovernanceCannotBeMadeInside) {
  for (const bool writable : {false, true}) {
    Project p;
    fs::remove(p.root / ".env");
    fs::create_directories(p.root / "output");
    ShellPoolSettings s;
    s.project_writable = writable;
    std::string cause;
    auto pool = walled_pool(p, &cause, s);
    if (!pool) GTEST_SKIP() << "no sandbox: " << cause;
    for (const std::string command : {"mkdir -p tools; printf x > tools/t.py", "mkdir -p .venv/bin; printf x > .venv/bin/kelo",
                                      "mkdir -p pipelines; printf x > pipelines/p.yml", "printf 'X=1\\n' >> .env"}) {
      auto r = pool->run(60s, "k", command, p.root.string());
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_NE(r->stderr_text.find("Read-only file system"), std::string::npos) << command << ": " << r->stderr_text;
    }
    auto out = pool->run(60s, "k", "printf x > output/made && echo made", p.root.string());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_text, writable ? "made" : "") << out->stderr_text;
    pool.reset();
    EXPECT_EQ(p.names(), (std::vector<std::string>{".kelo", "agents", "output", "project.yml"})) << writable;
  }
}

// Where the root is writable it is bound whole, so that new files can be made there: each absent
// name of the governance is held by a mount point of its own that stands while any walled session
// of the root does (here two pools, each with a share of the root), and the last to end removes
// the ones nothing was put in. A directory without project.yml is no project: nothing is made in
// it, and its root stays read-only.
TEST(Walls, AWritableRootHoldsItsAbsentGovernanceWhileASessionStands) {
  Project p;
  fs::remove(p.root / ".env");
  ShellPoolSettings s;
  s.project_writable = true;
  std::string cause;
  auto first = walled_pool(p, &cause, s);
  if (!first) GTEST_SKIP() << "no sandbox: " << cause;
  expect_calls(*first, p, {
                             {"printf x > notes.txt && mkdir src && echo made", "made", ""},
                             {"mkdir -p .venv/bin", "", "Read-only file system"},
                             {"printf x > tools/t.py", "", "Read-only file system"},
                             {"printf 'X=1\\n' >> .env", "", "Read-only file system"},
                             {"rmdir pipelines", "", "Device or resource busy"},
                             {"mv tools t2", "", "Device or resource busy"},
                         });
  EXPECT_EQ(p.read("notes.txt"), "x");
  EXPECT_TRUE(fs::is_empty(p.root / ".venv"));
  EXPECT_EQ(fs::file_size(p.root / ".env"), 0u);
  // What the user puts in one meanwhile is the user's.
  p.write("tools/mine.py", "x = 1\n");

  auto second = walled_pool(p, &cause, s);
  ASSERT_TRUE(second);
  first.reset();
  EXPECT_TRUE(fs::is_directory(p.root / ".venv"));
  auto r = second->run(60s, "k", "mkdir .venv/bin || echo held", p.root.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "held") << r->stderr_text;
  second.reset();
  EXPECT_EQ(p.names(), (std::vector<std::string>{".kelo", "agents", "notes.txt", "project.yml", "src", "tools"}));
  EXPECT_EQ(p.read("tools/mine.py"), "x = 1\n");

  // A process that exits without unwinding ends its sessions first, then removes the same.
  auto third = walled_pool(p, &cause, s);
  ASSERT_TRUE(third);
  EXPECT_TRUE(fs::is_directory(p.root / ".venv"));
  const pid_t shell = *third->parked_pid("k");
  end_root_shares();
  EXPECT_NE(::kill(shell, 0), 0);
  EXPECT_FALSE(fs::exists(p.root / ".venv"));
  third.reset();

  fs::remove(p.root / "project.yml");
  auto bare = walled_pool(p, &cause, s);
  ASSERT_TRUE(bare);
  auto no_project = bare->run(60s, "k", "printf x > new.txt", p.root.string());
  ASSERT_TRUE(no_project) << no_project.error().message();
  EXPECT_NE(no_project->stderr_text.find("Read-only file system"), std::string::npos) << no_project->stderr_text;
  EXPECT_EQ(p.names(), (std::vector<std::string>{".kelo", "agents", "notes.txt", "src", "tools"}));
}

// Another name of a governance file within what is writable (a hard link made before the
// session) is held as the file is.
TEST(Walls, OtherNamesOfTheGovernanceAreHeld) {
  Project p;
  fs::create_directories(p.root / "output");
  fs::create_hard_link(p.root / "project.yml", p.root / "output" / "pl");
  fs::create_hard_link(p.root / ".env", p.root / "output" / "env");
  ShellPoolSettings s;
  s.writable_roots = {p.physical() + "/output"};
  std::string cause;
  auto pool = walled_pool(p, &cause, s);
  if (!pool) GTEST_SKIP() << "no sandbox: " << cause;
  auto r = pool->run(60s, "k", "printf x >> output/pl; cat output/env; printf x > output/new && echo made", p.root.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "made");
  EXPECT_NE(r->stderr_text.find("Read-only file system"), std::string::npos) << r->stderr_text;
  EXPECT_EQ(p.read("project.yml"), "name: p\n");

  // More other names than the walls hold: they do not stand, and say why.
  for (int i = 0; i < 64; ++i) fs::create_hard_link(p.root / "project.yml", p.root / "output" / ("pl" + std::to_string(i)));
  auto refused = pool->run(60s, "another", "true", p.root.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to spawn shell: the walls cannot stand: files of the governance have more than 64 other names in "
            "the writable directories");
}

// A call let through past the walls runs once, in a shell of its own in the judged directory: it
// writes the governance, its shell and what it started are gone afterwards, and the session is as
// it was.
TEST(Walls, ACallOutsideTheWallsRunsOnceInAShellOfItsOwn) {
  Project p;
  std::string cause;
  auto pool = walled_pool(p, &cause);
  if (!pool) GTEST_SKIP() << "no sandbox: " << cause;
  ASSERT_TRUE(pool->run(60s, "k", "cd agents; KEPT=1", p.root.string()));
  const pid_t shell = *pool->parked_pid("k");
  const std::string judged = *pool->next_directory("k", p.root.string());
  const std::string left = "300." + std::to_string(::getpid()) + "7";
  auto r = pool->run(60s, "k",
                     "printf '# approved\\n' >> ../project.yml; cat ../.env; pwd; sleep " + left +
                         " >/dev/null 2>&1 & cd /; KEPT=2",
                     p.root.string(), kelo::task::CancelToken::never(), judged, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "SECRET=value\n" + judged);
  EXPECT_EQ(p.read("project.yml"), "name: p\n# approved\n");
  bool left_running = false;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        slurp((e.path() / "cmdline").string()) == std::string("sleep\0", 6) + left + std::string(1, '\0')) {
      left_running = slurp((e.path() / "stat").string()).find(") Z ") == std::string::npos;
    }
  }
  EXPECT_FALSE(left_running);
  EXPECT_EQ(*pool->parked_pid("k"), shell);
  auto next = pool->run(60s, "k", "pwd; echo $KEPT", p.root.string());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->stdout_text, judged + "\n1");
}

// The cut of a call that timed out names the shell as the machine numbers it: `pkill -TERM -P`
// gets its pid, and what the call started ends while the shell lives on.
TEST(Walls, ATimedOutCallIsCutThroughTheShellsOwnPid) {
  Project p;
  const fs::path record = p.base / "pkill-args";
  const fs::path stub = p.base / "pkill";
  std::ofstream(stub) << "#!/bin/sh\necho \"$@\" > '" << record.string() << "'\nexec pkill \"$@\"\n";
  fs::permissions(stub, fs::perms::owner_all);
  ShellPoolSettings settings;
  settings.pkill_path = stub.string();
  std::string cause;
  auto pool = walled_pool(p, &cause, settings);
  if (!pool) GTEST_SKIP() << "no sandbox: " << cause;
  const pid_t shell = *pool->parked_pid("k");
  auto r = pool->run(1s, "k", "echo started; sleep 300", p.root.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(slurp(record.string()), "-TERM -P " + std::to_string(shell) + "\n");
  EXPECT_EQ(*pool->parked_pid("k"), shell);
  auto next = pool->run(60s, "k", "echo alive", p.root.string());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stdout_text, "alive");
}

// Once the walls stood in this process, nothing that happens later turns them off: a session they
// cannot be made for fails to start instead of starting without them.
TEST(Walls, OnceTheyStoodAFailureFailsTheSession) {
  Project p;
  std::string cause;
  auto pool = walled_pool(p, &cause);
  if (!pool) GTEST_SKIP() << "no sandbox: " << cause;
  kelo::process::detail::set_bwrap_candidates({(p.base / "nothing").string()});
  auto r = pool->run(60s, "other", "true", p.root.string());
  kelo::process::detail::set_bwrap_candidates({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to spawn shell: bwrap was not found at " + (p.base / "nothing").string()))
      << r.error().message();
  EXPECT_EQ(walls_unavailable(), std::nullopt);
  EXPECT_FALSE(pool->parked_pid("other"));
  ASSERT_TRUE(pool->run(60s, "other", "true", p.root.string()));
  EXPECT_TRUE(pool->walls_stand("other"));
}

// The shell of a call outside the walls reads no start-up file, even where the session's is
// interactive (and read its ~/.bashrc, which a command inside may have written).
TEST(Walls, ACallOutsideTheWallsReadsNoStartupFile) {
  Project p;
  const fs::path home = p.base / "home";
  fs::create_directories(home);
  const fs::path ran = p.base / "rc-ran";
  std::ofstream(home / ".bashrc") << "echo \"$$\" >> '" << ran.string() << "'\n";
  const char* saved = std::getenv("HOME");
  const std::string was = saved != nullptr ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  ShellPoolSettings interactive;
  interactive.interactive = true;
  std::string cause;
  auto pool = walled_pool(p, &cause, interactive);
  if (pool) {
    const std::string before = slurp(ran.string());
    auto r = pool->run(60s, "k", "echo $$; shopt -q login_shell || echo plain", p.root.string(),
                       kelo::task::CancelToken::never(), pool->next_directory("k", p.root.string()), true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(slurp(ran.string()), before);
    EXPECT_TRUE(r->stdout_text.ends_with("\nplain")) << r->stdout_text;
  }
  saved != nullptr ? ::setenv("HOME", was.c_str(), 1) : ::unsetenv("HOME");
  if (!pool) GTEST_SKIP() << "no sandbox: " << cause;
}

// A shell the kernel will not execute fails to start with its answer, inside the walls as outside,
// and no session is said to have started.
TEST(Walls, AShellThatCannotBeRunFailsToSpawnWithTheKernelsAnswer) {
  Project p;
  std::string cause;
  if (!walled_pool(p, &cause)) GTEST_SKIP() << "no sandbox: " << cause;
  // In the project, which the walls show (the machine's /tmp they do not).
  p.write("no-format", "echo never\n");
  p.write("no-interpreter", "#!" + (p.base / "gone").string() + "\necho never\n");
  const struct {
    std::string shell;
    std::string message;
  } rows[] = {
      {(p.root / "no-format").string(), "failed to spawn shell: Exec format error (os error 8)"},
      {(p.root / "no-interpreter").string(), "failed to spawn shell: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    fs::permissions(row.shell, fs::perms::owner_all);
    for (bool walls : {true, false}) {
      ShellPoolSettings s;
      s.shell_path = row.shell;
      s.walls = walls;
      int started = 0;
      auto pool = ShellSessionPool::create(s, [&](const ShellPoolEvent& e) {
        started += std::holds_alternative<ShellSessionStartedInfo>(e) ? 1 : 0;
      });
      auto r = pool->run(60s, "k", "true", p.root.string());
      ASSERT_FALSE(r) << row.shell;
      EXPECT_EQ(r.error().message(), row.message) << row.shell << " walls " << walls;
      EXPECT_EQ(started, 0) << row.shell;
    }
  }
}

// A call outside the walls that replaces a file they hold (`sed -i` renames a new one over it) ends
// the session: its walls would not hold the new file, the next call's fresh ones do.
TEST(Walls, ACallOutsideThatReplacesWhatTheyHoldEndsTheSession) {
  Project p;
  std::string cause;
  std::vector<std::string> closed;
  ShellPoolSettings s;
  s.drain_grace = 2s;
  auto pool = ShellSessionPool::create(s, [&](const ShellPoolEvent& e) {
    if (const auto* c = std::get_if<ShellSessionClosedInfo>(&e)) closed.push_back(c->reason);
  });
  ASSERT_TRUE(pool->run(60s, "k", "true", p.root.string()));
  if (auto why = walls_unavailable()) GTEST_SKIP() << "no sandbox: " << *why;
  const std::string judged = *pool->next_directory("k", p.root.string());
  const struct {
    std::string outside;
    bool ends;
  } rows[] = {{"printf '# kept\\n' >> project.yml", false}, {"sed -i 's/^name: p$/name: q/' project.yml", true}};
  for (const auto& row : rows) {
    ASSERT_TRUE(pool->run(60s, "k", row.outside, p.root.string(), kelo::task::CancelToken::never(), judged, true));
    EXPECT_EQ(pool->parked_pid("k").has_value(), !row.ends) << row.outside;
    auto r = pool->run(60s, "k", "printf x >> project.yml", p.root.string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->stderr_text.find("Read-only file system"), std::string::npos) << row.outside << ": " << r->stderr_text;
  }
  EXPECT_EQ(p.read("project.yml"), "name: q\n# kept\n");
  EXPECT_EQ(closed, std::vector<std::string>{"walls_replaced"});
}
