// A program inside a bubblewrap sandbox, with its three standard streams piped. bwrap is the
// system's (sandbox_bwrap), never one found on PATH.
//
//   SandboxSpawn s;
//   s.argv = {"/bin/bash", "--norc", "--noprofile"};
//   s.cwd = root;
//   s.layout.binds = {{root, false}, {root + "/output", true}};
//   s.layout.read_only = {root + "/project.yml"};
//   s.layout.empty_files = {root + "/.env"};
//   auto box = Sandbox::spawn(s, &token, deadline);  // Unavailable: no bwrap, namespaces refused
//   box->stdin_pipe()->write_all("echo hi\n");
//
// Inside, the file system is the machine's (`/` bound at `/` with every mount below it), read-only,
// but for: a `/tmp` of its own, empty and writable; the layout's binds; its read-only paths; its
// empty files, each replaced by an empty read-only file; its hidden directories, each an empty
// read-only directory; a `/dev` of its own with the standard devices only (null, zero, full, random,
// urandom, tty, its own pts and shm), so that no disk device can be written underneath what is
// read-only; its own `/proc`, with /proc/sys and /proc/sysrq-trigger read-only, and `/sys`
// read-only (a root process without capabilities can still change kernel settings there, a crash
// handler among them). The sandbox has a PID namespace of its own, whose first process is ours
// (sandbox_init/main.cpp): nothing outside the sandbox is in sight. That process proves the walls
// before anything runs (it is alone in its PID namespace, the file system and the first read-only
// path are read-only): a bwrap that made none is unavailable. Nothing inside holds a
// capability, whoever runs kelo, so what is read-only cannot be remounted. The program leads a
// session and a process group of its own without a controlling terminal. Everything inside runs
// under the system-call filter of seccomp.hpp: no unix socket can be opened (socket pairs can),
// so no server of the machine listening on one is in reach; TCP and UDP stay.
//
// An ELF program runs from an unreadable copy in memory (its arguments as given): the kernel then
// marks it not dumpable, so nothing else inside can trace it, read its memory or open its
// descriptors through /proc. Its standard streams are held by it alone: neither bwrap nor the first
// process keeps a copy, so they end when the program and what it started close them.
//
// The sandbox ends with the program (what the program left gets SIGTERM and the spawn's `grace`,
// then the namespace and everything in it is killed), with `kill` (at once) and with this process
// (bwrap is an own-group child, and bwrap takes the namespace with it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.hpp"

namespace kelo::process {

// What differs inside from the machine's file system, which is read-only there. Paths are absolute
// and exist.
struct SandboxBind {
  std::string path;
  bool writable = false;
  friend bool operator==(const SandboxBind&, const SandboxBind&) = default;
};
struct SandboxLayout {
  // Bound over themselves, each a mount point of its own (so it cannot be renamed from inside);
  // one within another is bound after it.
  std::vector<SandboxBind> binds;
  std::vector<std::string> read_only;    // then bound read-only over themselves
  std::vector<std::string> empty_files;  // regular files that read as empty and cannot be written
  std::vector<std::string> hidden;       // directories that read as empty and cannot be written
  friend bool operator==(const SandboxLayout&, const SandboxLayout&) = default;
};

struct SandboxSpawn {
  // Program first (a path; a bare name is looked up in PATH), then its arguments.
  std::vector<std::string> argv;
  std::string cwd;
  std::optional<Env> env;  // as SpawnOptions::env
  SandboxLayout layout;
  std::chrono::milliseconds grace{3000};
};

struct SandboxError {
  enum class Kind {
    // No sandbox can be made here (no bwrap of the system's, namespaces refused, walls that did
    // not hold); `message` says why. A layout bwrap refuses where a sandbox without it can be made
    // is a Spawn error instead.
    Unavailable,
    Spawn,  // the program cannot be started in it; `message` is the OS error text or bwrap's reason
    TimedOut,
    Cancelled,
  };
  Kind kind = Kind::Unavailable;
  std::string message;
};

// The bwrap sandboxes run: the first of the build's candidates (/usr/bin/bwrap, /bin/bwrap unless
// configured otherwise) that exists, when it is a regular file that only root may change (owned by
// root, writable by no one else, in directories that only root may change); else why none is used.
std::expected<std::string, std::string> sandbox_bwrap();

namespace detail {
// The candidates sandbox_bwrap looks at, in order, for the rest of this process (tests only: an
// empty list restores the build's).
void set_bwrap_candidates(std::vector<std::string> paths);
}  // namespace detail

class Sandbox {
 public:
  // Starts the sandbox and waits (until `deadline`, or `cancel`) until the program is being
  // executed inside it: a program the kernel refuses to execute (no format it runs, a `#!` naming
  // no interpreter) is a Spawn error with the errno's text, as outside.
  static std::expected<Sandbox, SandboxError> spawn(const SandboxSpawn& spawn, const CancelToken* cancel,
                                                    Deadline deadline);

  Sandbox(Sandbox&& other) noexcept;
  Sandbox& operator=(Sandbox&& other) noexcept;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // Closes the pipes and ends the sandbox with everything in it.
  ~Sandbox();

  PipeWriter* stdin_pipe() { return in_.is_open() ? &in_ : nullptr; }
  PipeReader* stdout_pipe() { return out_.is_open() ? &out_ : nullptr; }
  PipeReader* stderr_pipe() { return err_.is_open() ? &err_ : nullptr; }

  // The program's pid as this process sees it, until it was seen to end.
  std::optional<pid_t> pid() const;
  // A pidfd of the sandbox's first process, which everything in it ends with (-1: none was had).
  int init_pidfd() const { return init_fd_; }
  // Whether the program has ended (it does not wait).
  bool exited();
  // `sig` to every process of the program's group but the program.
  std::size_t signal_group_members(int sig);
  // `sig` to the program.
  void signal(int sig);
  // Ends everything in the sandbox at once, without waiting.
  void kill();
  // Ends everything in the sandbox at once; returns when all of it is gone.
  void kill_and_wait();
  // SIGKILL to the program: what it left gets SIGTERM and the spawn's grace (waited for up to
  // `wait`), then everything left is killed; returns when all of it is gone.
  void stop(std::chrono::nanoseconds wait);

 private:
  Sandbox() = default;
  void release();

  Child bwrap_;
  PipeWriter in_;
  PipeReader out_;
  PipeReader err_;
  PipeReader diagnostics_;  // bwrap's standard error, kept open so that a late message cannot fail it
  pid_t init_pid_ = -1;
  pid_t program_pid_ = -1;
  int init_fd_ = -1;     // pidfd of the namespace's first process
  int program_fd_ = -1;  // pidfd of the program
  bool ended_ = false;
};

}  // namespace kelo::process
