#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "handlers/run_steps.hpp"
#include "platform/task/park.hpp"

namespace kelo::handlers {
namespace {

// Jobs that hold until the test lets them go, counting how many hold at once.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int holding = 0;
  int finished = 0;
  bool open = false;

  void hold() {
    std::unique_lock lock(m);
    ++holding;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --holding;
    ++finished;
  }
  // Waits (at most 60 s) until `n` jobs hold.
  bool wait_holding(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding == n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(LevelPool, ALevelWiderThanThePoolWaitsForFreeThreads) {
  Gate gate;
  std::vector<std::size_t> jobs;
  {
    LevelPool pool(4);
    for (int i = 0; i < 10; ++i) jobs.push_back(pool.add([&] { gate.hold(); }));
    ASSERT_TRUE(gate.wait_holding(4));
    // Four threads, every one held: the other six jobs wait for a free one.
    EXPECT_EQ(pool.workers(), 4u);
    {
      std::lock_guard lock(gate.m);
      EXPECT_EQ(gate.holding, 4);
      EXPECT_EQ(gate.finished, 0);
    }
    gate.release();
    for (std::size_t j : jobs) pool.wait(j);
    EXPECT_EQ(gate.finished, 10);
  }
  EXPECT_EQ(jobs, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(LevelPool, WithoutThreadsTheWaitingThreadRunsTheJobsInOrder) {
  std::vector<int> order;
  std::vector<std::thread::id> ran_on;
  {
    LevelPool pool(0);
    for (int i = 0; i < 5; ++i) {
      pool.add([&, i] {
        order.push_back(i);
        ran_on.push_back(std::this_thread::get_id());
      });
    }
    EXPECT_TRUE(order.empty());
    pool.wait(2);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pool.workers(), 0u);
  }
  // The rest ran when the pool closed.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(LevelPool, TheProcessStepThreadsAreSharedByEveryLevel) {
  Gate gate;
  LevelPool busy;  // another run's level, holding every step thread of the process (and one more job for its own)
  for (std::size_t i = 0; i <= kProcessStepThreads; ++i) busy.add([&] { gate.hold(); });
  ASSERT_TRUE(gate.wait_holding(static_cast<int>(kProcessStepThreads)));
  EXPECT_EQ(busy.workers(), kProcessStepThreads);
  {
    // This level gets no thread of its own: its steps wait for the level's thread, and run there.
    LevelPool level;
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 3; ++i) level.add([&] { ran_on.push_back(std::this_thread::get_id()); });
    EXPECT_EQ(level.workers(), 0u);
    level.wait(2);
    EXPECT_EQ(ran_on, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  }
  gate.release();
}

// A slot that counts how many of its holders are parked now.
struct CountedSlot final : task::Parkable {
  std::mutex m;
  int parked = 0;
  int most = 0;
  void park() override {
    std::lock_guard lock(m);
    most = std::max(most, ++parked);
  }
  void unpark() override {
    std::lock_guard lock(m);
    --parked;
  }
};

TEST(LevelPool, StepsWaitingForAPersonLeaveTheStepThreadsAndTheRunsSlotsToOthers) {
  Gate gate;
  auto run_slot = std::make_shared<CountedSlot>();
  {
    task::HeldSlot held(run_slot);  // the slot of the run that makes the level
    LevelPool waiting;
    for (std::size_t i = 0; i <= kProcessStepThreads; ++i) waiting.add([&] {
      task::Parked parked;
      gate.hold();
    });
    ASSERT_TRUE(gate.wait_holding(static_cast<int>(kProcessStepThreads)));
    EXPECT_EQ(waiting.workers(), kProcessStepThreads);
    {
      std::lock_guard lock(run_slot->m);
      EXPECT_EQ(run_slot->parked, static_cast<int>(kProcessStepThreads));
    }
    // Every step thread there is waits, none of them counts: another level gets threads of its own
    // (for all its jobs but the one its own thread takes).
    LevelPool other;
    std::vector<std::size_t> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(other.add([] {}));
    EXPECT_EQ(other.workers(), 2u);
    for (std::size_t j : jobs) other.wait(j);
    gate.release();
  }
  EXPECT_EQ(run_slot->parked, 0);
}

}  // namespace
}  // namespace kelo::handlers
