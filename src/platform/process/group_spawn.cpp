#include "platform/process/group_spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace kelo::process::detail {

namespace {

// ---------------------------------------------------------------- watchdog
//
// One process per kelo process, started on the first own-group spawn. It reads 4-byte records
// from a pipe whose only writer is this process: +pgid when a group starts, -pgid when it is gone.
// When the pipe ends (this process exited, however it died) it sends SIGKILL to every group still
// registered and exits. It is forked without exec and runs only system calls, holds no descriptor
// but its pipe, blocks every signal and lives in a session of its own, so neither a terminal's
// signals nor anything this process does to its children reaches it.

constexpr std::size_t kMaxWatched = 1 << 16;
int32_t g_watched[kMaxWatched];  // only the watchdog (a forked copy) uses it

[[noreturn]] void watchdog_main(int rfd) {
  ::setsid();
  if (rfd != 0) {
    ::dup2(rfd, 0);
  }
  if (::syscall(SYS_close_range, 1U, ~0U, 0U) != 0) {
    struct rlimit rl {};
    int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 1048576 ? static_cast<int>(rl.rlim_cur) : 65536;
    for (int fd = 1; fd < top; ++fd) ::close(fd);
  }
  std::size_t count = 0;
  int32_t buf[256];
  std::size_t carry = 0;  // bytes of a record split across reads
  auto* bytes = reinterpret_cast<char*>(buf);
  for (;;) {
    ssize_t n = ::read(0, bytes + carry, sizeof buf - carry);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t have = carry + static_cast<std::size_t>(n);
    std::size_t records = have / sizeof(int32_t);
    for (std::size_t i = 0; i < records; ++i) {
      int32_t r = buf[i];
      if (r > 0) {
        if (count < kMaxWatched) g_watched[count++] = r;
      } else if (r < 0) {
        for (std::size_t k = 0; k < count; ++k) {
          if (g_watched[k] == -r) {
            g_watched[k] = g_watched[--count];
            break;
          }
        }
      }
    }
    carry = have - records * sizeof(int32_t);
    for (std::size_t i = 0; i < carry; ++i) bytes[i] = bytes[records * sizeof(int32_t) + i];
  }
  for (std::size_t k = 0; k < count; ++k) ::kill(-g_watched[k], SIGKILL);
  ::_exit(0);
}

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

// Double fork, so that the watchdog is nobody's zombie here. Runs on the spawner thread, whose
// signals are all blocked; _Fork runs no fork handlers, and the children make system calls only.
void start_watchdog() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t mid = ::_Fork();
  if (mid == 0) {
    ::close(fds[1]);
    pid_t dog = ::_Fork();
    if (dog == 0) watchdog_main(fds[0]);
    ::_exit(0);
  }
  ::close(fds[0]);
  if (mid < 0) {
    ::close(fds[1]);
    return;
  }
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  g_watch_fd.store(fds[1]);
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

  // Lift every source above 2 first so that a dup2 never overwrites a source still needed.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = s.stdio[i];
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) child_fail(a, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] == kInherit) continue;
    int fd = src[i];
    if (fd == kDevNull) {
      fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) child_fail(a, errno);
    }
    if (::dup2(fd, i) < 0) child_fail(a, errno);  // dup2 clears close-on-exec on the target
  }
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

void forget_group(pid_t pgid) { write_record(-static_cast<int32_t>(pgid)); }

}  // namespace kelo::process::detail
