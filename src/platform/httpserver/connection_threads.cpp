/*
 * Caps how many connections run at once: enqueue blocks its caller until the shared count, guarded
 * by the mutex, is below the cap, then runs the job on a detached thread; run lowers the count and
 * wakes waiters, and shutdown waits until it reaches zero.
 */
#include "platform/httpserver/connection_threads.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kelo::http {

namespace {

class ConnectionThreads final : public httplib::TaskQueue {
 public:
  // A cap of zero becomes one, so enqueue never waits forever.
  explicit ConnectionThreads(std::size_t max_threads) : max_(max_threads == 0 ? 1 : max_threads) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(mutex_);
      slot_free_.wait(lock, [&] { return active_ < max_; });
      ++active_;
    }
    // Shared so the job is still there to run inline if starting the thread throws.
    auto job = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, job] {
        run(*job);
      }).detach();
    } catch (...) {
      // No thread to be had: serve the connection here rather than drop it unanswered.
      run(*job);
    }
  }

  // Waits until every connection has ended.
  void shutdown() override {
    std::unique_lock lock(mutex_);
    slot_free_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  void run(const std::function<void()>& job) {
    try {
      // Exceptions are swallowed so the count is always lowered.
      job();
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    --active_;
    // Both enqueue and shutdown wait on this variable, so all waiters are woken.
    slot_free_.notify_all();
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable slot_free_;
  std::size_t active_ = 0;
};

}  // namespace

httplib::TaskQueue* new_connection_threads(std::size_t max_threads) { return new ConnectionThreads(max_threads); }

}  // namespace kelo::http
