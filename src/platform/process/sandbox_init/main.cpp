// The first process of a sandbox (process/sandbox.hpp): PID 1 of its PID namespace, started by bwrap
// from a memory file of kelo's, so that it reads as no file and cannot be traced by what runs inside.
//
//   sandbox-init SOCKET GRACE_MS PROOF PROGRAM ARG...
//
// It takes the program's standard streams (and, for a program kelo copied into memory, its
// executable) from one message on SOCKET, a socket shared with kelo alone; proves the walls (it is
// PID 1, the file system and PROOF are read-only: else it says 'P' or 'W' and exits); says on
// SOCKET that it runs (kelo reads its pid from the message's credentials), then starts the program in a session of
// its own, whose child side says the same before it executes; once the kernel took the program (or
// refused it), it says which ('x', or 'e' and then the errno as one byte). It holds nothing of the
// program's streams itself. When the program ends, everything it left gets SIGTERM and up to GRACE_MS to end;
// then this process exits with the program's status, and the kernel kills whatever is left in the
// namespace. It reaps every orphan meanwhile and lets no signal of the sandbox end it (kelo's
// SIGKILL from outside does, which ends the namespace at once).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// Descriptors that arrive: stdin, stdout, stderr, and the executable when kelo copied it.
constexpr int kMaxReceived = 4;

void close_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) != 0) {
    for (int fd = first; fd < 65536; ++fd) ::close(fd);
  }
}

// Receives the descriptors; how many came, 0 on failure.
int receive(int sock, int* fds) {
  char byte = 0;
  struct iovec iov {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReceived)];
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return 0;
  const int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
  if (count < 3 || count > kMaxReceived) return 0;
  ::memcpy(fds, CMSG_DATA(c), sizeof(int) * static_cast<size_t>(count));
  return count;
}

bool read_only(const char* path) {
  struct statvfs v {};
  return ::statvfs(path, &v) == 0 && (v.f_flag & ST_RDONLY) != 0;
}

void say(int sock, char what) {
  while (::send(sock, &what, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// `exec_error`: the write end of a close-on-exec pipe, which gets the errno of a failed execve.
[[noreturn]] void run_program(int sock, const int* fds, int count, char** argv, int exec_error) {
  ::setsid();
  // Lift the received descriptors away from their places before they take them.
  int lifted[kMaxReceived];
  for (int i = 0; i < count; ++i) {
    lifted[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
    if (lifted[i] < 0) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(lifted[i], i) < 0) ::_exit(127);
  }
  say(sock, 's');
  // Nothing but the streams (and the executable, which exec closes) reaches the program.
  int exe = -1;
  if (count == kMaxReceived) {
    if (::dup2(lifted[3], 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) ::_exit(127);
    exe = 3;
  }
  const int told = exe < 0 ? 3 : 4;
  if (exec_error != told && (::dup2(exec_error, told) < 0 || ::fcntl(told, F_SETFD, FD_CLOEXEC) < 0)) ::_exit(127);
  close_from(told + 1);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (exe >= 0) {
    ::syscall(SYS_execveat, exe, "", argv, environ, AT_EMPTY_PATH);
  } else {
    ::execve(argv[0], argv, environ);
  }
  const int error = errno;
  while (::write(told, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// After the program: SIGTERM to everything left, then up to `grace_ms` for it to end.
void end_the_rest(long grace_ms) {
  ::kill(-1, SIGTERM);
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long end = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + grace_ms;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    int st = 0;
    pid_t r = 0;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) return;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = end - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
    if (left <= 0) return;
    struct timespec wait {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    ::sigtimedwait(&chld, nullptr, &wait);
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  if (argc < 5) return 125;
  const int sock = ::atoi(argv[1]);
  const long grace_ms = ::atol(argv[2]);
  // Only the socket is kept: bwrap hands on everything it was given.
  for (int fd = 3; fd < sock; ++fd) ::close(fd);
  close_from(sock + 1);
  int fds[kMaxReceived];
  const int count = receive(sock, fds);
  if (count == 0) return 125;
  const char proof = ::getpid() != 1 ? 'P' : !read_only("/") || !read_only(argv[3]) ? 'W' : 'i';
  say(sock, proof);
  if (proof != 'i') return 125;
  int exec_error[2];
  if (::pipe2(exec_error, O_CLOEXEC) != 0) return 126;
  const pid_t program = ::fork();
  if (program == 0) run_program(sock, fds, count, argv + 4, exec_error[1]);
  for (int i = 0; i < count; ++i) ::close(fds[i]);
  ::close(exec_error[1]);
  if (program < 0) return 126;
  // The pipe ends unread when the program was executed, with its errno when it could not be.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_error[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_error[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    say(sock, 'e');
    say(sock, static_cast<char>(error > 0 && error < 256 ? error : EIO));
  } else {
    say(sock, 'x');
  }
  ::close(sock);
  int status = 0;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(-1, &st, 0);
    if (r == program) {
      status = st;
      break;
    }
    if (r < 0 && errno == ECHILD) return 126;
  }
  end_the_rest(grace_ms);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
