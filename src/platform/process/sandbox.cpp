#include "platform/process/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/process/group_spawn.hpp"
#include "platform/process/sandbox_init/image.hpp"
#include "platform/process/seccomp.hpp"

namespace kelo::process {

namespace {

// Descriptor numbers in bwrap: the socket to the first process, its image, then the empty files.
constexpr int kSocketFd = 3;
constexpr int kInitFd = 4;
constexpr int kFirstEmptyFd = 5;
// The most bytes of bwrap's standard error read for the reason it gives.
constexpr std::size_t kDiagnosticBytes = 1 << 16;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd, -1));
    return *this;
  }
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() { return std::exchange(fd, -1); }
};

// `name` when it holds a '/', else the first executable file of that name on PATH; nothing when none is.
std::optional<std::string> find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

#ifndef KELO_BWRAP_CANDIDATES
#define KELO_BWRAP_CANDIDATES "/usr/bin/bwrap:/bin/bwrap"
#endif

std::mutex g_bwrap_mu;
std::vector<std::string> g_bwrap_candidates;  // set by tests; empty: the build's

std::vector<std::string> bwrap_candidates() {
  {
    std::lock_guard<std::mutex> g(g_bwrap_mu);
    if (!g_bwrap_candidates.empty()) return g_bwrap_candidates;
  }
  std::vector<std::string> out;
  std::string_view all = KELO_BWRAP_CANDIDATES;
  while (!all.empty()) {
    const auto colon = all.find(':');
    if (colon != 0) out.emplace_back(all.substr(0, colon));
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  return out;
}

// Why someone other than root may change the file or directory `path`; nothing when only root may.
// In a sticky directory of root's only an entry's owner may rename or remove it.
std::optional<std::string> changeable_by_others(const std::string& path, bool directory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + ": " + Error::os(errno).message;
  if (st.st_uid != 0) return path + " is not owned by root";
  const bool sticky = directory && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) return path + " is writable by others than root";
  return std::nullopt;
}

// The first process's image, made once per process; -1 (errno in `error`) when it cannot be made.
int init_image(int& error) {
  static std::mutex mu;
  static int fd = -1;
  static int failed = 0;
  std::lock_guard<std::mutex> g(mu);
  if (fd < 0 && failed == 0) {
    fd = detail::sealed_memory_file("kelo-sandbox-init", detail::kSandboxInitImage, detail::kSandboxInitImageSize,
                                    0111);
    if (fd < 0) failed = errno;
  }
  error = failed;
  return fd;
}

// An unreadable copy in memory of the ELF executable at `path`, made once per file and process;
// -1 for a file that is no ELF executable (a script runs by its path) and for one this user may
// run but not read (the kernel keeps a process of such a file undumpable itself). Error: Spawn for
// the program's own fault, Unavailable where no memory file can be made here.
std::expected<int, SandboxError> program_image(const std::string& path) {
  using Kind = SandboxError::Kind;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0 && errno == EACCES) return -1;
  if (file.fd < 0) return std::unexpected(SandboxError{Kind::Spawn, Error::os(errno).message});
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(SandboxError{Kind::Spawn, Error::os(errno).message});
  if (!S_ISREG(st.st_mode)) return std::unexpected(SandboxError{Kind::Spawn, Error::os(EACCES).message});
  struct Key {
    dev_t dev;
    ino_t ino;
    off_t size;
    long mtime_ns;
    auto operator<=>(const Key&) const = default;
  };
  const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec};
  static std::mutex mu;
  static std::map<Key, int> images;  // never closed: reused by every later sandbox of the process
  std::lock_guard<std::mutex> g(mu);
  if (auto it = images.find(key); it != images.end()) return it->second;
  if (st.st_size < 4) return -1;
  unsigned char magic[4] = {};
  if (::pread(file.fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic)) {
    return std::unexpected(SandboxError{Kind::Spawn, Error::os(EIO).message});
  }
  const bool elf = std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  // Named as the program: the kernel calls the process "memfd:<name>".
  const std::string name = path.substr(path.rfind('/') + 1);
  const int fd =
      elf ? detail::sealed_memory_copy(name.c_str(), file.fd, static_cast<std::size_t>(st.st_size), 0111) : -1;
  if (elf && fd < 0) {
    return std::unexpected(
        SandboxError{Kind::Unavailable, "its program cannot be copied into memory: " + Error::os(errno).message});
  }
  images.emplace(key, fd);
  return fd;
}

