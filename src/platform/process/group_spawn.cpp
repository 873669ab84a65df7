#include "platform/process/group_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/process/watchdog/image.hpp"
#include "platform/process/watchdog/watch_loop.hpp"

namespace kelo::process::detail {

namespace {

// ---------------------------------------------------------------- watchdog
//
// One process per kelo process, started on the first own-group spawn. It reads 4-byte records
// from a pipe whose only writer is this process: +pgid when a group starts, -pgid when it is gone.
// When the pipe ends (this process exited, however it died) it sends SIGKILL to every group still
// registered and exits. It holds no descriptor but its pipe, blocks every signal and lives in a
// session of its own, so neither a terminal's signals nor anything this process does to its
// children reaches it; it is nobody's child here (started through a middle process that exits).
//
// It is a program of its own (watchdog/main.cpp), carried in this library and executed from a
// sealed memory file with an empty environment, started the way children are (CLONE_VM |
// CLONE_VFORK): nothing of this process is copied into it. A watchdog forked from this process
// would share every page of it copy-on-write for the rest of its life, and each later write to
// one (an interpreter tearing down its heap writes to most) would cost a page copy and a TLB
// shootdown on every CPU the process runs on. Where the program cannot be executed (a kernel or
// a policy that refuses to execute memory files, no /proc) the watchdog is such a forked copy.

// The watchdog's pipe, write end; -1 when there is none.
std::atomic<int> g_watch_fd{-1};

void write_record(int32_t r) {
  int fd = g_watch_fd.load();
  if (fd < 0) return;
  for (;;) {
    ssize_t n = ::write(fd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    return;  // a watchdog that is gone changes nothing here (SIGPIPE is ignored by the spawner)
  }
}

// The watchdog program in a sealed memory file; -1 when that cannot be made.
int watchdog_image_fd() {
  return sealed_memory_file("kelo-watchdog", kWatchdogImage, kWatchdogImageSize, 0700);
}

struct LaunchArgs {
  int records;  // the pipe's read end
  int ready;    // write end of the pipe the program says it runs on
  int image;
  char* stack;  // the stack of the middle process's child
};

// The watchdog's side before exec: CLONE_VM | CLONE_VFORK, so system calls only. Every signal is
// blocked already (the spawner thread's mask, which exec keeps).
int launch_watchdog(void* arg) {
  auto* a = static_cast<LaunchArgs*>(arg);
  ::setsid();
  // Lift every source above 2 first so that a dup2 never overwrites a source still needed.
  int src[3] = {a->records, a->ready, a->image};
  for (int& fd : src) {
    if (fd < 3 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) ::_exit(127);
  }
  // The image stays close-on-exec: it is gone once the program runs.
  if (::dup2(src[0], 0) < 0 || ::dup2(src[1], 1) < 0 || ::dup3(src[2], 2, O_CLOEXEC) < 0) ::_exit(127);
  close_from(3);
  char name[] = "kelo-watchdog";
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  ::syscall(SYS_execveat, 2, "", argv, envp, AT_EMPTY_PATH);
  ::_exit(127);
}

// The middle process: starts the watchdog and exits, so that the watchdog is reparented.
int launch_middle(void* arg) {
  auto* a = static_cast<LaunchArgs*>(arg);
  pid_t dog = ::clone(launch_watchdog, a->stack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
  ::_exit(dog < 0 ? 1 : 0);
}

constexpr std::size_t kLaunchStack = 64 * 1024;

// Starts the watchdog program on `records`; true once it runs (it wrote its ready byte).
bool exec_watchdog(int records) {
  int image = watchdog_image_fd();
  if (image < 0) return false;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(image);
    return false;
  }
  void* stacks = ::mmap(nullptr, 2 * kLaunchStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                        -1, 0);
  bool started = false;
  if (stacks != MAP_FAILED) {
    char* base = static_cast<char*>(stacks);
    LaunchArgs a{records, ready[1], image, base + 2 * kLaunchStack};
    pid_t mid = ::clone(launch_middle, base + kLaunchStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
    if (mid > 0) {
      int st = 0;
      while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
      }
      started = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    ::munmap(stacks, 2 * kLaunchStack);
  }
  ::close(image);
  ::close(ready[1]);
  if (started) {
    // The byte, or the end of the pipe when the program could not be executed or loaded.
    struct pollfd p {ready[0], POLLIN, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, 30'000);
    } while (n < 0 && errno == EINTR);
    char b = 0;
    started = n == 1 && ::read(ready[0], &b, 1) == 1;
  }
  ::close(ready[0]);
  return started;
}

[[noreturn]] void forked_watchdog_main(int rfd) {
  ::setsid();
  if (rfd != 0) {
    ::dup2(rfd, 0);
  }
  close_from(1);
  watch_groups(0);
  ::_exit(0);
}

// The stand-in: a double fork, so that the watchdog is nobody's zombie here. Runs on the spawner
// thread, whose signals are all blocked; _Fork runs no fork handlers, and the children make system
// calls only.
bool fork_watchdog(int records) {
  pid_t mid = ::_Fork();
  if (mid == 0) {
    pid_t dog = ::_Fork();
    if (dog == 0) forked_watchdog_main(records);
    ::_exit(0);
  }
  if (mid < 0) return false;
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  return true;
}

void start_watchdog() {
  // A pipe of its own for each attempt: a program that comes up after it was given up on finds its
  // pipe ended and exits.
  for (bool (*start)(int) : {exec_watchdog, fork_watchdog}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    bool ok = start(fds[0]);
    ::close(fds[0]);
    if (ok) {
      g_watch_fd.store(fds[1]);
      return;
    }
    ::close(fds[1]);
  }
}

// ---------------------------------------------------------------- child side

struct ChildArgs {
  const GroupSpawn* spawn;
  pid_t parent;
  int error;  // written by the child (shared memory) when it fails before exec
};

[[noreturn]] void child_fail(ChildArgs* a, int err) {
  a->error = err;
  ::_exit(127);
}

// Runs in the child, on its own stack, sharing this process's memory until exec (CLONE_VM |
// CLONE_VFORK): system calls only, nothing written but `error`.
int child_main(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  const GroupSpawn& s = *a->spawn;
  // Every signal is blocked (inherited from the spawner thread): set them to their defaults before
  // unblocking, so no handler of this process ever runs in the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // glibc-internal signals refuse: nothing to reset there
  }
  // A session of its own: the group's id is the child's pid, as with setpgid(0, 0), and the
  // terminal kelo may run in is not the child's controlling terminal.
  if (::setsid() < 0) child_fail(a, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(a, errno);
  // The parent may have died before the prctl took effect.
  if (::getppid() != a->parent) child_fail(a, ESRCH);

  // Lift every source above the targets first (0, 1, 2 and 3 + i for the passed descriptors) so
  // that a dup2 never overwrites a source still needed; the lifted copies are closed below.
  const int first_free = 3 + s.pass_count;
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = s.stdio[i];
    if (src[i] >= 0 && src[i] < first_free) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, first_free);
      if (src[i] < 0) child_fail(a, errno);
    }
  }
  int lifted[kMaxPassFds];
  for (int i = 0; i < s.pass_count; ++i) {
    lifted[i] = ::fcntl(s.pass[i], F_DUPFD_CLOEXEC, first_free);
    if (lifted[i] < 0) child_fail(a, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] == kInherit) continue;
    int fd = src[i];
    if (fd == kDevNull) {
      fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) child_fail(a, errno);
    }
    if (::dup2(fd, i) < 0) child_fail(a, errno);  // dup2 clears close-on-exec on the target
  }
  for (int i = 0; i < s.pass_count; ++i) {
    if (::dup2(lifted[i], 3 + i) < 0) child_fail(a, errno);
  }
  close_from(first_free);
  if (s.cwd != nullptr && ::chdir(s.cwd) != 0) child_fail(a, errno);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: skip candidates that do not exist, remember a permission problem.
  int err = ENOENT;
  bool denied = false;
  for (const auto& p : s.paths) {
    ::execve(p.c_str(), s.argv, s.envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  child_fail(a, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

constexpr std::size_t kChildStack = 256 * 1024;

std::expected<pid_t, int> clone_child(const GroupSpawn& s, void* stack) {
  ChildArgs a{&s, ::getpid(), 0};
  char* top = static_cast<char*>(stack) + kChildStack;
  pid_t pid = ::clone(child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
  if (pid < 0) return std::unexpected(errno);
  if (a.error != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(a.error);
  }
  return pid;
}

// ---------------------------------------------------------------- spawner threads
//
// A child's parent-death signal fires when the thread that started it ends, so children are started
// from threads that never end: a pool of them, grown while every one is busy, so that the children of
// concurrent runs start side by side rather than one after another. Each has its own stack for the
// child (CLONE_VFORK holds only the thread that cloned until the child has exec'd) and blocks every
// signal, so nothing of this process runs in a child before it resets them.

struct Job {
  explicit Job(const GroupSpawn* s) : spawn(s) {}
  const GroupSpawn* spawn;
  std::expected<pid_t, int> result = std::unexpected(0);
  bool done = false;
  std::condition_variable cv;  // its caller waits here alone
};

// More spawns at once than this wait for a free spawner.
constexpr std::size_t kMaxSpawners = 64;

// Never destroyed: its threads may still wait on it while the process exits.
struct Spawner {
  std::mutex mu;
  std::condition_variable work;
  std::deque<Job*> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

std::atomic<Spawner*> g_spawner{nullptr};
// A plain pthread mutex, so that a forked copy can put it back to its initial state.
pthread_mutex_t g_start_mu = PTHREAD_MUTEX_INITIALIZER;
// The watchdog is started once, by the first spawner thread, before any child is started.
std::once_flag* g_watchdog_once = new std::once_flag;

void spawner_loop(Spawner* sp) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  std::call_once(*g_watchdog_once, start_watchdog);
  std::unique_lock<std::mutex> g(sp->mu);
  for (;;) {
    ++sp->idle;
    sp->work.wait(g, [&] { return !sp->queue.empty(); });
    --sp->idle;
    Job* job = sp->queue.front();
    sp->queue.pop_front();
    g.unlock();
    std::expected<pid_t, int> r =
        stack == MAP_FAILED ? std::unexpected(ENOMEM) : clone_child(*job->spawn, stack);
    if (r) write_record(static_cast<int32_t>(*r));
    g.lock();
    job->result = r;
    job->done = true;
    job->cv.notify_one();  // under the lock: the caller cannot return (and destroy the job) before it
  }
}

// In a forked copy of this process the spawner threads do not exist and the watchdog belongs to the
// parent: start afresh there on demand.
void after_fork_in_child() {
  g_spawner.store(nullptr);
  int fd = g_watch_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  g_start_mu = PTHREAD_MUTEX_INITIALIZER;
  g_watchdog_once = new std::once_flag;  // the parent's may be mid-call or done: never reused here
}

std::expected<Spawner*, int> spawner() {
  if (Spawner* sp = g_spawner.load()) return sp;
  ::pthread_mutex_lock(&g_start_mu);
  Spawner* sp = g_spawner.load();
  if (sp == nullptr) {
    static std::once_flag atfork_once;
    std::call_once(atfork_once, [] { ::pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    sp = new Spawner();
    g_spawner.store(sp);
  }
  ::pthread_mutex_unlock(&g_start_mu);
  return sp;
}

// Adds a spawner thread (spawner lock held). Error: the thread could not be made.
std::expected<void, int> add_spawner(Spawner* sp) {
  try {
    std::thread(spawner_loop, sp).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().value() != 0 ? e.code().value() : EAGAIN);
  }
  ++sp->threads;
  return {};
}

}  // namespace

std::expected<pid_t, int> spawn_group_leader(const GroupSpawn& spawn) {
  auto sp = spawner();
  if (!sp) return std::unexpected(sp.error());
  Job job(&spawn);
  std::unique_lock<std::mutex> g((*sp)->mu);
  // A new thread when none is free (and fewer than the most); with none at all, a failure to make
  // one is this spawn's error, else the spawn waits for a busy one.
  if ((*sp)->idle <= (*sp)->queue.size() && (*sp)->threads < kMaxSpawners) {
    if (auto added = add_spawner(*sp); !added && (*sp)->threads == 0) return std::unexpected(added.error());
  }
  (*sp)->queue.push_back(&job);
  (*sp)->work.notify_one();
  job.cv.wait(g, [&] { return job.done; });
  return job.result;
}

void prepare_spawns() {
  auto sp = spawner();
  if (!sp) return;
  std::lock_guard<std::mutex> g((*sp)->mu);
  if ((*sp)->threads == 0) (void)add_spawner(*sp);
}

void forget_group(pid_t pgid) { write_record(-static_cast<int32_t>(pgid)); }

void close_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) != 0) {
    struct rlimit rl {};
    int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 1048576 ? static_cast<int>(rl.rlim_cur) : 65536;
    for (int fd = first; fd < top; ++fd) ::close(fd);
  }
}

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace {

// A memory file named `name`, filled by `fill` (false with errno set when it fails), then given
// `mode`, sealed and reopened as a path (see sealed_memory_file).
template <class Fill>
int sealed_memory(const char* name, unsigned mode, Fill fill) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!fill(fd) || ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // A path descriptor asks for no permission on the file: a mode without read (0111) still opens
  // for its owner, and a descriptor that cannot read or write is all exec needs.
  int ro = ::open(path, O_PATH | O_CLOEXEC);
  const int err = errno;
  ::close(fd);
  errno = err;
  return ro;
}

}  // namespace

int sealed_memory_file(const char* name, const unsigned char* data, std::size_t size, unsigned mode) {
  return sealed_memory(name, mode, [&](int fd) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
}

int sealed_memory_copy(const char* name, int source, std::size_t size, unsigned mode) {
  return sealed_memory(name, mode, [&](int fd) {
    // In the kernel: no page of the file is mapped into this process (each fault is dear).
    off_t at = 0;
    while (static_cast<std::size_t>(at) < size) {
      const ssize_t n = ::sendfile(fd, source, &at, size - static_cast<std::size_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;  // the file shrank meanwhile
        return false;
      }
    }
    return true;
  });
}

}  // namespace kelo::process::detail
