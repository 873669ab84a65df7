// Threads, cancellation and hand-over primitives.
//
// Every asynchronous operation of the system is a function that blocks its calling thread. Long
// waits take a `CancelToken` and/or a `Deadline`; blocking I/O waits in `poll()` together with the
// token's wake descriptor (see `poll_until`).
//
//   CancelToken  a node of a cancellation tree: cancelling a token cancels all of its descendants.
//   Task         a joinable thread; an exception escaping its body becomes an error text. A task
//                that mostly waits may run on a small stack; its deep work then goes to
//                `on_full_stack`.
//   FairMutex    a mutex handed to waiters in the order they asked for it.
//   Channel<T>   a multi-producer multi-consumer queue (channel.hpp).
//   OneShot<T>   a single value handed from one sender to one receiver (oneshot.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

struct pollfd;

namespace kelo::task {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// No deadline at all.
inline constexpr Deadline kNoDeadline = Deadline::max();

// now + d, saturating instead of overflowing (time-outs may be as large as 2^64-1 seconds).
Deadline deadline_after(Clock::duration d);
Deadline deadline_after_secs(uint64_t seconds);

// Remaining time until `d`, never negative; `Clock::duration::max()` for kNoDeadline.
Clock::duration remaining(Deadline d);

namespace detail {
struct TokenState;
}

// Keeps an `on_cancel` callback registered; destroying (or `reset`) unregisters it. When the
// callback is running on another thread at that moment, the destructor waits for it to finish,
// so a callback never outlives the objects its registration guards.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class CancelToken;
  CancelRegistration(std::shared_ptr<detail::TokenState> state, uint64_t id);
  std::shared_ptr<detail::TokenState> state_;
  uint64_t id_ = 0;
};

// A handle to a node of the cancellation tree. Copies share the node. A default-constructed token
// is a fresh root. Cancellation is one-way and permanent.
class CancelToken {
 public:
  CancelToken();

  // A token that no one can cancel (`cancel()` on it does nothing). Cheap: one shared node.
  static CancelToken never();

  // A new node below this one: cancelled when this one is (at once if it already is); cancelling
  // the child leaves this one alone.
  CancelToken child() const;

  // Cancels this node and every descendant; wakes every wait on them and runs their callbacks on
  // the calling thread (each exactly once). Idempotent.
  void cancel() const;
  bool cancelled() const;

  // Blocks until cancelled or until the time passes; returns true when cancelled.
  bool wait_for(Clock::duration d) const;
  bool wait_until(Deadline d) const;
  // Blocks until cancelled.
  void wait() const;

  // Runs `callback` once on cancellation (on the cancelling thread), or right now on this thread
  // when already cancelled. The callback must not block for long; it may touch other tokens.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // A descriptor that becomes readable (POLLIN) once the token is cancelled, and stays readable.
  // Never read from it. Created on first use; -1 only when the process is out of descriptors, in
  // which case `poll_until` falls back to short poll slices.
  int wake_fd() const;

  bool same_as(const CancelToken& other) const { return state_ == other.state_; }

 private:
  explicit CancelToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TokenState> state_;
};

// Outcome of `poll_until`.
enum class PollStatus { Ready, Cancelled, TimedOut, Error };

struct PollResult {
  PollStatus status;
  int error = 0;  // errno when status == Error
};

// poll(2) over `fds` (their `revents` are filled) until one is ready, `token` is cancelled or
// `deadline` passes. Cancellation wins over readiness when both hold at once. EINTR is retried.
// `token` may be null.
PollResult poll_until(std::span<struct pollfd> fds, const CancelToken* token, Deadline deadline);

// The error text of an OS error: strerror(code) followed by " (os error N)".
std::string os_error_text(int code);

// A joinable thread. Destroying a Task that was not joined joins it (never std::terminate), so
// the body must watch a token if it can run long. Move-only.
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;  // joins the task held before
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Starts `body` on a new thread. `name` (at most 15 bytes are used) names the thread for
  // debuggers. Fails with the OS error text when no thread can be started.
  static std::expected<Task, std::string> spawn(std::move_only_function<void()> body, std::string name = {});
  // The same on a stack of kSmallStackBytes instead of the process's default (8 MiB as a rule): for
  // threads that spend their life waiting, of which there may be thousands. Whatever such a body
  // does that may go deep (parsing, SQLite, a model or tool call, Python) goes through
  // `on_full_stack`.
  static std::expected<Task, std::string> spawn_small(std::move_only_function<void()> body, std::string name = {});

  // A process-unique id (starting at 1) used in the failure text.
  uint64_t id() const;
  bool joinable() const;
  // True once the body has returned or thrown.
  bool finished() const;

  // Waits for the body. Error: "task {id} panicked with message \"{what}\"" when an exception
  // escaped it ("task {id} panicked" for a non-std exception). A second join returns the same.
  std::expected<void, std::string> join();

  // Like join, but gives up after `timeout` and returns nullopt; the task stays joinable.
  std::optional<std::expected<void, std::string>> join_for(Clock::duration timeout);

  // Lets the thread run on alone; its outcome is dropped. For the few tasks allowed to outlive.
  void detach();

 private:
  struct State;
  static std::expected<Task, std::string> start(std::move_only_function<void()> body, std::string name, bool small);

  struct Launch;
  struct Runner;
  struct Thread;
  std::shared_ptr<State> state_;
  Thread* thread_ = nullptr;  // the pthread, kept out of the header
};

// The most malloc arenas of the process (glibc's M_ARENA_MAX, set when this library is loaded).
// Left alone, glibc gives each thread that allocates an arena of its own, up to eight per core, and
// reserves 64 MiB of address space for each: a serve's threads, most of which only wait, would take
// gigabytes of it, and a process under an address-space limit would abort when a new thread's
// thread-local data can no longer be had. Threads share these arenas instead.
inline constexpr int kMallocArenas = 8;

// The stack of a task started with `spawn_small`: room for the frames of code that waits and hands
// its deep work on, with a wide margin.
inline constexpr std::size_t kSmallStackBytes = 64 * 1024;

// Whether the calling thread runs on a small stack (a task started with `spawn_small`).
bool on_small_stack();

// The most threads that run deep work for small-stack threads at once, in the whole process.
inline constexpr std::size_t kFullStackWorkers = 16;

// Runs `work` where a full-size stack is: at once on the calling thread unless it runs on a small
// stack, else on one of at most kFullStackWorkers worker threads of the process (started as work
// comes, ended once none waits) while the calling thread waits; work that finds every worker busy
// waits for one, in arrival order. An exception escaping `work` is thrown again here. When no worker
// runs and none can be started, throws std::runtime_error("cannot start a thread: {os error}")
// without running `work`.
void run_on_full_stack(std::move_only_function<void()> work);

// run_on_full_stack for a function with a result.
template <class F>
auto on_full_stack(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (!on_small_stack()) return f();
  if constexpr (std::is_void_v<R>) {
    run_on_full_stack([&] { f(); });
  } else {
    std::optional<R> result;
    run_on_full_stack([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

// A mutex that grants the lock to waiters in arrival order (FIFO), with cancellable waits.
class FairMutex {
 public:
  FairMutex();
  ~FairMutex();
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock();
  bool try_lock();
  // False (lock not taken) when cancelled or timed out first.
  bool lock(const CancelToken& token, Deadline deadline = kNoDeadline);
  void unlock();
  // The number of threads waiting for the lock now.
  std::size_t waiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::task
