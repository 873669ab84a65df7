/*
 * Starts child processes and talks to them through pipes. A plain spawn goes through posix_spawn;
 * an `own_group` spawn is handed to the group spawner of group_spawn.hpp, whose child leads a
 * session of its own. The parent's ends of the pipes become non-blocking PipeReader and PipeWriter
 * objects, which wait in task::poll_until so that every read or write honours a cancel token and a
 * deadline. A Child owns the pid, an optional pidfd and the three streams, and kills and reaps its
 * process when it is destroyed or overwritten. `run` drives stdin, stdout and stderr in one poll
 * loop and then waits for the exit status.
 */
#include "platform/process/process.hpp"

#include "platform/process/group_spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

extern char** environ;

namespace kelo::process {

namespace {

// Size of each read from a pipe and of the stack buffers. fill also uses it as the amount of
// consumed bytes at which it compacts the buffer.
constexpr std::size_t kChunk = 8192;
// Buffer capacity a reader keeps when it is empty.
constexpr std::size_t kKeepCapacity = 1 << 20;

// Sets the descriptor to -1 after closing it, so a later close or destructor call does nothing.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Reads and writes must return EAGAIN and then wait in poll_until, which honours the token and
// deadline; a blocking call would ignore both. When the flags cannot be read, the descriptor is
// left as it is.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write to a pipe whose reader has gone must come back as EPIPE, not end this process.
void ignore_sigpipe_once() {
  // SIGPIPE is changed only while it has its default disposition, so a handler the host program
  // installed stays in place. The check and change run once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// Only Cancelled and TimedOut have kinds of their own; any other status that is not Ready carries
// an errno in `r.error`.
Error from_poll(const task::PollResult& r) {
  switch (r.status) {
    case task::PollStatus::Cancelled:
      return Error::of(ErrorKind::Cancelled);
    case task::PollStatus::TimedOut:
      return Error::of(ErrorKind::TimedOut);
    default:
      return Error::os(r.error);
  }
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// For a terminated status exactly one of code and signal is set; any other status leaves both
// empty.
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Returns -1 when the call is absent or fails, and Child::wait then falls back to 5 ms polling.
// Close-on-exec is set explicitly so the pidfd stays out of later children.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

}  // namespace

// Starts the first spawner thread, and with it the watchdog, ahead of the first own-group spawn.
void prepare_children() { detail::prepare_spawns(); }

// ---------------------------------------------------------------- Error

Error Error::os(int code) { return Error{ErrorKind::Os, code, task::os_error_text(code)}; }

// Each kind has a fixed text and code 0; Error::os carries the errno and its text instead.
Error Error::of(ErrorKind kind) {
  const char* text = "";
  switch (kind) {
    case ErrorKind::Os:
      text = "os error";
      break;
    case ErrorKind::InvalidInput:
      text = "invalid input";
      break;
    case ErrorKind::TimedOut:
      text = "timed out";
      break;
    case ErrorKind::Cancelled:
      text = "cancelled";
      break;
    case ErrorKind::LineTooLong:
      text = "line too long";
      break;
    case ErrorKind::Closed:
      text = "pipe closed";
      break;
  }
  return Error{kind, 0, text};
}

Error Error::invalid(std::string message) { return Error{ErrorKind::InvalidInput, 0, std::move(message)}; }

// ---------------------------------------------------------------- PipeReader

PipeReader::PipeReader(int fd) : fd_(fd) {
  // Takes ownership of `fd`; a negative one makes a reader that reports Closed.
  if (fd_ >= 0) set_nonblocking(fd_);
}

// The source is left with descriptor -1, so its destructor closes nothing. The end-of-stream and
// skipping state travel with the buffer, because they describe its contents.
PipeReader::PipeReader(PipeReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      pos_(std::exchange(o.pos_, 0)),
      eof_(std::exchange(o.eof_, false)),
      skipping_(std::exchange(o.skipping_, false)) {}

// The descriptor held so far is closed before the other one is taken over.
PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    pos_ = std::exchange(o.pos_, 0);
    eof_ = std::exchange(o.eof_, false);
    skipping_ = std::exchange(o.skipping_, false);
  }
  return *this;
}

PipeReader::~PipeReader() { close(); }

// eof_ and skipping_ are kept, but fill reports Closed before it looks at either.
void PipeReader::close() {
  close_fd(fd_);
  buf_.clear();
  pos_ = 0;
}

// Appends at most one chunk to buf_ and returns its size. It returns 0 at end of stream, and on
// every later call. While the pipe is empty it waits in poll_until and reads again.
std::expected<std::size_t, Error> PipeReader::fill(const ReadLimits& limits) {
  if (fd_ < 0) return std::unexpected(Error::of(ErrorKind::Closed));
  if (eof_) return 0;
  // Drop consumed bytes before growing.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= kChunk)) {
    // Compaction happens only when everything is consumed or at least a chunk is, so short reads
    // do not shift the buffer each time. With 300 bytes held and pos_ at 100, nothing moves; with
    // pos_ at 300 or at 9000, the consumed prefix goes.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // After an over-long line was dropped, give its memory back instead of keeping the capacity.
  if (buf_.empty() && buf_.capacity() > kKeepCapacity) std::string().swap(buf_);
  // Reading into a stack buffer before appending lets the code below choose the new capacity
  // itself.
  char tmp[kChunk];
  for (;;) {
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n > 0) {
      std::size_t need = buf_.size() + static_cast<std::size_t>(n);
      // Example: max_line 1000, pos_ 0, capacity 16384, need 16400. The bound is 0 + 1000 + 8192 =
      // 9192, so min(32768, 9192) is 9192 and max(16400, 9192) reserves 16400, not 32768.
      if (need > buf_.capacity()) {
        // Grow geometrically, but never beyond what the longest line kept needs: the bytes of a
        // line that passes the bound are dropped right after this read.
        std::size_t bound = pos_ + limits.max_line + kChunk;
        buf_.reserve(std::max(need, std::min(2 * buf_.capacity(), bound)));
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    // EAGAIN means the pipe is empty for now: wait for it below, then read again.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Error::os(errno));
    struct pollfd p {
      fd_, POLLIN, 0
    };
    auto r = task::poll_until(std::span(&p, 1), limits.token, limits.deadline);
    // Bytes already buffered stay for a later call after a cancellation, timeout or poll error.
    if (r.status != task::PollStatus::Ready) return std::unexpected(from_poll(r));
  }
}

// Returns true with a line, including its line feed, or with the unterminated rest at end of
// stream. It returns false at end of stream with nothing left, and LineTooLong for a line longer
// than max_line. `scanned` marks how far the buffer has been searched, so each fill only searches
// new bytes.
std::expected<bool, Error> PipeReader::read_line(std::string& line, const ReadLimits& limits) {
  line.clear();
  std::size_t scanned = pos_;
  for (;;) {
    // skipping_ is set after an over-long line whose line feed was not yet buffered. It consumes
    // bytes, across fills, up to and including that line feed.
    if (skipping_) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        pos_ = nl + 1;
        skipping_ = false;
      } else {
        pos_ = buf_.size();
      }
      scanned = pos_;
    }
    if (!skipping_) {
      auto nl = buf_.find('\n', scanned);
      std::size_t avail = buf_.size() - pos_;
      // len counts the line feed. With max_line 4 and "abcd\n" buffered at pos_ 0, nl is 4 and len
      // is 5, so the line is too long.
      std::size_t len = nl == std::string::npos ? avail : nl - pos_ + 1;
      if (len > limits.max_line) {
        // Keep nothing of it; the remainder up to its line feed is skipped.
        if (nl != std::string::npos) {
          pos_ = nl + 1;
        } else {
          pos_ = buf_.size();
          // At end of stream there is nothing more of the line to skip.
          skipping_ = !eof_;
        }
        return std::unexpected(Error::of(ErrorKind::LineTooLong));
      }
      if (nl != std::string::npos) {
        line.assign(buf_, pos_, len);
        pos_ = nl + 1;
        return true;
      }
      if (eof_) {
        // With nothing left, end of stream is false, and stays false on each later call.
        if (avail == 0) return false;
        line.assign(buf_, pos_, avail);
        pos_ = buf_.size();
        return true;
      }
      // The whole buffer has been searched without a line feed; the next search starts at the
      // bytes the fill brings.
      scanned = buf_.size();
    } else if (eof_) {
      skipping_ = false;
      continue;
    }
    // pos_ is remembered to move `scanned` when fill erases the consumed prefix. Example: pos_
    // 9000 and scanned 9300 become 0 and 300.
    std::size_t before = pos_;
    auto n = fill(limits);
    if (!n) return std::unexpected(n.error());
    // fill may have compacted the buffer.
    if (pos_ != before) scanned = scanned - before + pos_;
  }
}

// Bytes left in the buffer by read_line are served first; fill runs only when none are left. A
// result of 0 means end of stream or an empty `out`.
std::expected<std::size_t, Error> PipeReader::read_some(std::span<char> out, const ReadLimits& limits) {
  if (out.empty()) return 0;
  if (pos_ == buf_.size()) {
    auto n = fill(limits);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return 0;
  }
  std::size_t take = std::min(out.size(), buf_.size() - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

// Reads to end of stream and keeps at most max_bytes. Further bytes are still read and discarded,
// and `*truncated` tells whether any were. out never grows past max_bytes, so `room` cannot wrap.
std::expected<std::string, Error> PipeReader::read_to_end(std::size_t max_bytes, const ReadLimits& limits,
                                                          bool* truncated) {
  std::string out;
  bool dropped = false;
  char tmp[kChunk];
  for (;;) {
    auto n = read_some(std::span(tmp, sizeof tmp), limits);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    std::size_t room = max_bytes - out.size();
    if (*n > room) dropped = true;
    out.append(tmp, std::min(*n, room));
  }
  if (truncated != nullptr) *truncated = dropped;
  return out;
}

// Reads and discards until end of stream. Any error, cancellation or timeout included, ends it
// silently.
void PipeReader::drain(const ReadLimits& limits) {
  char tmp[kChunk];
  for (;;) {
    auto n = read_some(std::span(tmp, sizeof tmp), limits);
    if (!n || *n == 0) return;
  }
}

// ---------------------------------------------------------------- PipeWriter

PipeWriter::PipeWriter(int fd) : fd_(fd) {
  // Takes ownership of `fd`, as the reader does.
  if (fd_ >= 0) set_nonblocking(fd_);
}

PipeWriter::PipeWriter(PipeWriter&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PipeWriter::~PipeWriter() { close(); }

void PipeWriter::close() { close_fd(fd_); }

// Partial writes advance the view; EAGAIN waits for POLLOUT. With SIGPIPE ignored, a reader that
// is gone gives EPIPE as an Os error. On cancellation or timeout a prefix of `data` may already be
// written.
std::expected<void, Error> PipeWriter::write_all(std::string_view data, const ReadLimits& limits) {
  if (fd_ < 0) return std::unexpected(Error::of(ErrorKind::Closed));
  ignore_sigpipe_once();
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(Error{ErrorKind::Os, 0, "failed to write whole buffer"});
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Error::os(errno));
    struct pollfd p {
      fd_, POLLOUT, 0
    };
    auto r = task::poll_until(std::span(&p, 1), limits.token, limits.deadline);
    if (r.status != task::PollStatus::Ready) return std::unexpected(from_poll(r));
  }
  return {};
}

// Nothing is buffered in user space, so this only reports whether the writer is closed.
std::expected<void, Error> PipeWriter::flush() {
  if (fd_ < 0) return std::unexpected(Error::of(ErrorKind::Closed));
  return {};
}

// ---------------------------------------------------------------- Child

namespace {

// Owns both ends until adopt takes the parent's end. The child's end is closed when the Pipe
// leaves the spawn's scope; otherwise this process would still hold a write end, and its reader
// would never see end of stream.
struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
};

std::expected<void, Error> make_pipe(Pipe& p) {
  int fds[2];
  // Both ends are close-on-exec, so no other child inherits them; the dup2 onto 0, 1 or 2 in the
  // child clears the flag there only.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::os(errno));
  p.r = fds[0];
  p.w = fds[1];
  return {};
}

// Initialises the posix_spawn objects and destroys them on every return path.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// Builds Children for the two ways of starting one.
struct ChildAccess {
  static Child adopt(pid_t pid, bool group, const SpawnOptions& o, Pipe& in, Pipe& out, Pipe& err);
  static std::expected<Child, Error> spawn_own_group(const SpawnOptions& o, std::vector<std::string>& env_strings,
                                                     Pipe& in, Pipe& out, Pipe& err);
};

// Every input is checked before any resource is made: an empty argv, NUL bytes (which a C string
// cannot carry) and environment names that are empty or contain '='.
std::expected<Child, Error> Child::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return std::unexpected(Error::invalid("empty command"));
  for (const auto& a : o.argv) {
    if (has_nul(a)) return std::unexpected(Error::invalid("nul byte found in provided data"));
  }
  if (o.cwd && has_nul(*o.cwd)) return std::unexpected(Error::invalid("nul byte found in provided data"));

  std::vector<std::string> env_strings;
  if (o.env) {
    for (const auto& [k, v] : *o.env) {
      if (has_nul(k) || has_nul(v)) return std::unexpected(Error::invalid("nul byte found in provided data"));
      if (k.empty() || k.find('=') != std::string::npos) {
        return std::unexpected(Error::invalid("invalid environment variable name"));
      }
    }
    // A later duplicate wins. Linear: a shell gets this process's whole environment this way.
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(o.env->size());
    for (std::size_t i = 0; i < o.env->size(); ++i) last[(*o.env)[i].first] = i;
    env_strings.reserve(last.size());
    // Example: env {A=1, B=2, A=3}. last holds A→2 and B→1, so B=2 is emitted at i 1 and A=3 at i
    // 2, and each name appears once at the place of its last occurrence.
    for (std::size_t i = 0; i < o.env->size(); ++i) {
      const auto& [key, value] = (*o.env)[i];
      if (last[key] == i) env_strings.push_back(key + "=" + value);
    }
  }

  // Done before any pipe exists, so a write to a child that has exited returns EPIPE instead of
  // ending this process.
  ignore_sigpipe_once();

  Pipe in, out, err;
  if (o.stdin_mode == Stdio::Pipe) {
    if (auto r = make_pipe(in); !r) return std::unexpected(r.error());
  }
  if (o.stdout_mode == Stdio::Pipe) {
    if (auto r = make_pipe(out); !r) return std::unexpected(r.error());
  }
  if (o.stderr_mode == Stdio::Pipe) {
    if (auto r = make_pipe(err); !r) return std::unexpected(r.error());
  }

  // The pipes made above are closed by their destructors on this return.
  if (o.pass_fds.size() > static_cast<std::size_t>(detail::kMaxPassFds)) {
    return std::unexpected(Error::invalid("too many descriptors to pass"));
  }
  // The group spawner lifts and places the descriptors inside its child, so the lifting below is
  // for posix_spawn only.
  if (o.own_group) return ChildAccess::spawn_own_group(o, env_strings, in, out, err);

  // The passed descriptors are lifted above their targets first, so that no dup2 of the child
  // overwrites one still to be placed.
  const int first_free = 3 + static_cast<int>(o.pass_fds.size());
  std::vector<int> lifted;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } close_lifted{lifted};
  for (int fd : o.pass_fds) {
    // Example: pass_fds {4, 3}. first_free is 5, so the copies are 5 and 6, then 5→3 and 6→4.
    // Without lifting, dup2(4, 3) would overwrite 3 before it was copied to 4.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) return std::unexpected(Error::os(errno));
    lifted.push_back(copy);
  }

