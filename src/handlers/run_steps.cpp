#include "handlers/run_steps.hpp"

#include <atomic>
#include <utility>

#include "platform/task/park.hpp"

namespace kelo::handlers {

namespace {

// The step threads of every level of every run in the process.
std::atomic<std::size_t> g_step_threads{0};

bool take_step_thread() {
  std::size_t n = g_step_threads.load();
  while (n < kProcessStepThreads) {
    if (g_step_threads.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void give_back_step_thread() { g_step_threads.fetch_sub(1); }

// The step threads whose step waits for a person and gave its share back.
std::atomic<std::size_t> g_parked_step_threads{0};

// A step thread's share of the budget, given back while its step waits for a person (while fewer
// than kMaxParkedStepThreads do; past them a waiting step keeps its share). Taken again at once
// when the answer comes, even past the budget: a thread that had to wait for a share could wait on
// idle threads of levels whose steps are themselves waiting to go on.
struct StepThreadSlot final : task::Parkable {
  void park() override {
    std::size_t n = g_parked_step_threads.load();
    while (n < kMaxParkedStepThreads) {
      if (g_parked_step_threads.compare_exchange_weak(n, n + 1)) {
        released() = true;
        give_back_step_thread();
        return;
      }
    }
  }
  void unpark() override {
    if (!std::exchange(released(), false)) return;
    g_step_threads.fetch_add(1);
    g_parked_step_threads.fetch_sub(1);
  }
  // One slot object serves every step thread; whether this one's share is given back is the thread's.
  static bool& released() {
    thread_local bool r = false;
    return r;
  }
};

const std::shared_ptr<task::Parkable>& step_thread_slot() {
  static const std::shared_ptr<task::Parkable> slot = std::make_shared<StepThreadSlot>();
  return slot;
}

}  // namespace

std::expected<PlannedLevels, std::string> plan_levels(const config::PipelineConfig& pipeline) {
  auto plan = config::ExecutionPlan::build(pipeline);
  if (!plan) return std::unexpected("failed to build execution plan: " + plan.error().display());
  PlannedLevels out{std::move(*plan), 0};
  for (const auto& level : out.plan.levels) out.step_count += level.size();
  return out;
}

LevelPool::~LevelPool() {
  std::vector<task::Task> threads;
  {
    std::unique_lock lock(m_);
    while (!waiting_.empty()) run_next(lock);
    closing_ = true;
    threads = std::move(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) (void)t.join();
}

std::size_t LevelPool::add(std::move_only_function<void()> job) {
  std::unique_lock lock(m_);
  const std::size_t index = jobs_.size();
  jobs_.push_back(std::move(job));
  done_.push_back(false);
  waiting_.push_back(index);
  if (!cannot_spawn_ && threads_.size() < max_workers_ && take_step_thread()) {
    // A thread that cannot be started (the process is out of threads or memory) leaves the job to
    // the threads there are and to the level's own.
    bool started = false;
    try {
      auto t = task::Task::spawn(
          [this] {
            {
              // The steps run for the run that made the level: a wait for a person frees its slots too.
              task::InheritSlots inherited(inherited_);
              task::HeldSlot held(step_thread_slot());
              work();
            }
            give_back_step_thread();
          },
          "step");
      if (t) {
        threads_.push_back(std::move(*t));
        started = true;
      }
    } catch (const std::exception&) {
    }
    if (!started) {
      give_back_step_thread();
      cannot_spawn_ = true;
    }
  }
  lock.unlock();
  cv_.notify_all();
  return index;
}

void LevelPool::wait(std::size_t index) {
  std::unique_lock lock(m_);
  while (!done_[index]) {
    if (!waiting_.empty()) run_next(lock);
    else cv_.wait(lock);
  }
}

std::size_t LevelPool::workers() const {
  std::lock_guard lock(m_);
  return threads_.size();
}

void LevelPool::work() {
  std::unique_lock lock(m_);
  for (;;) {
    if (!waiting_.empty()) run_next(lock);
    else if (closing_) return;
    else cv_.wait(lock);
  }
}

void LevelPool::run_next(std::unique_lock<std::mutex>& lock) {
  const std::size_t index = waiting_.front();
  waiting_.pop_front();
  std::move_only_function<void()> job = std::move(jobs_[index]);
  lock.unlock();
  job();
  job = nullptr;  // its captures go before the job counts as done
  lock.lock();
  done_[index] = true;
  cv_.notify_all();
}

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace kelo::handlers
