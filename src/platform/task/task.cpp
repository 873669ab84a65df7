/*
 * Implements the task primitives: deadline arithmetic, trees of cancel tokens with callbacks and
 * an eventfd for poll, a poll wrapper, pthread-backed tasks that catch exceptions, a pool of
 * default-stack workers that small-stack threads hand deep work to, and a first-come mutex.
 * Cancelling walks the token tree without recursion and runs each node's callbacks outside its
 * mutex, and CancelRegistration::reset waits for a callback that a cancel has already taken. A
 * Task hands a heap Launch to its new thread, and that thread reports its end through a State it
 * shares with the handle.
 */
#include "platform/task/task.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/task/channel.hpp"

namespace kelo::task {

Deadline deadline_after(Clock::duration d) {
  auto now = Clock::now();
  // A zero or negative duration gives now, so a wait with it checks its condition once and then
  // times out.
  if (d <= Clock::duration::zero()) return now;
  // Comparing with max minus now avoids overflowing now + d; Clock::duration::max(), for instance,
  // lands here and means no deadline.
  if (d >= Deadline::max() - now) return kNoDeadline;
  return now + d;
}

Deadline deadline_after_secs(uint64_t seconds) {
  using Secs = std::chrono::seconds;
  // Anything beyond ~100 years is as good as never.
  constexpr uint64_t kCap = 100ull * 365 * 24 * 3600;
  // The cap is 3,153,600,000 seconds; checking it first keeps the conversion to int64_t well in
  // range.
  if (seconds >= kCap) return kNoDeadline;
  return deadline_after(std::chrono::duration_cast<Clock::duration>(Secs(static_cast<int64_t>(seconds))));
}

Clock::duration remaining(Deadline d) {
  // No deadline maps to the largest duration instead of a difference that would overflow.
  if (d == kNoDeadline) return Clock::duration::max();
  auto now = Clock::now();
  return d > now ? d - now : Clock::duration::zero();
}

std::string os_error_text(int code) {
  char buf[256];
  // Assigning the result to a pointer uses the GNU strerror_r, which may return a static string
  // instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

const char* recv_error_text(RecvError e) {
  switch (e) {
    case RecvError::Closed:
      return "channel closed";
    case RecvError::Cancelled:
      return "cancelled";
    case RecvError::TimedOut:
      return "timed out";
  }
  return "unknown";
}

// ---------------------------------------------------------------- CancelToken

namespace detail {

// One node of a cancel tree. `cancelled` is atomic so cancelled() reads it without the mutex;
// every other field is guarded by m.
struct TokenState {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  // False only for the shared never() state, which cancel_state skips and on_cancel registers
  // nothing on.
  bool cancellable = true;
  int wake_fd = -1;
  // Weak so that a parent keeps no dropped child alive; expired entries are pruned in child().
  std::vector<std::weak_ptr<TokenState>> children;
  std::size_t children_at_last_prune = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback = 1;
  // Together with running_thread this lets reset() wait for a callback already taken, unless it is
  // called from inside that callback.
  uint64_t running_callback = 0;  // id of the callback running now (0: none)
  std::thread::id running_thread;
  std::condition_variable callback_done;

  ~TokenState() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

}  // namespace detail

using detail::TokenState;

namespace {

void signal_wake_fd(int fd) {
  uint64_t one = 1;
  for (;;) {
    ssize_t n = ::write(fd, &one, sizeof one);
    // Success or any error other than EINTR ends the attempt.
    if (n >= 0 || errno != EINTR) return;
  }
}

void cancel_state(const std::shared_ptr<TokenState>& root) {
  // Iterative walk so that deep trees cannot overflow the stack.
  std::vector<std::shared_ptr<TokenState>> todo{root};
  while (!todo.empty()) {
    auto s = std::move(todo.back());
    todo.pop_back();
    if (!s->cancellable) continue;
    std::vector<std::shared_ptr<TokenState>> kids;
    {
      std::lock_guard<std::mutex> g(s->m);
      // An already-cancelled node is skipped, so a repeated cancel does nothing; its children were
      // cleared when it fired.
      if (s->cancelled.load()) continue;
      s->cancelled.store(true);
      if (s->wake_fd >= 0) signal_wake_fd(s->wake_fd);
      for (auto& w : s->children) {
        if (auto c = w.lock()) kids.push_back(std::move(c));
      }
      // A child() made later sees `cancelled` and returns a token that is cancelled from the
      // start.
      s->children.clear();
      s->cv.notify_all();
    }
    // Callbacks run outside the lock, one by one, so they may use tokens themselves.
    for (;;) {
      // Callbacks are taken lowest id first, which is the order they were registered in. Each is
      // erased before it runs, so a concurrent reset() finds it gone and waits on callback_done.
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(s->m);
        if (s->callbacks.empty()) {
          s->running_callback = 0;
          s->callback_done.notify_all();
          break;
        }
        auto it = s->callbacks.begin();
        s->running_callback = it->first;
        s->running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        s->callbacks.erase(it);
      }
      fn();
      {
        std::lock_guard<std::mutex> g(s->m);
        s->running_callback = 0;
        s->callback_done.notify_all();
      }
    }
    // Children are queued only after all this node's callbacks have run.
    for (auto& k : kids) todo.push_back(std::move(k));
  }
}

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<TokenState>()) {}

CancelToken CancelToken::never() {
  // One state for the whole process, never cancellable, so copies of never() compare as the same
  // token.
  static const std::shared_ptr<TokenState> s = [] {
    auto st = std::make_shared<TokenState>();
    st->cancellable = false;
    return st;
  }();
  return CancelToken(s);
}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<TokenState>();
  // A child of never() gets a fresh, unlinked state that can still be cancelled directly.
  if (!state_->cancellable) return CancelToken(c);  // the parent can never fire
  {
    std::lock_guard<std::mutex> g(state_->m);
    if (!state_->cancelled.load()) {
      auto& kids = state_->children;
      // Expired children are pruned once the list reaches twice its size after the last prune plus
      // 16. For example, it prunes at 16 entries; if 10 survive, the next prune comes at 36.
      if (kids.size() >= 2 * state_->children_at_last_prune + 16) {
        std::erase_if(kids, [](const std::weak_ptr<TokenState>& w) { return w.expired(); });
        state_->children_at_last_prune = kids.size();
      }
      kids.push_back(c);
      return CancelToken(c);
    }
  }
  // The parent has already fired, so the child starts cancelled and is not registered.
  c->cancelled.store(true);
  return CancelToken(c);
}

void CancelToken::cancel() const { cancel_state(state_); }

bool CancelToken::cancelled() const { return state_->cancelled.load(); }

bool CancelToken::wait_until(Deadline d) const {
  std::unique_lock<std::mutex> lock(state_->m);
  if (d == kNoDeadline) {
    state_->cv.wait(lock, [&] { return state_->cancelled.load(); });
    return true;
  }
  // True when cancelled, false when the deadline passed first.
  return state_->cv.wait_until(lock, d, [&] { return state_->cancelled.load(); });
}

bool CancelToken::wait_for(Clock::duration d) const { return wait_until(deadline_after(d)); }

void CancelToken::wait() const { wait_until(kNoDeadline); }

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard<std::mutex> g(state_->m);
    if (!state_->cancelled.load()) {
      // never() can never fire, so an empty registration is returned and the callback is dropped.
      if (!state_->cancellable) return CancelRegistration();
      uint64_t id = state_->next_callback++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(state_, id);
    }
  }
  // When the token is already cancelled, the callback runs at once on the calling thread, outside
  // the mutex.
  callback();
  return CancelRegistration();
}

