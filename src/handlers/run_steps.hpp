// The steps of a run's road that the driver (run_pipeline.cpp) and fork-resume
// (resume_pipeline.cpp) both take. Internal to handlers: nothing outside this module includes it.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/dag.hpp"
#include "config/pipeline.hpp"
#include "platform/task/park.hpp"
#include "platform/task/task.hpp"

namespace kelo::handlers {

// A pipeline's execution plan and the number of steps its levels hold.
struct PlannedLevels {
  config::ExecutionPlan plan;
  std::size_t step_count = 0;
};

// Builds the pipeline's execution plan and counts its steps. Error: "failed to build execution plan: {}".
std::expected<PlannedLevels, std::string> plan_levels(const config::PipelineConfig& pipeline);

// The most threads a level's steps run on, and the most step threads of all runs in the process.
inline constexpr std::size_t kLevelWorkers = 16;
inline constexpr std::size_t kProcessStepThreads = 16;
// The most step threads whose steps wait for a person without counting against kProcessStepThreads.
inline constexpr std::size_t kMaxParkedStepThreads = 1024;

// Runs the jobs of one level, in the order they are added, on the level's own thread (the one that
// waits for them) and at most `max_workers` threads of its own, taken from the process's
// kProcessStepThreads: a job added while more jobs wait than the level's threads can take at once
// starts a thread, later jobs wait for a free one; a thread whose level has no job waiting ends. So a
// level of one step runs it on its own thread, and a level goes on when no thread can be had (all
// taken by other runs, or none can be started). A level made on a small stack (a served run's:
// platform/task) starts its threads with small stacks too. Jobs must not throw.
//
// A step thread whose job waits for a person (task::Parked) gives its share of kProcessStepThreads
// back meanwhile, and the slots of the thread that made the pool (a served run's) with it, so runs
// waiting for answers leave the budget to the others; once the answer comes it takes them again
// before its step goes on, waiting for a share like a new thread would. Past kMaxParkedStepThreads
// such threads, a waiting step keeps its share, so step threads number at most the two bounds
// together.
class LevelPool {
 public:
  explicit LevelPool(std::size_t max_workers = kLevelWorkers)
      : max_workers_(max_workers), inherited_(task::held_slots()), small_(task::on_small_stack()) {}
  LevelPool(const LevelPool&) = delete;
  LevelPool& operator=(const LevelPool&) = delete;
  // Runs the jobs still waiting, then joins the threads.
  ~LevelPool();

  // Adds a job; returns its index (0, 1, … in the order of adding).
  std::size_t add(std::move_only_function<void()> job);
  // Returns once job `index` has run; runs waiting jobs on this thread meanwhile. `before_blocking`,
  // when given, runs (without the pool's lock) each time the thread is about to block until another
  // thread's job ends.
  void wait(std::size_t index, const std::function<void()>& before_blocking = {});
  // The threads started so far.
  std::size_t workers() const;

 private:
  void work();
  // Starts a step thread for the waiting jobs when they need one and one can be had; under the lock.
  void start_worker();
  // Runs the oldest waiting job with the lock released; the lock is held again on return.
  void run_next(std::unique_lock<std::mutex>& lock);

  const std::size_t max_workers_;
  const task::SlotList inherited_;  // the slots of the thread that made the pool
  const bool small_;                // made on a small stack
  mutable std::mutex m_;
  std::condition_variable cv_;  // a job was added or ended
  std::vector<std::move_only_function<void()>> jobs_;
  std::vector<bool> done_;
  std::deque<std::size_t> waiting_;
  std::vector<task::Task> threads_;
  std::size_t live_ = 0;  // step threads that have not ended
  std::size_t idle_ = 0;  // of those, the ones not running a job
  bool cannot_spawn_ = false;
};

// The items in their order, `sep` between each two.
std::string join_texts(const std::vector<std::string>& items, std::string_view sep);

}  // namespace kelo::handlers
