#include "handlers/run_steps.hpp"

#include <condition_variable>
#include <utility>

#include "platform/task/park.hpp"

namespace kelo::handlers {

namespace {

// The step threads of every level of every run in the process: those that count against
// kProcessStepThreads, and those whose step waits for a person and gave their share back.
struct StepBudget {
  std::mutex m;
  std::condition_variable freed;
  std::size_t counted = 0;
  std::size_t parked = 0;
};

StepBudget& step_budget() {
  static StepBudget budget;
  return budget;
}

bool take_step_thread() {
  StepBudget& b = step_budget();
  std::lock_guard lock(b.m);
  if (b.counted >= kProcessStepThreads) return false;
  ++b.counted;
  return true;
}

void give_back_step_thread() {
  StepBudget& b = step_budget();
  {
    std::lock_guard lock(b.m);
    --b.counted;
  }
  b.freed.notify_one();
}

// A step thread's share of the budget, given back while its step waits for a person (while fewer
// than kMaxParkedStepThreads do; past them a waiting step keeps its share), and taken again before
// the step goes on, waiting for one to be free. That wait ends: a share is held only by a thread
// running a step (a thread with no step waiting ends), and the thread holds no share of its own
// while it waits for its run's slot, which it takes back first.
struct StepThreadSlot final : task::Parkable {
  void park() override {
    StepBudget& b = step_budget();
    {
      std::lock_guard lock(b.m);
      if (b.parked >= kMaxParkedStepThreads) return;
      ++b.parked;
      --b.counted;
    }
    released() = true;
    b.freed.notify_one();
  }
  void unpark() override {
    if (!std::exchange(released(), false)) return;
    StepBudget& b = step_budget();
    std::unique_lock lock(b.m);
    b.freed.wait(lock, [&] { return b.counted < kProcessStepThreads; });
    ++b.counted;
    --b.parked;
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
    threads = std::move(threads_);
  }
  for (auto& t : threads) (void)t.join();
}

std::size_t LevelPool::add(std::move_only_function<void()> job) {
  std::unique_lock lock(m_);
  const std::size_t index = jobs_.size();
  jobs_.push_back(std::move(job));
  done_.push_back(false);
  waiting_.push_back(index);
  start_worker();
  lock.unlock();
  cv_.notify_all();
  return index;
}

void LevelPool::start_worker() {
  // One waiting job is the level's own thread's; threads that wait for a job take the next ones.
  if (cannot_spawn_ || waiting_.size() <= idle_ + 1 || live_ >= max_workers_ || !take_step_thread()) return;
  // The thread works for the run that made the level; it is entered in the run's slots here, by a
  // thread working in them, so its start cannot wait for them.
  for (const auto& slot : inherited_) slot->enter();
  auto body = [this] {
    {
      // The steps run for the run that made the level: a wait for a person frees its slots too.
      task::InheritSlots inherited(inherited_, true);
      task::HeldSlot held(step_thread_slot());
      work();
    }
    give_back_step_thread();
  };
  // A thread that cannot be started (the process is out of threads or memory) leaves the job to the
  // threads there are and to the level's own.
  std::expected<task::Task, std::string> started = std::unexpected(std::string());
  try {
    started = small_ ? task::Task::spawn_small(std::move(body), "step") : task::Task::spawn(std::move(body), "step");
  } catch (const std::exception&) {
  }
  if (!started) {
    for (auto it = inherited_.rbegin(); it != inherited_.rend(); ++it) (*it)->leave();
    give_back_step_thread();
    cannot_spawn_ = true;
    return;
  }
  ++live_;
  ++idle_;
  threads_.push_back(std::move(*started));
}

void LevelPool::wait(std::size_t index, const std::function<void()>& before_blocking) {
  std::unique_lock lock(m_);
  while (!done_[index]) {
    if (!waiting_.empty()) {
      run_next(lock);
      continue;
    }
    if (before_blocking) {
      lock.unlock();
      before_blocking();
      lock.lock();
      if (done_[index] || !waiting_.empty()) continue;
    }
    cv_.wait(lock);
  }
}

std::size_t LevelPool::workers() const {
  std::lock_guard lock(m_);
  return threads_.size();
}

void LevelPool::work() {
  std::unique_lock lock(m_);
  while (!waiting_.empty()) {
    --idle_;
    run_next(lock);
    ++idle_;
  }
  --idle_;
  --live_;
}

void LevelPool::run_next(std::unique_lock<std::mutex>& lock) {
  const std::size_t index = waiting_.front();
  waiting_.pop_front();
  std::move_only_function<void()> job = std::move(jobs_[index]);
  lock.unlock();
  {
    // The level's own thread runs a step itself: it works for its run again meanwhile.
    task::NotResting working;
    job();
    job = nullptr;  // its captures go before the job counts as done
  }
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