int CancelToken::wake_fd() const {
  std::lock_guard<std::mutex> g(state_->m);
  if (state_->wake_fd < 0) {
    // The eventfd is made lazily. If the token has already fired it is signalled now, since
    // cancel_state signals only fds that exist. If eventfd fails this returns -1.
    state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wake_fd >= 0 && state_->cancelled.load()) signal_wake_fd(state_->wake_fd);
  }
  return state_->wake_fd;
}

CancelRegistration::CancelRegistration(std::shared_ptr<TokenState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  {
    std::unique_lock<std::mutex> lock(state_->m);
    // Erasing nothing means the callback was taken by a cancel; if it has already finished,
    // running_callback no longer equals id_ and there is no wait.
    if (state_->callbacks.erase(id_) == 0) {
      // Already taken by a cancel: wait until it has run, unless we are inside it.
      state_->callback_done.wait(lock, [&] {
        return state_->running_callback != id_ || state_->running_thread == std::this_thread::get_id();
      });
    }
  }
  state_.reset();
  id_ = 0;
}

// ---------------------------------------------------------------- poll

PollResult poll_until(std::span<struct pollfd> fds, const CancelToken* token, Deadline deadline) {
  // A copy, so the wake fd can be appended; only the caller's entries get their revents copied
  // back.
  std::vector<struct pollfd> all(fds.begin(), fds.end());
  int wake = -1;
  bool watch_token = token != nullptr && !token->same_as(CancelToken::never());
  if (watch_token) {
    wake = token->wake_fd();
    // The eventfd is never read, so once signalled it stays readable and every later poll returns
    // at once.
    if (wake >= 0) all.push_back({wake, POLLIN, 0});
  }
  for (;;) {
    if (watch_token && token->cancelled()) return {PollStatus::Cancelled};
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      auto left = remaining(deadline);
      // Round up so that a wait never ends just before its deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // Capped at 1<<30 ms so that it fits poll's int timeout.
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    // Without a wake fd the token is checked by waking at least every 20 ms.
    if (watch_token && wake < 0 && (timeout_ms < 0 || timeout_ms > 20)) timeout_ms = 20;
    int n = ::poll(all.data(), all.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {PollStatus::Error, errno};
    }
    if (watch_token && token->cancelled()) return {PollStatus::Cancelled};
    if (n > 0) {
      bool any = false;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        fds[i].revents = all[i].revents;
        any = any || all[i].revents != 0;
      }
      // Readiness of the wake fd alone is not Ready; the loop checks the deadline and polls again.
      if (any) return {PollStatus::Ready};
    }
    if (deadline != kNoDeadline && Clock::now() >= deadline) return {PollStatus::TimedOut};
  }
}

