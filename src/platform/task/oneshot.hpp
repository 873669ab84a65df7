// OneShot<T>: one value from one sender to one receiver.
//
//   auto [tx, rx] = OneShot<int>::make();
//   tx.send(5);                     // false when the receiver is gone or a value was already sent
//   auto v = rx.recv(token, deadline);  // the value, or RecvError::Closed when the sender went
//                                       // away without sending, Cancelled, TimedOut
//
// A value that is present when the deadline passes (or the token fires) is still delivered.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/task/channel.hpp"
#include "platform/task/task.hpp"

namespace kelo::task {

template <class T>
class OneShot {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool sent = false;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Hands the value over; false (value dropped) when the receiver is gone or already sent.
    bool send(T value) {
      if (!s_) return false;
      std::lock_guard<std::mutex> g(s_->m);
      if (s_->sent || s_->receiver_gone) return false;
      s_->value.emplace(std::move(value));
      s_->sent = true;
      s_->cv.notify_all();
      return true;
    }
    // True while a receiver may still take a value.
    bool receiver_alive() const {
      if (!s_) return false;
      std::lock_guard<std::mutex> g(s_->m);
      return !s_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void release() {
      if (!s_) return;
      {
        std::lock_guard<std::mutex> g(s_->m);
        s_->sender_gone = true;
        s_->cv.notify_all();
      }
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    std::expected<T, RecvError> recv(const CancelToken& token = CancelToken::never(),
                                     Deadline deadline = kNoDeadline) {
      if (!s_) return std::unexpected(RecvError::Closed);
      std::unique_lock<std::mutex> lock(s_->m);
      auto out = detail::wait_cv(s_->cv, s_->m, lock, &token, deadline,
                                 [&] { return s_->value.has_value() || s_->sent || s_->sender_gone; });
      if (s_->value) {
        T v = std::move(*s_->value);
        s_->value.reset();
        return v;
      }
      if (s_->sent || s_->sender_gone) return std::unexpected(RecvError::Closed);
      return std::unexpected(out == detail::WaitOutcome::Cancelled ? RecvError::Cancelled : RecvError::TimedOut);
    }

    std::expected<T, RecvError> try_recv() { return recv(CancelToken::never(), Deadline::min()); }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void release() {
      if (!s_) return;
      {
        std::lock_guard<std::mutex> g(s_->m);
        s_->receiver_gone = true;
      }
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace kelo::task