  SpawnActions sa;
  // Stdio::Inherit adds no action, so the child keeps this process's stream.
  auto setup = [&](Stdio mode, int child_end, int target, int null_flags) {
    if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&sa.fa, child_end, target);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&sa.fa, target, "/dev/null", null_flags, 0);
    }
  };
  setup(o.stdin_mode, in.r, 0, O_RDONLY);
  setup(o.stdout_mode, out.w, 1, O_WRONLY);
  setup(o.stderr_mode, err.w, 2, O_WRONLY);
  for (std::size_t i = 0; i < lifted.size(); ++i) {
    posix_spawn_file_actions_adddup2(&sa.fa, lifted[i], 3 + static_cast<int>(i));
  }
  // Whatever else is open here (a library's socket without close-on-exec) stays here.
  posix_spawn_file_actions_addclosefrom_np(&sa.fa, first_free);
  // File actions run in order, so the directory changes after the descriptors are in place.
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&sa.fa, o.cwd->c_str());

  // Ignored signals (SIGPIPE under Python) and blocked ones survive exec: reset both.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  // Every signal that can be caught is set back to its default in the child; SIGKILL and SIGSTOP
  // cannot be changed.
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(o.argv.size() + 1);
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Without o.env the child gets this process's current environment.
  char** env_ptr = environ;
  if (o.env) {
    envp.reserve(env_strings.size() + 1);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }

  pid_t pid = -1;
  // A name without '/' is looked up in PATH; "./x" and "/bin/x" are used as given.
  bool search = o.argv[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, argv[0], &sa.fa, &sa.attr, argv.data(), env_ptr)
                  : ::posix_spawn(&pid, argv[0], &sa.fa, &sa.attr, argv.data(), env_ptr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return std::unexpected(Error::os(rc));

  // The lifted copies are closed by close_lifted, and the child's pipe ends by the Pipe
  // destructors, once this returns.
  return ChildAccess::adopt(pid, false, o, in, out, err);
}