long pidfd_open(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }

void pidfd_signal(int pidfd, pid_t pid, int sig) {
  if (pidfd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
  } else if (pid > 0) {
    (void)::kill(pid, sig);
  }
}

// Whether the process behind `pidfd` has ended, waiting up to `timeout_ms` (-1: for ever).
bool pidfd_ended(int pidfd, int timeout_ms) {
  if (pidfd < 0) return true;
  struct pollfd p {pidfd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

std::vector<std::string> bwrap_arguments(const std::string& bwrap, const SandboxSpawn& s) {
  std::vector<std::string> a = {bwrap,        "--die-with-parent", "--new-session", "--unshare-pid", "--as-pid-1",
                                "--cap-drop", "ALL",               "--ro-bind",     "/",             "/",
                                "--tmpfs",    "/tmp"};
  // Outer binds first, so that one within another is bound over it.
  std::vector<SandboxBind> binds = s.layout.binds;
  std::stable_sort(binds.begin(), binds.end(), [](const SandboxBind& x, const SandboxBind& y) {
    return std::count(x.path.begin(), x.path.end(), '/') < std::count(y.path.begin(), y.path.end(), '/');
  });
  for (const auto& b : binds) a.insert(a.end(), {b.writable ? "--bind" : "--ro-bind", b.path, b.path});
  // /sys is read-only with the rest of the machine (`/` is bound with every mount below it, each made
  // read-only); the new /proc is not, so its kernel settings are bound over it read-only.
  a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys"});
  struct stat st {};
  if (::stat("/proc/sysrq-trigger", &st) == 0) {
    a.insert(a.end(), {"--ro-bind", "/proc/sysrq-trigger", "/proc/sysrq-trigger"});
  }
  for (const auto& p : s.layout.read_only) a.insert(a.end(), {"--ro-bind", p, p});
  for (std::size_t i = 0; i < s.layout.empty_files.size(); ++i) {
    a.insert(a.end(), {"--ro-bind-data", std::to_string(kFirstEmptyFd + static_cast<int>(i)), s.layout.empty_files[i]});
  }
  for (const auto& p : s.layout.hidden) a.insert(a.end(), {"--tmpfs", p, "--remount-ro", p});
  a.insert(a.end(), {"--chdir", s.cwd, "--", "/proc/self/fd/" + std::to_string(kInitFd), std::to_string(kSocketFd),
                     std::to_string(s.grace.count()), s.layout.read_only.empty() ? "/" : s.layout.read_only.front()});
  return a;
}

// Sends the program's ends of the pipes (and its image) to the first process.
bool send_descriptors(int sock, const int* fds, int count) {
  char byte = 'f';
  struct iovec iov {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
  std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<std::size_t>(count));
  ssize_t n = 0;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

enum class Heard { Message, Ended, TimedOut, Cancelled };

// The next one-byte message on `sock` and the pid of its sender.
Heard hear(int sock, const CancelToken* cancel, Deadline deadline, char& what, pid_t& sender) {
  for (;;) {
    char byte = 0;
    struct iovec iov {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n == 0) return Heard::Ended;
    if (n > 0) {
      what = byte;
      sender = -1;
      for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          struct ucred cred {};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          sender = cred.pid;
        }
      }
      return Heard::Message;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Heard::Ended;
    struct pollfd p {sock, POLLIN, 0};
    const auto r = task::poll_until(std::span(&p, 1), cancel, deadline);
    if (r.status == task::PollStatus::Cancelled) return Heard::Cancelled;
    if (r.status == task::PollStatus::TimedOut) return Heard::TimedOut;
    if (r.status == task::PollStatus::Error) return Heard::Ended;
  }
}

// What the kernel said of the program's execve, as the first process heard it: nothing when it
// runs, else why it cannot (its errno's text: a file without `#!` or format, a `#!` naming no
// interpreter), or how the wait ended.
std::optional<SandboxError> executed(int sock, const CancelToken* cancel, Deadline deadline) {
  char what = 0;
  pid_t sender = -1;
  Heard h = hear(sock, cancel, deadline, what, sender);
  char code = 0;
  if (h == Heard::Message && what == 'e') h = hear(sock, cancel, deadline, code, sender);
  if (h == Heard::Cancelled) return SandboxError{SandboxError::Kind::Cancelled, "cancelled"};
  if (h == Heard::TimedOut) return SandboxError{SandboxError::Kind::TimedOut, "timed out"};
  if (h == Heard::Message && what == 'x') return std::nullopt;
  if (h == Heard::Message && what == 'e') {
    return SandboxError{SandboxError::Kind::Spawn, Error::os(static_cast<unsigned char>(code)).message};
  }
  return SandboxError{SandboxError::Kind::Spawn, "the sandbox ended before its program ran"};
}

// Why bwrap ended before the program ran: the first line it wrote, else its exit.
std::string bwrap_failure(Child& bwrap, PipeReader& diagnostics, Deadline deadline) {
  auto text = diagnostics.read_to_end(kDiagnosticBytes, {.deadline = deadline});
  std::string_view all = text ? std::string_view(*text) : std::string_view();
  while (!all.empty() && (all.front() == '\n' || all.front() == ' ')) all.remove_prefix(1);
  std::string_view line = all.substr(0, all.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (!line.empty()) return std::string(line);
  auto status = bwrap.wait(nullptr, deadline);
  if (status && status->code) return "bwrap exited with status " + std::to_string(*status->code);
  if (status && status->signal) return "bwrap was ended by signal " + std::to_string(*status->signal);
  return "bwrap ended before the sandbox was made";
}

// bwrap refused `s` for `cause`. Where a sandbox without the layout can be made the layout was the
// trouble (a path that cannot be bound): the program cannot start, and the sandbox stays available.
// Never the other way round, so that no file a command can create turns the walls off.
SandboxError refused(const SandboxSpawn& s, std::string cause, const CancelToken* cancel, Deadline deadline) {
  const SandboxLayout& l = s.layout;
  if (l.binds.empty() && l.read_only.empty() && l.empty_files.empty() && l.hidden.empty()) {
    return {SandboxError::Kind::Unavailable, cause};
  }
  SandboxSpawn bare = s;
  bare.layout = {};
  bare.cwd = "/";  // the directory may be one only the layout brings in (below the private /tmp)
  auto probe = Sandbox::spawn(bare, cancel, deadline);
  if (!probe && probe.error().kind == SandboxError::Kind::Unavailable) return probe.error();
  return {SandboxError::Kind::Spawn, std::move(cause)};
}

// What the first process says instead of 'i' when the walls it finds are none.
constexpr struct {
  char said;
  std::string_view cause;
} kUnproved[] = {
    {'P', "its first process is not alone in a PID namespace"},
    {'W', "the file system inside is writable"},
};

}  // namespace

std::expected<std::string, std::string> sandbox_bwrap() {
  const std::vector<std::string> candidates = bwrap_candidates();
  for (const std::string& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::unexpected(candidate + ": " + Error::os(errno).message);
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(candidate + " is not a regular file");
    char* resolved = ::realpath(candidate.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(candidate + ": " + Error::os(errno).message);
    const std::string real(resolved);
    std::free(resolved);
    // The file, then each directory up to the root: a change of any of them would change what runs.
    std::optional<std::string> why = changeable_by_others(real, false);
    for (std::string dir = real; !why && dir.size() > 1;) {
      dir.resize(std::max<std::size_t>(dir.rfind('/'), 1));
      why = changeable_by_others(dir, true);
    }
    if (why) return std::unexpected(*why + " (only a bwrap that only root may change is used)");
    return real;
  }
  std::string cause = "bwrap was not found at ";
  for (std::size_t i = 0; i < candidates.size(); ++i) cause += (i == 0 ? "" : " or ") + candidates[i];
  if (auto elsewhere = find_in_path("bwrap"); elsewhere && elsewhere->find('/') != std::string::npos) {
    cause += " (" + *elsewhere + " on PATH is not used: only the system's is)";
  }
  return std::unexpected(cause);
}

void detail::set_bwrap_candidates(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> g(g_bwrap_mu);
  g_bwrap_candidates = std::move(paths);
}

std::expected<Sandbox, SandboxError> Sandbox::spawn(const SandboxSpawn& s, const CancelToken* cancel,
                                                    Deadline deadline) {
  using Kind = SandboxError::Kind;
  if (s.argv.empty()) return std::unexpected(SandboxError{Kind::Spawn, "empty command"});
  const auto bwrap = sandbox_bwrap();
  if (!bwrap) return std::unexpected(SandboxError{Kind::Unavailable, bwrap.error()});
  const auto program = find_in_path(s.argv[0]);
  if (!program) return std::unexpected(SandboxError{Kind::Spawn, Error::os(ENOENT).message});
  if (::access(program->c_str(), X_OK) != 0) {
    return std::unexpected(SandboxError{Kind::Spawn, Error::os(errno).message});
  }
  auto image = program_image(*program);
  if (!image) return std::unexpected(image.error());
  int init_error = 0;
  const int init = init_image(init_error);
  if (init < 0) {
    return std::unexpected(
        SandboxError{Kind::Unavailable, "its first process cannot be made: " + Error::os(init_error).message});
  }
  if (s.layout.empty_files.size() + 3 > static_cast<std::size_t>(detail::kMaxPassFds)) {
    return std::unexpected(SandboxError{
        Kind::Spawn, "more than " + std::to_string(detail::kMaxPassFds - 3) + " files to read as empty"});
  }
  auto filter = sandbox_filter_descriptor();
  if (!filter) return std::unexpected(SandboxError{Kind::Unavailable, filter.error()});
  Fd seccomp(*filter);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(SandboxError{Kind::Spawn, Error::os(errno).message});
  }
  Fd ours(pair[0]), theirs(pair[1]);
  const int on = 1;
  (void)::setsockopt(ours.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  int pipes[3][2];
  Fd ends[3][2];
  for (int i = 0; i < 3; ++i) {
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) return std::unexpected(SandboxError{Kind::Spawn, Error::os(errno).message});
    ends[i][0].reset(pipes[i][0]);
    ends[i][1].reset(pipes[i][1]);
  }
  std::vector<Fd> empties;
  SpawnOptions o;
  o.argv = bwrap_arguments(*bwrap, s);
  o.argv.insert(o.argv.end(), s.argv.begin(), s.argv.end());
  o.cwd = s.cwd;
  o.env = s.env;
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Pipe;
  o.own_group = true;
  o.pass_fds = {theirs.fd, init};
  for (std::size_t i = 0; i < s.layout.empty_files.size(); ++i) {
    empties.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (empties.back().fd < 0) return std::unexpected(SandboxError{Kind::Spawn, Error::os(errno).message});
    o.pass_fds.push_back(empties.back().fd);
  }
  // bwrap loads the system-call filter (seccomp.hpp) into what it starts, the first process on.
  o.argv.insert(o.argv.begin() + 1, {"--seccomp", std::to_string(3 + static_cast<int>(o.pass_fds.size()))});
  o.pass_fds.push_back(seccomp.fd);
  auto child = Child::spawn(o);
  // bwrap that cannot be started is no sandbox here, whatever the program.
  if (!child) return std::unexpected(SandboxError{Kind::Unavailable, *bwrap + ": " + child.error().message});
  theirs.reset();
  empties.clear();
  seccomp.reset();

  Sandbox box;
  box.bwrap_ = std::move(*child);
  box.diagnostics_ = std::move(*box.bwrap_.take_stderr());
  box.in_ = PipeWriter(ends[0][1].release());
  box.out_ = PipeReader(ends[1][0].release());
  box.err_ = PipeReader(ends[2][0].release());
  int given[4] = {ends[0][0].fd, ends[1][1].fd, ends[2][1].fd, *image};
  const bool sent = send_descriptors(ours.fd, given, *image >= 0 ? 4 : 3);
  for (int i = 0; i < 3; ++i) ends[i][0].reset(), ends[i][1].reset();
  // The first process says it runs, then the program's side of its fork says it executes.
  for (char want : {'i', 's'}) {
    char what = 0;
    pid_t sender = -1;
    const Heard h = sent ? hear(ours.fd, cancel, deadline, what, sender) : Heard::Ended;
    if (h == Heard::Cancelled) return std::unexpected(SandboxError{Kind::Cancelled, "cancelled"});
    if (h == Heard::TimedOut) return std::unexpected(SandboxError{Kind::TimedOut, "timed out"});
    for (const auto& u : kUnproved) {
      if (h == Heard::Message && want == 'i' && what == u.said) {
        return std::unexpected(SandboxError{Kind::Unavailable, *bwrap + " made no walls: " + std::string(u.cause)});
      }
    }
    if (h == Heard::Ended || what != want) {
      if (want == 's') return std::unexpected(SandboxError{Kind::Spawn, "the sandbox ended before its program ran"});
      return std::unexpected(refused(s, bwrap_failure(box.bwrap_, box.diagnostics_, deadline), cancel, deadline));
    }
    pid_t& pid = want == 'i' ? box.init_pid_ : box.program_pid_;
    int& fd = want == 'i' ? box.init_fd_ : box.program_fd_;
    pid = sender;
    fd = sender > 0 ? static_cast<int>(pidfd_open(sender)) : -1;
    if (fd >= 0) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (auto refused_exec = executed(ours.fd, cancel, deadline)) return std::unexpected(std::move(*refused_exec));
  return box;
}

Sandbox::Sandbox(Sandbox&& o) noexcept
    : bwrap_(std::move(o.bwrap_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      diagnostics_(std::move(o.diagnostics_)),
      init_pid_(std::exchange(o.init_pid_, -1)),
      program_pid_(std::exchange(o.program_pid_, -1)),
      init_fd_(std::exchange(o.init_fd_, -1)),
      program_fd_(std::exchange(o.program_fd_, -1)),
      ended_(std::exchange(o.ended_, true)) {}

Sandbox& Sandbox::operator=(Sandbox&& o) noexcept {
  if (this != &o) {
    release();
    bwrap_ = std::move(o.bwrap_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    diagnostics_ = std::move(o.diagnostics_);
    init_pid_ = std::exchange(o.init_pid_, -1);
    program_pid_ = std::exchange(o.program_pid_, -1);
    init_fd_ = std::exchange(o.init_fd_, -1);
    program_fd_ = std::exchange(o.program_fd_, -1);
    ended_ = std::exchange(o.ended_, true);
  }
  return *this;
}

Sandbox::~Sandbox() { release(); }

void Sandbox::release() {
  in_.close();
  out_.close();
  err_.close();
  if (bwrap_.valid()) kill_and_wait();
  diagnostics_.close();
  for (int* fd : {&init_fd_, &program_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  init_pid_ = program_pid_ = -1;
}

std::optional<pid_t> Sandbox::pid() const {
  if (ended_ || program_pid_ <= 0) return std::nullopt;
  return program_pid_;
}

bool Sandbox::exited() {
  if (ended_) return true;
  if (pidfd_ended(program_fd_, 0)) ended_ = true;
  auto s = bwrap_.try_wait();
  if (!s || s->has_value()) ended_ = true;
  return ended_;
}

std::size_t Sandbox::signal_group_members(int sig) {
  if (exited()) return 0;
  return signal_group(program_pid_, sig, program_pid_);
}

void Sandbox::signal(int sig) {
  if (!exited()) pidfd_signal(program_fd_, program_pid_, sig);
}

void Sandbox::kill() {
  // The namespace ends with its first process, everything in it with it.
  pidfd_signal(init_fd_, init_pid_, SIGKILL);
  (void)bwrap_.kill();
  ended_ = true;
}

void Sandbox::kill_and_wait() {
  kill();
  (void)bwrap_.wait();
  (void)pidfd_ended(init_fd_, -1);
}

void Sandbox::stop(std::chrono::nanoseconds wait) {
  pidfd_signal(program_fd_, program_pid_, SIGKILL);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  (void)pidfd_ended(init_fd_, static_cast<int>(std::min<long long>(ms, 1 << 30)));
  kill_and_wait();
}

}  // namespace kelo::process
