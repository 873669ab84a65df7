// Child processes: spawn a program (argv, no shell) with pipes, read and write its streams with
// deadlines and cancellation, wait for it, kill it.
//
//   SpawnOptions o;
//   o.argv = {"python3", "server.py"};
//   o.env = Env{{"PATH", "/usr/bin"}};     // cleared environment, then these variables
//   auto child = Child::spawn(o);          // Error{Os, "No such file or directory (os error 2)"}
//   child->stdin_pipe()->write_all("ping\n");
//   std::string line;
//   child->stdout_pipe()->read_line(line, {.token = &tok, .deadline = deadline_after(1s)});
//
// Every descriptor is close-on-exec, so children never inherit another child's pipes, and a child
// closes every descriptor but its standard streams and `pass_fds` before it executes, so that none
// a library opened without close-on-exec (a socket, a socket pair) reaches it either. The child
// starts with default signal dispositions and an empty signal mask. Writing to a child that has
// exited returns EPIPE ("Broken pipe (os error 32)") instead of killing this process: the first
// spawn ignores SIGPIPE process-wide if it was at its default.
//
// A Child that is destroyed while its process may still run kills it (SIGKILL) and reaps it: no
// orphans, no zombies.
//
// A child spawned with `own_group` leads a session and process group of its own, without a
// controlling terminal, so a terminal's Ctrl+C (sent to kelo's foreground group) does not reach it
// and job control never stops it (a process that uses the terminal from a background group, as an
// interactive shell does, is stopped with SIGTTIN or SIGTTOU). It dies with this process: it gets
// SIGKILL when this process ends (parent-death signal), and a watchdog process (a small program of
// its own, started once, holding nothing of this process) kills whatever still runs in its group
// then. Such children are started from long-lived spawner threads (a pool, so
// that concurrent spawns run side by side), because the kernel sends the parent-death signal when
// the *thread* that spawned a child ends. Signals,
// kill(), terminate() and the destructor of such a Child reach the whole group; its exit status is
// observed without reaping it, so the group's id stays reserved until the Child releases it. Pipes may be taken out of the Child and live on their own (the reading
// end of a dead child's stdout then reports EOF).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/task/task.hpp"

namespace kelo::process {

using task::CancelToken;
using task::Clock;
using task::Deadline;
using task::kNoDeadline;

enum class ErrorKind {
  Os,            // an OS call failed; `os_code` is errno
  InvalidInput,  // a NUL byte in argv/env/cwd, an empty argv, a bad environment name
  TimedOut,      // the deadline passed
  Cancelled,     // the token was cancelled
  LineTooLong,   // read_line: the line exceeded its bound (the rest of it is skipped)
  Closed,        // the pipe was already closed (or taken) on this side
};

struct Error {
  ErrorKind kind = ErrorKind::Os;
  int os_code = 0;
  // Os: strerror followed by " (os error N)"; otherwise a short fixed text ("timed out",
  // "cancelled", "line too long", "pipe closed", or the input problem).
  std::string message;

  static Error os(int code);
  static Error of(ErrorKind kind);
  static Error invalid(std::string message);
};

// Gets ready what a process's first child with its own group needs (a spawner thread, the
// watchdog) in the background, so that a child started soon after does not wait for it.
void prepare_children();

// Where a standard stream of the child goes.
enum class Stdio { Pipe, Inherit, Null };

using Env = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  // Program first, then its arguments; passed unchanged (no shell). A program name without '/'
  // is searched in this process's PATH.
  std::vector<std::string> argv;
  // Working directory; this process's current directory when absent.
  std::optional<std::string> cwd;
  // When set, the child's environment is exactly these variables (the inherited one is cleared);
  // when absent it inherits this process's environment. A later duplicate name wins.
  std::optional<Env> env;
  Stdio stdin_mode = Stdio::Pipe;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // A session and process group of its own that dies with this process (see the top of this file).
  bool own_group = false;
  // Descriptors of this process that the child gets as 3, 4, … in this order (close-on-exec or not).
  std::vector<int> pass_fds{};
};

// Limits of a blocking read. `token` may be null.
struct ReadLimits {
  const CancelToken* token = nullptr;
  Deadline deadline = kNoDeadline;
  std::size_t max_line = 1 << 20;  // read_line only: longest line kept, line feed included
};