// Moves the parent's end of each piped stream into the Child and leaves -1 in the Pipe, so its
// destructor does not close it. `group` picks the own-group paths in try_wait, signal and
// kill_and_reap. pidfd_ may be -1.
Child ChildAccess::adopt(pid_t pid, bool group, const SpawnOptions& o, Pipe& in, Pipe& out, Pipe& err) {
  Child c;
  c.pid_ = pid;
  c.group_ = group;
  c.pidfd_ = pidfd_open(pid);
  if (o.stdin_mode == Stdio::Pipe) c.in_ = PipeWriter(std::exchange(in.w, -1));
  if (o.stdout_mode == Stdio::Pipe) c.out_ = PipeReader(std::exchange(out.r, -1));
  if (o.stderr_mode == Stdio::Pipe) c.err_ = PipeReader(std::exchange(err.r, -1));
  return c;
}

// gs only points into `o`, `argv`, `envp` and `env_strings`. spawn_group_leader returns only after
// its CLONE_VFORK child has exec'd or failed, so these outlive every use.
std::expected<Child, Error> ChildAccess::spawn_own_group(const SpawnOptions& o, std::vector<std::string>& env_strings,
                                                   Pipe& in, Pipe& out, Pipe& err) {
  detail::GroupSpawn gs;
  // As posix_spawnp: a bare name is looked up in this process's PATH.
  if (o.argv[0].find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    // With PATH unset, "/bin:/usr/bin" is searched.
    std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    for (;;) {
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // An empty entry stands for the current directory, so the bare name is tried as it is. PATH
      // "/a::/b" gives "/a/ls", "ls" and "/b/ls".
      gs.paths.push_back(dir.empty() ? o.argv[0] : std::string(dir) + "/" + o.argv[0]);
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  } else {
    gs.paths.push_back(o.argv[0]);
  }
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  gs.argv = argv.data();
  gs.envp = o.env ? envp.data() : environ;
  gs.cwd = o.cwd ? o.cwd->c_str() : nullptr;
  auto place = [](Stdio mode, int child_end) {
    // Maps each mode to group_spawn's codes: the child's pipe end, kDevNull or kInherit.
    return mode == Stdio::Pipe ? child_end : mode == Stdio::Null ? detail::kDevNull : detail::kInherit;
  };
  gs.stdio[0] = place(o.stdin_mode, in.r);
  gs.stdio[1] = place(o.stdout_mode, out.w);
  gs.stdio[2] = place(o.stderr_mode, err.w);
  gs.pass = o.pass_fds.data();
  gs.pass_count = static_cast<int>(o.pass_fds.size());
  auto pid = detail::spawn_group_leader(gs);
  // The error is the errno of the step that failed, in the spawner or in the child before exec.
  if (!pid) return std::unexpected(Error::os(pid.error()));
  return adopt(*pid, true, o, in, out, err);
}

// The source is left with pid -1, so destroying it kills nothing.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(std::exchange(o.group_, false)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

// The child held so far is killed and reaped before the other is taken over.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    group_ = std::exchange(o.group_, false);
    pidfd_ = std::exchange(o.pidfd_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

// An own-group child is killed as a whole group even after its exit was seen, because
// try_wait_group leaves the leader unreaped. It is reaped here, and only then removed from the
// watchdog. A plain child is killed only while its status is unknown, because once reaped its pid
// may name another process.
void Child::kill_and_reap() {
  in_.close();
  out_.close();
  err_.close();
  if (pid_ > 0 && group_ && !released_) {
    // The unreaped leader keeps the group's id ours: whatever still runs in the group dies with it.
    ::kill(-pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    detail::forget_group(pid_);
  } else if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(pidfd_);
  pid_ = -1;
  group_ = false;
  released_ = false;
  status_.reset();
}

// Moves the stream out and leaves the Child's member moved-from, with descriptor -1.
std::optional<PipeWriter> Child::take_stdin() {
  if (!in_.is_open()) return std::nullopt;
  return std::move(in_);
}
std::optional<PipeReader> Child::take_stdout() {
  if (!out_.is_open()) return std::nullopt;
  return std::move(out_);
}
std::optional<PipeReader> Child::take_stderr() {
  if (!err_.is_open()) return std::nullopt;
  return std::move(err_);
}

// A known status is cached and returned again. pidfd_ is closed once the status is known, so wait
// stops polling it.
std::expected<std::optional<ExitStatus>, Error> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(Error::invalid("no child process"));
  if (group_) return try_wait_group();
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(st);
      close_fd(pidfd_);
      return status_;
    }
    // Under WNOHANG, 0 means the child is still running.
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      // Reaped elsewhere (SIGCHLD ignored): the status is unknown, the process is gone.
      status_ = ExitStatus{};
      close_fd(pidfd_);
      return status_;
    }
    return std::unexpected(Error::os(errno));
  }
}

