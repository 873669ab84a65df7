// Channel<T>: a multi-producer, multi-consumer FIFO queue shared by copies of the handle.
//
//   Channel<int> ch;                  // unbounded: send never blocks
//   ch.send(1);                       // SendStatus::Ok, or Closed once closed
//   auto v = ch.recv(token, deadline);  // a value, or RecvError::{Closed, Cancelled, TimedOut}
//   ch.close();                       // receivers drain what is queued, then see Closed
//
// A bounded channel (`Channel<T>(capacity)`) refuses a send when full (SendStatus::Full) instead
// of blocking; `send_wait` waits for room with a token and deadline.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/task/task.hpp"

namespace kelo::task {

enum class RecvError { Closed, Cancelled, TimedOut };
enum class SendStatus { Ok, Closed, Full, Cancelled, TimedOut };

const char* recv_error_text(RecvError e);

namespace detail {
// Waits on `cv` (with `lock` held on `m`) until `ready()` holds, the token is cancelled or the
// deadline passes. Returns the first that held, checking `ready()` first.
enum class WaitOutcome { Ready, Cancelled, TimedOut };
template <class Pred>
WaitOutcome wait_cv(std::condition_variable& cv, std::mutex& m, std::unique_lock<std::mutex>& lock,
                    const CancelToken* token, Deadline deadline, Pred ready) {
  for (;;) {
    if (ready()) return WaitOutcome::Ready;
    if (token != nullptr && token->cancelled()) return WaitOutcome::Cancelled;
    if (deadline != kNoDeadline && Clock::now() >= deadline) return WaitOutcome::TimedOut;
    if (token == nullptr || token->same_as(CancelToken::never())) {
      if (deadline == kNoDeadline) {
        cv.wait(lock);
      } else {
        cv.wait_until(lock, deadline);
      }
      continue;
    }
    // The wake-up callback takes `m`, so the registration is made and dropped with `m` released
    // (dropping waits for a callback running elsewhere, which may be blocked on `m`).
    lock.unlock();
    CancelRegistration reg = token->on_cancel([&m, &cv] {
      std::lock_guard<std::mutex> g(m);
      cv.notify_all();
    });
    lock.lock();
    if (!ready() && !token->cancelled()) {
      if (deadline == kNoDeadline) {
        cv.wait(lock);
      } else {
        cv.wait_until(lock, deadline);
      }
    }
    lock.unlock();
    reg.reset();
    lock.lock();
  }
}
}  // namespace detail

template <class T>
class Channel {
 public:
  // capacity 0 = unbounded.
  explicit Channel(std::size_t capacity = 0) : s_(std::make_shared<State>()) { s_->capacity = capacity; }

  SendStatus send(T value) const {
    std::lock_guard<std::mutex> g(s_->m);
    if (s_->closed) return SendStatus::Closed;
    if (s_->capacity != 0 && s_->q.size() >= s_->capacity) return SendStatus::Full;
    s_->q.push_back(std::move(value));
    s_->cv.notify_one();
    return SendStatus::Ok;
  }

  // Waits for room in a bounded channel; same as send for an unbounded one.
  SendStatus send_wait(T value, const CancelToken& token = CancelToken::never(),
                       Deadline deadline = kNoDeadline) const {
    std::unique_lock<std::mutex> lock(s_->m);
    auto out = wait_locked(lock, token, deadline, [&] {
      return s_->closed || s_->capacity == 0 || s_->q.size() < s_->capacity;
    });
    if (s_->closed) return SendStatus::Closed;
    if (out == detail::WaitOutcome::Cancelled) return SendStatus::Cancelled;
    if (out == detail::WaitOutcome::TimedOut) return SendStatus::TimedOut;
    s_->q.push_back(std::move(value));
    s_->cv.notify_all();
    return SendStatus::Ok;
  }

  // The next value; after close, queued values are still handed out, then Closed.
  std::expected<T, RecvError> recv(const CancelToken& token = CancelToken::never(),
                                   Deadline deadline = kNoDeadline) const {
    std::unique_lock<std::mutex> lock(s_->m);
    auto out = wait_locked(lock, token, deadline, [&] { return !s_->q.empty() || s_->closed; });
    if (!s_->q.empty()) return take(lock);
    if (s_->closed) return std::unexpected(RecvError::Closed);
    return std::unexpected(out == detail::WaitOutcome::Cancelled ? RecvError::Cancelled : RecvError::TimedOut);
  }

  std::expected<T, RecvError> recv_for(Clock::duration d, const CancelToken& token = CancelToken::never()) const {
    return recv(token, deadline_after(d));
  }

  // A queued value without waiting: TimedOut when empty and open, Closed when empty and closed.
  std::expected<T, RecvError> try_recv() const {
    std::unique_lock<std::mutex> lock(s_->m);
    if (!s_->q.empty()) return take(lock);
    return std::unexpected(s_->closed ? RecvError::Closed : RecvError::TimedOut);
  }

  // Refuses further sends and wakes every waiter. Idempotent.
  void close() const {
    std::lock_guard<std::mutex> g(s_->m);
    s_->closed = true;
    s_->cv.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->closed;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->q.size();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> q;
    std::size_t capacity = 0;
    bool closed = false;
  };

  template <class Pred>
  detail::WaitOutcome wait_locked(std::unique_lock<std::mutex>& lock, const CancelToken& token, Deadline deadline,
                                  Pred ready) const {
    return detail::wait_cv(s_->cv, s_->m, lock, &token, deadline, ready);
  }

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) const {
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    if (s_->capacity != 0) s_->cv.notify_all();  // a sender may wait for room
    return v;
  }

  std::shared_ptr<State> s_;
};

}  // namespace kelo::task
