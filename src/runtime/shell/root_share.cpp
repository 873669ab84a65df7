#include "runtime/shell/root_share.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/process/process.hpp"
#include "runtime/shell/shell_session.hpp"

namespace kelo::runtime {
namespace {

// The names of the governance kelo makes a mount point for where they are absent (project.yml is
// what makes a directory a project: without it nothing is made).
struct MountPointName {
  const char* name;
  bool directory;
  mode_t mode;
};
constexpr MountPointName kMountPoints[] = {
    {"agents", true, 0755}, {"pipelines", true, 0755}, {"tools", true, 0755},
    {".venv", true, 0755},  {".kelo", true, 0700},     {".env", false, 0600},
};

struct Share {
  int fd = -1;     // the root's directory, locked shared; -1 where it cannot be locked
  int pidfd = -1;  // the sandbox that relies on it
};

std::mutex g_mutex;
std::uint64_t g_next = 1;
// Never destroyed: a process may exit with shares taken.
std::map<std::uint64_t, Share>& shares() {
  static auto* all = new std::map<std::uint64_t, Share>();
  return *all;
}

// Whether `t` is kMountPointTime as a file system keeps it (to the nanosecond, or coarser).
bool kelos_time(const timespec& t) {
  if (t.tv_sec != kMountPointTime.tv_sec) return false;
  for (long grain : {1L, 1000L, 1000000L, 10000000L, 1000000000L}) {
    if (t.tv_nsec == kMountPointTime.tv_nsec / grain * grain) return true;
  }
  return false;
}

void remove_mount_points(int root) {
  for (const MountPointName& m : kMountPoints) {
    struct stat st{};
    if (::fstatat(root, m.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != ::geteuid() || !kelos_time(st.st_mtim)) continue;
    if (m.directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode) || st.st_size != 0) continue;
    // A directory something was put in stays.
    (void)::unlinkat(root, m.name, m.directory ? AT_REMOVEDIR : 0);
  }
}

void let_go(Share s) {
  if (s.pidfd >= 0) ::close(s.pidfd);
  if (s.fd < 0) return;
  // Only where no other share holds the lock does it turn exclusive: then no sandbox holds a
  // mount point, and none can be made until the removal is done.
  if (::flock(s.fd, LOCK_EX | LOCK_NB) == 0) remove_mount_points(s.fd);
  ::close(s.fd);
}

std::optional<Share> take_out(std::uint64_t id) {
  if (id == 0) return std::nullopt;
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = shares().find(id);
  if (it == shares().end()) return std::nullopt;
  Share s = it->second;
  shares().erase(it);
  return s;
}

}  // namespace

std::expected<RootShare, std::string> RootShare::take(const std::string& root, std::chrono::milliseconds wait) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("the project's root cannot be opened: " + process::Error::os(errno).message);
  Share share{fd, -1};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      // A file system without locks: no share can be known, so none makes a mount point there.
      ::close(fd);
      share.fd = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::unexpected(
          fmt::format("the project's root stayed locked by another process for {}",
                      format_duration_compact(std::chrono::duration_cast<std::chrono::nanoseconds>(wait))));
    }
    // A removal holds it for a few system calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    id = g_next++;
    shares().emplace(id, share);
  }
  return RootShare(id);
}

RootShare::RootShare(RootShare&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

RootShare& RootShare::operator=(RootShare&& other) noexcept {
  if (this != &other) {
    if (auto s = take_out(id_)) let_go(*s);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

RootShare::~RootShare() {
  if (auto s = take_out(id_)) let_go(*s);
}

void RootShare::make_mount_points() {
  int root = -1;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = shares().find(id_);
    if (it == shares().end()) return;
    root = it->second.fd;
  }
  struct stat st{};
  if (root < 0 || ::fstatat(root, "project.yml", &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const timespec times[2] = {kMountPointTime, kMountPointTime};
  for (const MountPointName& m : kMountPoints) {
    if (::fstatat(root, m.name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    int made = -1;
    if (m.directory) {
      if (::mkdirat(root, m.name, m.mode) != 0) continue;
      made = ::openat(root, m.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      made = ::openat(root, m.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m.mode);
    }
    if (made < 0) continue;
    // Stamped through what was made, so that nothing put in its place meanwhile is taken for it.
    (void)::futimens(made, times);
    ::close(made);
  }
}

void RootShare::attach(int pidfd) {
  if (pidfd < 0) return;
  const int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = shares().find(id_);
  if (it == shares().end() || own < 0) {
    if (own >= 0) ::close(own);
    return;
  }
  if (it->second.pidfd >= 0) ::close(it->second.pidfd);
  it->second.pidfd = own;
}

void end_root_shares() {
  std::map<std::uint64_t, Share> all;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    all.swap(shares());
  }
  for (const auto& [id, s] : all) {
    if (s.pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, s.pidfd, SIGKILL, nullptr, 0);
  }
  // A sandbox ends with its first process; its mount points are let go only once it has (one
  // that outlasts the wait keeps them, for the next last share to remove).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& [id, s] : all) {
    bool ended = s.pidfd < 0;
    struct pollfd p{s.pidfd, POLLIN, 0};
    while (!ended) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n > 0) ended = true;
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    if (ended) let_go(s);
  }
}

}  // namespace kelo::runtime