// The exit of an own-group leader is observed without reaping it (WNOWAIT): as long as it stays a
// zombie its pid, which is the group's id, cannot be given to another process.
std::expected<std::optional<ExitStatus>, Error> Child::try_wait_group() {
  for (;;) {
    siginfo_t info{};
    // With WNOHANG, success with si_pid 0 means the leader has not exited yet.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::optional<ExitStatus>{};
      ExitStatus s;
      // For CLD_KILLED or CLD_DUMPED, si_status holds the signal instead of an exit code.
      if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
      } else {
        s.signal = info.si_status;
      }
      status_ = s;
      close_fd(pidfd_);
      return status_;
    }
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      // Reaped elsewhere: the group's id is no longer ours to signal.
      status_ = ExitStatus{};
      // released_ stops signal and kill_and_reap from sending to -pid_, which may now name another
      // group.
      released_ = true;
      close_fd(pidfd_);
      return status_;
    }
    return std::unexpected(Error::os(errno));
  }
}

// Waits on the pidfd, which becomes readable when the process exits, then reads the status through
// try_wait. At the deadline of the pidfd-less path, one last try_wait catches an exit from the
// final slice.
std::expected<ExitStatus, Error> Child::wait(const CancelToken* token, Deadline deadline) {
  for (;;) {
    auto s = try_wait();
    if (!s) return std::unexpected(s.error());
    if (*s) return **s;
    if (pidfd_ >= 0) {
      struct pollfd p {
        pidfd_, POLLIN, 0
      };
      auto r = task::poll_until(std::span(&p, 1), token, deadline);
      if (r.status != task::PollStatus::Ready) return std::unexpected(from_poll(r));
    } else {
      // No pidfd on this kernel: poll the status in short slices.
      auto slice = std::min<Deadline>(deadline, task::deadline_after(std::chrono::milliseconds(5)));
      auto r = task::poll_until(std::span<struct pollfd>(), token, slice);
      if (r.status == task::PollStatus::Cancelled) return std::unexpected(Error::of(ErrorKind::Cancelled));
      if (deadline != kNoDeadline && Clock::now() >= deadline) {
        auto last = try_wait();
        if (last && *last) return **last;
        return std::unexpected(Error::of(ErrorKind::TimedOut));
      }
    }
  }
}

