#include "platform/signals/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kelo::signals {
namespace {

// State the handler may touch: only lock-free atomics and the pipe's write end.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_count{0};
std::atomic<bool> g_exit_on_second{false};
std::mutex g_install_mutex;
bool g_installed = false;

void on_signal(int signo) {
  const int saved = errno;
  const int n = g_count.fetch_add(1);
  if (n >= 1 && g_exit_on_second.load()) _exit(128 + signo);
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    // A full pipe already holds a wake-up for the reader; losing this byte changes nothing.
    [[maybe_unused]] ssize_t r = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

struct InterruptListener::Impl {
  int read_fd = -1;
  int write_fd = -1;
  int stop_fd[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  bool int_set = false;
  bool term_set = false;
  task::Task reader;

  ~Impl() {
    for (int fd : {read_fd, write_fd, stop_fd[0], stop_fd[1]})
      if (fd >= 0) ::close(fd);
  }
};

std::expected<std::unique_ptr<InterruptListener>, std::string> InterruptListener::install(
    task::CancelToken token, InterruptOptions options) {
  std::lock_guard lock(g_install_mutex);
  if (g_installed) return std::unexpected(std::string("an interrupt listener is already installed"));

  std::unique_ptr<InterruptListener> self(new InterruptListener());
  self->impl_ = std::make_unique<Impl>();
  Impl& impl = *self->impl_;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(impl.stop_fd, O_CLOEXEC) != 0)
    return std::unexpected("cannot create the signal pipe: " + task::os_error_text(errno));
  impl.read_fd = fds[0];
  impl.write_fd = fds[1];

  g_count.store(0);
  g_exit_on_second.store(options.exit_on_second);
  g_write_fd.store(impl.write_fd);

  auto undo = [&impl] {
    if (impl.int_set) ::sigaction(SIGINT, &impl.old_int, nullptr);
    if (impl.term_set) ::sigaction(SIGTERM, &impl.old_term, nullptr);
    impl.int_set = impl.term_set = false;
    g_write_fd.store(-1);
  };

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART: the listener thread wakes through the pipe, so no other thread needs to see EINTR;
  // calls that would not retry it (stdio writes, SQLite, third-party code) carry on unharmed.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, &impl.old_int) != 0) {
    const int e = errno;
    undo();
    return std::unexpected("cannot install the SIGINT handler: " + task::os_error_text(e));
  }
  impl.int_set = true;
  if (::sigaction(SIGTERM, &sa, &impl.old_term) != 0) {
    const int e = errno;
    undo();
    return std::unexpected("cannot install the SIGTERM handler: " + task::os_error_text(e));
  }
  impl.term_set = true;

  // The handler only writes a byte; this thread turns it into a cancellation, where taking locks
  // and running callbacks is allowed.
  InterruptListener* raw = self.get();
  auto reader = task::Task::spawn(
      [raw, token, rfd = impl.read_fd, sfd = impl.stop_fd[0]] {
        for (;;) {
          pollfd p[2] = {{rfd, POLLIN, 0}, {sfd, POLLIN, 0}};
          if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if (p[1].revents) return;
          unsigned char b = 0;
          while (::read(rfd, &b, 1) == 1) {
            int expected = 0;
            raw->received_.compare_exchange_strong(expected, static_cast<int>(b));
            token.cancel();
          }
        }
      },
      "kelo-signals");
  if (!reader) {
    undo();
    return std::unexpected("cannot start the signal thread: " + reader.error());
  }
  impl.reader = std::move(*reader);
  g_installed = true;
  return self;
}

InterruptListener::~InterruptListener() {
  if (!impl_) return;
  if (impl_->int_set) ::sigaction(SIGINT, &impl_->old_int, nullptr);
  if (impl_->term_set) ::sigaction(SIGTERM, &impl_->old_term, nullptr);
  g_write_fd.store(-1);
  const unsigned char b = 0;
  [[maybe_unused]] ssize_t r = ::write(impl_->stop_fd[1], &b, 1);
  (void)impl_->reader.join();
  impl_.reset();
  std::lock_guard lock(g_install_mutex);
  g_installed = false;
}

int InterruptListener::exit_code() const {
  const int s = received();
  return s == 0 ? 0 : 128 + s;
}

}  // namespace kelo::signals
