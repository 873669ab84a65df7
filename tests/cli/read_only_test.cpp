// The reading commands on a log that lies on a read-only file system. Each case runs the command in
// a child process that has put a read-only bind mount over the project directory, in a user and
// mount namespace of its own (so it works as root too, where permission bits stop no write). Where
// the system allows no such namespace, the tests are skipped, saying so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>

#include "cli/events_cmd.hpp"
#include "cli/runs.hpp"
#include "cli/verify.hpp"
#include "events/store/sqlite_store.hpp"

namespace kelo::cli {
namespace {

namespace fs = std::filesystem;

constexpr int kNoNamespace = 77;

struct Outcome {
  int status = -1;  // the child's exit code: 0 the command succeeded, 1 it failed
  std::string out;  // what it printed
  std::string error;  // its error text
};

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return s;
    }
  }
}

// Makes `dir` read-only for this (single-threaded, forked) process and its children only.
bool mount_read_only(const fs::path& dir) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return false;
  // The proof: nothing can be created there any more, whoever we are.
  const fs::path probe = dir / ".kelo" / "probe";
  int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EROFS;
}

// Runs `command` in a child that sees `dir` read-only; its standard output and error text come back.
Outcome run_read_only(const fs::path& dir, const std::function<CommandResult()>& command) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (!mount_read_only(dir)) ::_exit(kNoNamespace);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    CommandResult r = command();
    std::fflush(stdout);
    if (!r) (void)!::write(err_pipe[1], r.error().data(), r.error().size());
    ::_exit(r ? 0 : 1);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  o.out = read_all(out_pipe[0]);
  o.error = read_all(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ReadOnlyLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-readonly-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / ".kelo");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path db() const { return dir_ / ".kelo" / "events.db"; }

  // One run of pipeline `p`, `n` events in all, appended through a store that is then closed.
  void write_run(const std::string& stream, int extra) {
    auto store = events::SqliteEventStore::open(db());
    ASSERT_TRUE(store);
    append_run(*store, stream, extra);
  }
  static void append_run(events::SqliteEventStore& store, const std::string& stream, int extra) {
    auto add = [&](events::EventKind kind) {
      auto e = events::Event::create(stream, std::move(kind), "engine");
      ASSERT_TRUE(store.append(e));
    };
    add(events::PipelineRequested{"p", {}});
    add(events::WorkflowStarted{"pipeline: p", 1});
    for (int i = 0; i < extra; ++i) add(events::WorkflowNodeStarted{"s", "step"});
    add(events::PipelineCompleted{"p", true, std::string("done"), std::nullopt});
  }
  // A log as a process killed while writing leaves it: the latest run only in the write-ahead
  // log, beside its index.
  void write_crash_image(const std::string& stream) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto store = events::SqliteEventStore::open(db());
      if (!store) ::_exit(2);
      append_run(*store, stream, 2);
      ::_exit(::testing::Test::HasFailure() ? 3 : 0);  // the connection is never closed
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  fs::path dir_;
};

#define SKIP_WITHOUT_NAMESPACE(outcome)                                                                      \
  if ((outcome).status == kNoNamespace)                                                                     \
  GTEST_SKIP() << "this system allows no user and mount namespace here, so no read-only file system can be " \
                  "made for the test"

// The usual case: the log was closed cleanly, so only the database file is there.
TEST_F(ReadOnlyLog, ClosedLogIsVerifiedListedAndShown) {
  write_run("pipeline-p-1", 1);
  write_run("pipeline-p-2", 0);
  ASSERT_EQ(files_in(dir_ / ".kelo"), (std::vector<std::string>{"events.db"}));

  auto verified = run_read_only(dir_, [&] { return verify_command(std::nullopt, dir_); });
  SKIP_WITHOUT_NAMESPACE(verified);
  EXPECT_EQ(verified.status, 0) << verified.error;
  EXPECT_EQ(verified.out,
            "  pipeline-p-1: 4/4 events OK\n  pipeline-p-2: 3/3 events OK\n\nAll 2 stream(s) verified successfully.\n");
  auto one = run_read_only(dir_, [&] { return verify_command(std::string("pipeline-p-1"), dir_); });
  EXPECT_EQ(one.status, 0) << one.error;
  EXPECT_EQ(one.out, "Stream 'pipeline-p-1': 4 event(s) verified, hash chain intact.\n");

  auto listed = run_read_only(dir_, [&] { return events_command(std::nullopt, std::nullopt, 100, true, false, dir_); });
  EXPECT_EQ(listed.status, 0) << listed.error;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 7) << listed.out;

  auto runs = run_read_only(dir_, [&] { return runs_command(std::nullopt, 10, true, dir_); });
  EXPECT_EQ(runs.status, 0) << runs.error;
  EXPECT_NE(runs.out.find("\"stream_id\":\"pipeline-p-1\""), std::string::npos) << runs.out;
  EXPECT_NE(runs.out.find("\"stream_id\":\"pipeline-p-2\""), std::string::npos) << runs.out;
  // Nothing was created beside the log.
  EXPECT_EQ(files_in(dir_ / ".kelo"), (std::vector<std::string>{"events.db"}));
}

// A log left by a process that died while writing: what only its write-ahead log holds is read too.
TEST_F(ReadOnlyLog, WriteAheadLogOfACrashIsRead) {
  write_run("pipeline-p-1", 0);
  write_crash_image("pipeline-p-2");
  ASSERT_EQ(files_in(dir_ / ".kelo"), (std::vector<std::string>{"events.db", "events.db-shm", "events.db-wal"}));
  ASSERT_GT(fs::file_size(dir_ / ".kelo" / "events.db-wal"), 0u);

  auto verified = run_read_only(dir_, [&] { return verify_command(std::nullopt, dir_); });
  SKIP_WITHOUT_NAMESPACE(verified);
  EXPECT_EQ(verified.status, 0) << verified.error;
  EXPECT_EQ(verified.out,
            "  pipeline-p-1: 3/3 events OK\n  pipeline-p-2: 5/5 events OK\n\nAll 2 stream(s) verified successfully.\n");
  auto listed = run_read_only(dir_, [&] {
    return events_command(std::string("pipeline-p-2"), std::nullopt, 100, true, false, dir_);
  });
  EXPECT_EQ(listed.status, 0) << listed.error;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 5) << listed.out;

  // Without its index, a write-ahead log that holds events cannot be read where nothing can be
  // written: a clear failure, never a listing that silently lacks them.
  fs::remove(dir_ / ".kelo" / "events.db-shm");
  auto refused = run_read_only(dir_, [&] { return verify_command(std::nullopt, dir_); });
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.error, "failed to open event store: connection error: unable to open database file");
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace kelo::cli