// A group is signalled as a whole even after the leader exited, since members may still run and
// the unreaped leader keeps the id. A plain child is left alone once its status is known. ESRCH
// counts as success.
std::expected<void, Error> Child::signal(int sig) {
  if (pid_ <= 0) return {};
  if (group_ && !released_) {
    if (::kill(-pid_, sig) != 0 && errno != ESRCH) return std::unexpected(Error::os(errno));
    return {};
  }
  if (status_) return {};
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return std::unexpected(Error::os(errno));
  return {};
}

std::expected<void, Error> Child::kill() { return signal(SIGKILL); }

// Signals every member of the child's group except the leader; returns how many signals were sent.
std::size_t Child::signal_group_members(int sig) {
  if (pid_ <= 0 || !group_ || released_) return 0;
  return signal_group(pid_, sig, pid_);
}

// Scans /proc for processes whose group is `pgid` and skips zombies and `except`. Searching from
// the last ')' keeps a name with spaces or ')' from shifting the fields: in "7 (a) b) S 1 7", the
// scan reads S, 1 and 7.
std::size_t signal_group(pid_t pgid, int sig, pid_t except) {
  std::size_t sent = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == except) continue;
    // The group is the fifth field of /proc/<pid>/stat, after the parenthesised name.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp != pgid || state == 'Z') continue;
    if (::kill(static_cast<pid_t>(pid), sig) == 0) ++sent;
  }
  ::closedir(proc);
  return sent;
}