// ---------------------------------------------------------------- Task

struct Task::State {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool joined = false;
  std::optional<std::string> failure;
  uint64_t id = 0;
};

namespace {
std::atomic<uint64_t> g_next_task_id{1};

// Escapes quotes, backslashes, LF, CR and tab: a"b becomes "a\"b" with the quotes.
std::string quote_message(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}
}  // namespace

struct Task::Thread {
  pthread_t id;
};

namespace {
thread_local bool t_small_stack = false;

// Before any thread of this library allocates: glibc fixes the bound when it first needs a new arena.
[[maybe_unused]] const bool g_arenas_bounded = [] { return mallopt(M_ARENA_MAX, kMallocArenas) == 1; }();
}  // namespace

// What a new thread is handed: its body and the state it reports to.
struct Task::Launch {
  std::shared_ptr<State> state;
  std::move_only_function<void()> body;
  std::string name;
  bool small = false;
};

struct Task::Runner {
  // Takes ownership of the Launch that start() released to it.
  static void* run(void* arg) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
    // Only a small thread touches the flag: the first use of a thread-local of this library allocates
    // the thread's block of them, which gives a thread that would otherwise never allocate a malloc
    // arena of its own (64 MiB of address space).
    if (launch->small) t_small_stack = true;
    if (!launch->name.empty()) {
      // Linux allows thread names of 15 bytes plus the terminator, so longer names are cut instead
      // of making pthread_setname_np fail.
      if (launch->name.size() > 15) launch->name.resize(15);
      pthread_setname_np(pthread_self(), launch->name.c_str());
    }
    const std::shared_ptr<State> state = launch->state;
    std::optional<std::string> failure;
    try {
      launch->body();
    } catch (const std::exception& e) {
      failure = fmt::format("task {} panicked with message {}", state->id, quote_message(e.what()));
    } catch (...) {
      failure = fmt::format("task {} panicked", state->id);
    }
    // A joiner that sees finished can rely on the body's captures already being destroyed.
    launch.reset();  // release captures before reporting the end
    std::lock_guard<std::mutex> g(state->m);
    state->failure = std::move(failure);
    state->finished = true;
    state->cv.notify_all();
    return nullptr;
  }
};

std::expected<Task, std::string> Task::spawn(std::move_only_function<void()> body, std::string name) {
  return start(std::move(body), std::move(name), false);
}

std::expected<Task, std::string> Task::spawn_small(std::move_only_function<void()> body, std::string name) {
  return start(std::move(body), std::move(name), true);
}