// The reading end of a pipe from the child, buffered. Move-only; closes its descriptor.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(int fd);  // takes ownership; the descriptor is made non-blocking
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // Replaces `line` with the next line, line feed included (the last line of the stream may
  // lack one). Returns false at the end of the stream with nothing left, true otherwise. A line
  // longer than `max_line` fails with LineTooLong and its remainder is skipped by the next reads.
  // On TimedOut/Cancelled the bytes read so far stay buffered for the next call.
  std::expected<bool, Error> read_line(std::string& line, const ReadLimits& limits = {});

  // Up to `buf.size()` bytes as soon as any are available (buffered bytes first); 0 = end of
  // the stream.
  std::expected<std::size_t, Error> read_some(std::span<char> buf, const ReadLimits& limits = {});

  // Reads to the end of the stream, keeping at most `max_bytes` (the rest is read and dropped).
  // `truncated` (optional) tells whether anything was dropped.
  std::expected<std::string, Error> read_to_end(std::size_t max_bytes, const ReadLimits& limits = {},
                                                bool* truncated = nullptr);

  // Reads and drops everything until the end of the stream (or an error).
  void drain(const ReadLimits& limits = {});

 private:
  // Waits for input and appends it to buf_; 0 = EOF.
  std::expected<std::size_t, Error> fill(const ReadLimits& limits);
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // dropping the remainder of an over-long line
};

// The writing end of a pipe to the child. Writes are unbuffered: a successful write_all has
// handed every byte to the pipe, so there is nothing to flush. Move-only; closes its descriptor.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(int fd);  // takes ownership
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closing tells the child that no more input comes.
  void close();

  // Writes every byte, repeating partial writes and EINTR. A full pipe is waited on (with the
  // limits); a dead reader gives Os EPIPE.
  std::expected<void, Error> write_all(std::string_view data, const ReadLimits& limits = {});
  // Kept for callers that think in buffered streams; always succeeds on an open pipe.
  std::expected<void, Error> flush();

 private:
  int fd_ = -1;
};

struct ExitStatus {
  std::optional<int> code;    // exit code when the child exited
  std::optional<int> signal;  // the signal that ended it
  bool success() const { return code && *code == 0; }
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;  // kills and reaps the process held before
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills (SIGKILL) and reaps a process that was not reaped yet

  static std::expected<Child, Error> spawn(const SpawnOptions& options);

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  bool own_group() const { return group_; }
  // True once the exit status was collected (the pid may then belong to another process, except
  // for an own-group child, whose exited leader stays unreaped until the Child goes).
  bool reaped() const { return status_.has_value(); }

  // The pipes (null when not piped or taken). Taking moves them out.
  PipeWriter* stdin_pipe() { return in_.is_open() ? &in_ : nullptr; }
  PipeReader* stdout_pipe() { return out_.is_open() ? &out_ : nullptr; }
  PipeReader* stderr_pipe() { return err_.is_open() ? &err_ : nullptr; }
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();
  void close_stdin() { in_.close(); }

  // The exit status once the process has ended (reaping it), nullopt while it runs.
  std::expected<std::optional<ExitStatus>, Error> try_wait();
  // Waits for the end; TimedOut/Cancelled leave the process running.
  std::expected<ExitStatus, Error> wait(const CancelToken* token = nullptr, Deadline deadline = kNoDeadline);
  std::expected<ExitStatus, Error> wait_for(Clock::duration timeout) {
    return wait(nullptr, task::deadline_after(timeout));
  }

  // Sends `sig` (to the whole group for an own-group child, also after its leader has exited);
  // does nothing once the process was reaped (its pid may be reused).
  std::expected<void, Error> signal(int sig);
  // Own-group child: sends `sig` to every process of its group but the leader itself (read from
  // /proc), so that what the leader started can be ended while the leader lives on. Returns how
  // many were signalled; 0 for a child without a group of its own.
  std::size_t signal_group_members(int sig);
  // SIGKILL without waiting (the destructor or a wait reaps it).
  std::expected<void, Error> kill();
  // SIGTERM, then SIGKILL if it has not ended within `grace`; reaps it.
  ExitStatus terminate(Clock::duration grace);

 private:
  friend struct ChildAccess;
  void kill_and_reap();
  std::expected<std::optional<ExitStatus>, Error> try_wait_group();
  pid_t pid_ = -1;
  bool group_ = false;
  bool released_ = false;  // own group: the leader was reaped elsewhere, its id is not ours
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
  PipeWriter in_;
  PipeReader out_;
  PipeReader err_;
};

// Sends `sig` to every process of the process group `pgid` but `except` (read from /proc; zombies
// are left out). Returns how many were signalled.
std::size_t signal_group(pid_t pgid, int sig, pid_t except);

// The result of `run`.
struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Runs a program to completion: writes `input` to its stdin (then closes it), gathers stdout and
// stderr (each bounded by `max_output`, the rest read and dropped) and waits for the exit. On
// TimedOut/Cancelled the child is killed and reaped before returning. `options`' stdio modes for
// stdout/stderr are forced to Pipe; stdin is piped when `input` is given, else /dev/null.
std::expected<Output, Error> run(SpawnOptions options, std::optional<std::string_view> input = std::nullopt,
                                 std::size_t max_output = 16 << 20, const CancelToken* token = nullptr,
                                 Deadline deadline = kNoDeadline);

}  // namespace kelo::process
