#include "platform/stdin/line_source.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/task/channel.hpp"

namespace kelo::stdinput {

struct LineSource::State {
  int fd;
  std::size_t max_line;
  std::mutex m;
  std::condition_variable wake_reader;
  std::condition_variable wake_askers;
  bool started = false;
  std::size_t waiting = 0;
  std::deque<std::expected<std::string, Error>> queue;  // lines and LineTooLong marks
  std::optional<Error> end;                               // Eof or Io, once reached
};

namespace {

using State = LineSource::State;

// The background loop: reads a line whenever an asker waits and none is queued.
void reader_loop(std::shared_ptr<State> s) {
  std::string buf;
  std::size_t pos = 0;
  bool skipping = false;
  char tmp[8192];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s->m);
      s->wake_reader.wait(lock, [&] { return s->waiting > s->queue.size(); });
    }
    // Produce one item: a complete line, a too-long mark, or the end.
    std::optional<std::expected<std::string, Error>> item;
    std::optional<Error> end;
    while (!item && !end) {
      if (pos > 0 && pos >= buf.size() / 2) {
        buf.erase(0, pos);
        pos = 0;
      }
      auto nl = buf.find('\n', pos);
      if (skipping) {
        if (nl == std::string::npos) {
          buf.clear();
          pos = 0;
        } else {
          pos = nl + 1;
          skipping = false;
          continue;
        }
      } else if (nl != std::string::npos && nl - pos + 1 <= s->max_line) {
        item = buf.substr(pos, nl - pos + 1);
        pos = nl + 1;
        break;
      } else if (nl != std::string::npos || buf.size() - pos > s->max_line) {
        item = std::unexpected(Error{ReadError::LineTooLong, "line too long"});
        if (nl != std::string::npos) {
          pos = nl + 1;
        } else {
          buf.clear();
          pos = 0;
          skipping = true;
        }
        break;
      }
      ssize_t n = ::read(s->fd, tmp, sizeof tmp);
      if (n > 0) {
        buf.append(tmp, static_cast<std::size_t>(n));
      } else if (n == 0) {
        if (!skipping && buf.size() > pos) {
          item = buf.substr(pos);
          buf.clear();
          pos = 0;
        } else {
          end = Error{ReadError::Eof, "end of input"};
        }
      } else if (errno != EINTR) {
        end = Error{ReadError::Io, task::os_error_text(errno)};
      }
    }
    std::lock_guard<std::mutex> g(s->m);
    if (item) {
      s->queue.push_back(std::move(*item));
    } else {
      s->end = std::move(end);
    }
    s->wake_askers.notify_all();
    if (s->end) return;
  }
}

}  // namespace

LineSource::LineSource(int fd, std::size_t max_line) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->max_line = max_line == 0 ? 1 : max_line;
}

// The thread holds its own reference to the state and ends at end of input.
LineSource::~LineSource() = default;

std::expected<std::string, Error> LineSource::read_line(const task::CancelToken* token, task::Deadline deadline) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.m);
  if (!s.started && !s.end) {
    s.started = true;
    try {
      std::thread(reader_loop, state_).detach();
    } catch (const std::system_error& e) {
      s.started = false;
      return std::unexpected(Error{ReadError::Io, task::os_error_text(e.code().value())});
    }
  }
  ++s.waiting;
  s.wake_reader.notify_one();
  auto out = task::detail::wait_cv(s.wake_askers, s.m, lock, token, deadline,
                                   [&] { return !s.queue.empty() || s.end.has_value(); });
  --s.waiting;
  if (!s.queue.empty()) {
    auto item = std::move(s.queue.front());
    s.queue.pop_front();
    return item;
  }
  if (s.end) return std::unexpected(*s.end);
  if (out == task::detail::WaitOutcome::Cancelled) return std::unexpected(Error{ReadError::Cancelled, "cancelled"});
  return std::unexpected(Error{ReadError::TimedOut, "timed out"});
}

LineSource& standard_input() {
  // Never destroyed: its thread may still be blocked in read(0) at exit.
  static LineSource* source = new LineSource(0);
  return *source;
}

}  // namespace kelo::stdinput
