#include "platform/stdin/line_source.hpp"

#include <unistd.h>

#include <algorithm>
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

constexpr std::size_t kChunk = 64 * 1024;

// Keeps the last kLongLineExcerpt bytes of `end` followed by `more`.
void keep_end(std::string& end, std::string_view more) {
  if (more.size() >= kLongLineExcerpt) {
    end.assign(more.substr(more.size() - kLongLineExcerpt));
    return;
  }
  end.append(more);
  if (end.size() > kLongLineExcerpt) end.erase(0, end.size() - kLongLineExcerpt);
}

Error too_long(std::string start, std::string end) {
  return Error{ReadError::LineTooLong, "line too long", std::move(start), std::move(end)};
}

// The background loop: reads a line whenever an asker waits and none is queued.
void reader_loop(std::shared_ptr<State> s) {
  std::string buf;
  std::size_t pos = 0;      // start of the current line in buf
  std::size_t scanned = 0;  // buf[pos, scanned) holds no line feed: never searched twice
  bool at_eof = false;
  // Inside a line longer than the limit: only its two ends are kept while the rest streams by.
  bool skipping = false;
  std::string long_start;
  std::string long_end;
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
        scanned -= pos;
        pos = 0;
        if (buf.capacity() > 4 * kChunk && buf.size() < buf.capacity() / 4) buf.shrink_to_fit();
      }
      if (skipping) {
        // buf holds only bytes read since the line went over the limit (pos == 0).
        auto nl = buf.find('\n');
        keep_end(long_end, std::string_view(buf).substr(0, nl == std::string::npos ? buf.size() : nl));
        if (nl == std::string::npos) {
          buf.clear();
          pos = scanned = 0;
        } else {
          item = std::unexpected(too_long(std::move(long_start), std::move(long_end)));
          skipping = false;
          pos = scanned = nl + 1;
          break;
        }
      } else {
        auto nl = buf.find('\n', scanned);
        if (nl != std::string::npos) {
          const std::size_t len = nl - pos + 1;
          if (len <= s->max_line) {
            item = buf.substr(pos, len);
          } else {
            const std::size_t body = len - 1;
            const std::size_t cut = std::min(body, kLongLineExcerpt);
            item = std::unexpected(too_long(buf.substr(pos, cut), buf.substr(nl - cut, cut)));
          }
          pos = scanned = nl + 1;
          break;
        }
        scanned = buf.size();
        if (buf.size() - pos > s->max_line) {
          skipping = true;
          const std::size_t cut = std::min(buf.size() - pos, kLongLineExcerpt);
          long_start = buf.substr(pos, cut);
          long_end = buf.substr(buf.size() - cut);
          buf.clear();
          pos = scanned = 0;
        }
      }
      if (at_eof) {
        if (skipping) {
          item = std::unexpected(too_long(std::move(long_start), std::move(long_end)));
          skipping = false;
        } else if (buf.size() > pos) {
          item = buf.substr(pos);
          buf.clear();
          pos = scanned = 0;
        } else {
          end = Error{ReadError::Eof, "end of input", {}, {}};
        }
        break;
      }
      const std::size_t old = buf.size();
      buf.resize(old + kChunk);
      ssize_t n = ::read(s->fd, buf.data() + old, kChunk);
      buf.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n == 0) {
        at_eof = true;
      } else if (n < 0 && errno != EINTR) {
        end = Error{ReadError::Io, task::os_error_text(errno), {}, {}};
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
      return std::unexpected(Error{ReadError::Io, task::os_error_text(e.code().value()), {}, {}});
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
  if (out == task::detail::WaitOutcome::Cancelled) return std::unexpected(Error{ReadError::Cancelled, "cancelled", {}, {}});
  return std::unexpected(Error{ReadError::TimedOut, "timed out", {}, {}});
}

LineSource& standard_input() {
  // Never destroyed: its thread may still be blocked in read(0) at exit.
  static LineSource* source = new LineSource(0);
  return *source;
}

}  // namespace kelo::stdinput