std::expected<Task, std::string> Task::start(std::move_only_function<void()> body, std::string name, bool small) {
  auto state = std::make_shared<State>();
  state->id = g_next_task_id.fetch_add(1);
  auto launch = std::make_unique<Launch>(Launch{state, std::move(body), std::move(name), small});
  // A default thread is made exactly as std::thread makes one (no attributes: the process's default
  // stack and guard); a small one only changes the stack's size.
  pthread_attr_t attr;
  pthread_attr_t* attrs = nullptr;
  if (small) {
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(os_error_text(rc));
    attrs = &attr;
    if (int rc = pthread_attr_setstacksize(&attr, kSmallStackBytes); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(os_error_text(rc));
    }
  }
  pthread_t id;
  // If pthread_create fails, `launch` still owns the Launch and frees it on return.
  const int rc = pthread_create(&id, attrs, &Runner::run, launch.get());
  if (attrs != nullptr) pthread_attr_destroy(attrs);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  launch.release();  // the thread owns it now
  Task t;
  t.state_ = std::move(state);
  // A non-null thread_ is what makes the handle joinable.
  t.thread_ = new Thread{id};
  return t;
}

Task::Task(Task&& o) noexcept : state_(std::move(o.state_)), thread_(std::exchange(o.thread_, nullptr)) {}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    // The old thread is joined first, and its failure is discarded.
    if (joinable()) (void)join();
    state_ = std::move(o.state_);
    thread_ = std::exchange(o.thread_, nullptr);
  }
  return *this;
}

Task::~Task() {
  // Dropping a joinable Task blocks until its thread ends; detach() avoids that.
  if (joinable()) (void)join();
}

uint64_t Task::id() const { return state_ ? state_->id : 0; }

bool Task::joinable() const { return thread_ != nullptr; }

bool Task::finished() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> g(state_->m);
  return state_->finished;
}

std::expected<void, std::string> Task::join() {
  if (!state_) return {};
  if (thread_ != nullptr) {
    if (pthread_equal(thread_->id, pthread_self())) {
      // Joining oneself would deadlock: let the thread go and report what is known.
      pthread_detach(thread_->id);
    } else {
      pthread_join(thread_->id, nullptr);
    }
    // After this the handle is no longer joinable, and a second join() reports the same stored
    // failure again.
    delete std::exchange(thread_, nullptr);
  }
  std::lock_guard<std::mutex> g(state_->m);
  // After a self-detach the body is still running, so failure is empty and the join reports
  // success.
  if (state_->failure) return std::unexpected(*state_->failure);
  return {};
}

std::optional<std::expected<void, std::string>> Task::join_for(Clock::duration timeout) {
  if (!state_) return std::expected<void, std::string>{};
  {
    std::unique_lock<std::mutex> lock(state_->m);
    // Returns nullopt when the thread has not finished by the timeout; the handle stays joinable.
    if (!state_->cv.wait_until(lock, deadline_after(timeout), [&] { return state_->finished; })) {
      return std::nullopt;
    }
  }
  return join();
}

void Task::detach() {
  if (thread_ != nullptr) {
    pthread_detach(thread_->id);
    delete std::exchange(thread_, nullptr);
  }
  // Dropping state makes id() return 0 and finished() return true.
  state_.reset();
}

bool on_small_stack() { return t_small_stack; }

// ---------------------------------------------------------------- full-stack workers

namespace {

// Lives on the caller's stack in run_on_full_stack; a worker touches it only while that caller
// waits.
struct DeepWork {
  std::move_only_function<void()> work;
  std::exception_ptr error;
  bool done = false;
  std::condition_variable cv;
};

// The workers of the process. Never destroyed: a worker ending after the statics would use it.
struct FullStackPool {
  std::mutex m;
  std::deque<DeepWork*> queue;
  // Both counts are guarded by m; busy never exceeds workers.
  std::size_t workers = 0;  // started and not ended
  std::size_t busy = 0;     // running a piece of work now
};

FullStackPool* g_full_stack_pool = nullptr;

FullStackPool& full_stack_pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Allocated and never freed, and neither is the replacement made in a forked child.
    g_full_stack_pool = new FullStackPool;
    // A child forked while workers ran has none of them (nor, maybe, a usable lock): it starts afresh.
    pthread_atfork(nullptr, nullptr, [] { g_full_stack_pool = new FullStackPool; });
  });
  return *g_full_stack_pool;
}