// Sends SIGTERM and waits up to `grace`, then sends SIGKILL and waits with no deadline. A failed
// final wait gives an empty ExitStatus.
ExitStatus Child::terminate(Clock::duration grace) {
  if (pid_ <= 0) return {};
  if (status_) return *status_;
  (void)signal(SIGTERM);
  auto s = wait_for(grace);
  if (s) return *s;
  (void)signal(SIGKILL);
  auto f = wait();
  return f ? *f : ExitStatus{};
}

// ---------------------------------------------------------------- run

std::expected<Output, Error> run(SpawnOptions options, std::optional<std::string_view> input, std::size_t max_output,
                                 const CancelToken* token, Deadline deadline) {
  // The caller's stream modes are replaced: stdin is a pipe only when there is input.
  options.stdin_mode = input ? Stdio::Pipe : Stdio::Null;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(child.error());

  Output out;
  std::string_view pending = input.value_or(std::string_view());
  int in_fd = child->stdin_pipe() ? child->stdin_pipe()->fd() : -1;
  // With empty input, stdin is closed at once so the child sees end of input.
  if (in_fd >= 0 && pending.empty()) {
    child->close_stdin();
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  char tmp[kChunk];
  // Reads until EAGAIN or end of stream. Bytes past max_output are read and dropped, so the child
  // never blocks on a full pipe.
  auto take = [&](int fd, std::string& dst, bool& truncated, bool& open) -> std::expected<void, Error> {
    for (;;) {
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n > 0) {
        std::size_t room = max_output - dst.size();
        if (static_cast<std::size_t>(n) > room) truncated = true;
        dst.append(tmp, std::min(static_cast<std::size_t>(n), room));
        continue;
      }
      if (n == 0) {
        open = false;
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return std::unexpected(Error::os(errno));
    }
  };

  // All three streams share one poll, so a child that fills stdout before reading all its input
  // still makes progress.
  while (out_open || err_open || in_fd >= 0) {
    struct pollfd fds[3];
    int idx_in = -1, idx_out = -1, idx_err = -1;
    std::size_t n = 0;
    if (in_fd >= 0) {
      idx_in = static_cast<int>(n);
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (out_open) {
      idx_out = static_cast<int>(n);
      fds[n++] = {child->stdout_pipe()->fd(), POLLIN, 0};
    }
    if (err_open) {
      idx_err = static_cast<int>(n);
      fds[n++] = {child->stderr_pipe()->fd(), POLLIN, 0};
    }
    auto r = task::poll_until(std::span(fds, n), token, deadline);
    if (r.status != task::PollStatus::Ready) return std::unexpected(from_poll(r));  // ~Child kills and reaps
    // Any revents, POLLERR included, leads to the write that reports the condition.
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      // At most 65536 bytes are written per round.
      ssize_t w = ::write(in_fd, pending.data(), std::min<std::size_t>(pending.size(), 65536));
      if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        // Any other write error, such as EPIPE once the child closed its stdin, drops the rest of
        // the input.
        pending = {};  // the child stopped reading: its output still counts
      }
      if (pending.empty()) {
        child->close_stdin();
        in_fd = -1;
      }
    }
    if (idx_out >= 0 && fds[idx_out].revents != 0) {
      if (auto t = take(fds[idx_out].fd, out.stdout_text, out.stdout_truncated, out_open); !t) {
        return std::unexpected(t.error());
      }
    }
    if (idx_err >= 0 && fds[idx_err].revents != 0) {
      if (auto t = take(fds[idx_err].fd, out.stderr_text, out.stderr_truncated, err_open); !t) {
        return std::unexpected(t.error());
      }
    }
  }
  // Both outputs have ended, but the child may still run, so the same token and deadline bound the
  // wait.
  auto st = child->wait(token, deadline);
  if (!st) return std::unexpected(st.error());
  out.status = *st;
  return out;
}

}  // namespace kelo::process