// Runs jobs until the queue is empty and then ends; idle workers do not wait, so later work may
// start new ones.
void full_stack_worker(FullStackPool& pool) {
  std::unique_lock lock(pool.m);
  while (!pool.queue.empty()) {
    DeepWork* job = pool.queue.front();
    pool.queue.pop_front();
    ++pool.busy;
    lock.unlock();
    try {
      job->work();
    } catch (...) {
      job->error = std::current_exception();
    }
    job->work = nullptr;  // its captures go while the caller still waits
    lock.lock();
    --pool.busy;
    job->done = true;
    job->cv.notify_all();
  }
  // Decremented under m, so a caller deciding whether to spawn sees a consistent count.
  --pool.workers;
}

}  // namespace

void run_on_full_stack(std::move_only_function<void()> work) {
  // A thread with a default stack runs the work itself, inline.
  if (!t_small_stack) {
    work();
    return;
  }
  FullStackPool& pool = full_stack_pool();
  DeepWork job;
  job.work = std::move(work);
  std::unique_lock lock(pool.m);
  pool.queue.push_back(&job);
  // Spawns a worker when under kFullStackWorkers and the queue is longer than the idle workers.
  // For example, with workers 2 and busy 1 there is one idle worker, so a queue of 2 spawns
  // another.
  if (pool.workers < kFullStackWorkers && pool.queue.size() > pool.workers - pool.busy) {
    // Counted before unlocking, so concurrent callers do not spawn past the limit.
    ++pool.workers;
    lock.unlock();
    // The worker is a default-stack Task, so the work it runs is not sent back to the pool.
    auto started = Task::spawn([&pool] { full_stack_worker(pool); }, "kelo-deep");
    lock.lock();
    if (started) {
      started->detach();
    } else if (--pool.workers == 0 && !job.done) {
      // Nobody is left to run it: it fails here rather than wait for ever.
      std::erase(pool.queue, &job);
      throw std::runtime_error("cannot start a thread: " + started.error());
    }
  }
  // done is set under pool.m, so the wait uses that lock with the job's own cv.
  job.cv.wait(lock, [&] { return job.done; });
  lock.unlock();
  // An exception from the work is rethrown on the caller's thread.
  if (job.error) std::rethrow_exception(job.error);
}

// ---------------------------------------------------------------- FairMutex

struct FairMutex::Impl {
  struct Waiter {
    bool granted = false;
  };
  std::mutex m;
  std::condition_variable cv;
  bool locked = false;
  std::deque<Waiter*> queue;
};

FairMutex::FairMutex() : impl_(std::make_unique<Impl>()) {}
FairMutex::~FairMutex() = default;

void FairMutex::lock() { (void)lock(CancelToken::never(), kNoDeadline); }

bool FairMutex::try_lock() {
  std::lock_guard<std::mutex> g(impl_->m);
  // Fails while others are queued, so try_lock cannot jump ahead of waiters.
  if (impl_->locked || !impl_->queue.empty()) return false;
  impl_->locked = true;
  return true;
}

bool FairMutex::lock(const CancelToken& token, Deadline deadline) {
  std::unique_lock<std::mutex> lock(impl_->m);
  if (!impl_->locked && impl_->queue.empty()) {
    impl_->locked = true;
    return true;
  }
  Impl::Waiter me;
  impl_->queue.push_back(&me);
  // Wake every waiter on each hand-over; each checks its own flag.
  detail::wait_cv(impl_->cv, impl_->m, lock, &token, deadline, [&] { return me.granted; });
  // Checked even after a cancel or timeout, since unlock may have handed the lock over just then;
  // the lock is then held and must be kept.
  if (me.granted) return true;
  // Only a waiter that was not granted is still queued; unlock pops the one it grants.
  std::erase(impl_->queue, &me);
  return false;
}

std::size_t FairMutex::waiting() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->queue.size();
}

void FairMutex::unlock() {
  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->queue.empty()) {
    impl_->locked = false;
    return;
  }
  // Hand the lock straight to the oldest waiter: it stays locked throughout.
  Impl::Waiter* next = impl_->queue.front();
  impl_->queue.pop_front();
  // `locked` stays true, so no newcomer can take the lock between unlock and the grantee waking.
  next->granted = true;
  impl_->cv.notify_all();
}

}  // namespace kelo::task
