/*
 * Exercises the task library: cancellation tokens, channels, one-shot channels, tasks, the fair
 * mutex, slot parking and small-stack offloading. The cancellation tests build token trees in
 * which a child sees its parent's cancel. cancel_later cancels a root from a spawned task while
 * the test thread blocks on a child, so every wait kind must end by cancellation long before its
 * 30 s deadline. Channel and one-shot tests check ordering, closing, time-outs and that concurrent
 * producers lose nothing. The Parked tests compare the order of calls recorded by logging Parkable
 * slots, and the SmallStacks tests check that on_full_stack moves work to another thread and
 * limits how much runs at once to kFullStackWorkers.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/task/channel.hpp"
#include "platform/task/oneshot.hpp"
#include "platform/task/park.hpp"
#include "platform/task/task.hpp"

using namespace kelo::task;
using namespace std::chrono_literals;

namespace {

// Cancels `token` from another thread after `delay`.
Task cancel_later(CancelToken token, Clock::duration delay) {
  // The returned Task lets the caller join the canceller, and the tests below rely on a copied
  // token sharing cancellation with the token it was copied from.
  return *Task::spawn([token, delay] {
    std::this_thread::sleep_for(delay);
    token.cancel();
  });
}

}  // namespace

// The tree is root→a→a1 and root→b, so cancelling a reaches a1 only, and cancelling root then
// reaches b.
TEST(CancelToken, TreeCancelsDescendantsOnly) {
  CancelToken root;
  auto a = root.child();
  auto a1 = a.child();
  auto b = root.child();
  a.cancel();
  EXPECT_TRUE(a.cancelled());
  EXPECT_TRUE(a1.cancelled());
  EXPECT_FALSE(b.cancelled());
  EXPECT_FALSE(root.cancelled());
  root.cancel();
  EXPECT_TRUE(b.cancelled());
  // A child made after the parent was cancelled is born cancelled.
  EXPECT_TRUE(root.child().cancelled());
  // The never token ignores cancel.
  auto n = CancelToken::never();
  n.cancel();
  EXPECT_FALSE(n.cancelled());
  EXPECT_FALSE(n.child().cancelled());
}

// on_cancel returns a registration whose lifetime controls the callback: `gone` is destroyed
// before cancel, so its callback never runs, and the second cancel() runs nothing again.
TEST(CancelToken, CallbacksRunOnceAndUnregister) {
  CancelToken t;
  int ran = 0, dropped = 0;
  // `keep` must outlive the cancel() call; if it were a temporary, the callback would be
  // unregistered like `gone`.
  auto keep = t.on_cancel([&] { ++ran; });
  {
    auto gone = t.on_cancel([&] { ++dropped; });
  }
  t.cancel();
  t.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on a cancelled token runs at once.
  int late = 0;
  auto r = t.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// Each case blocks on a child token while cancel_later cancels its root, so cancellation has to
// travel down the tree and interrupt that particular wait.
TEST(CancelToken, CancelWakesEveryKindOfWait) {
  struct Case {
    const char* name;
    std::function<bool(const CancelToken&)> wait;  // true when the wait ended by cancellation
  };
  const std::vector<Case> cases = {
      {"wait_for", [](const CancelToken& t) { return t.wait_for(30s); }},
      {"wait", [](const CancelToken& t) { t.wait(); return t.cancelled(); }},
      {"poll on wake fd",
       [](const CancelToken& t) {
         // Nothing is ever written to the pipe, so poll can end only through the token or the 30 s
         // deadline.
         int p[2];
         EXPECT_EQ(::pipe(p), 0);
         struct pollfd fd {p[0], POLLIN, 0};
         auto r = poll_until(std::span(&fd, 1), &t, deadline_after(30s));
         ::close(p[0]);
         ::close(p[1]);
         return r.status == PollStatus::Cancelled;
       }},
      {"channel recv",
       [](const CancelToken& t) {
         Channel<int> ch;
         return ch.recv(t, deadline_after(30s)).error() == RecvError::Cancelled;
       }},
      {"oneshot recv",
       [](const CancelToken& t) {
         auto [tx, rx] = OneShot<int>::make();
         return rx.recv(t).error() == RecvError::Cancelled;
       }},
      {"fair mutex",
       [](const CancelToken& t) {
         // This thread already holds the mutex, so lock(t) blocks until the token cancels and
         // returns false; the later unlock releases the first lock.
         FairMutex m;
         m.lock();
         bool got = m.lock(t);
         m.unlock();
         return !got;
       }},
      {"bounded send_wait",
       [](const CancelToken& t) {
         // With capacity 1, the second send reports Full instead of blocking, so send_wait has to
         // wait for room that never comes.
         Channel<int> ch(1);
         EXPECT_EQ(ch.send(1), SendStatus::Ok);
         EXPECT_EQ(ch.send(2), SendStatus::Full);
         return ch.send_wait(3, t) == SendStatus::Cancelled;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelToken root;
    auto tok = root.child();
    auto start = Clock::now();
    // The 30 ms delay lets the wait start first. The 10 s bound below shows the wait was woken
    // instead of running into its 30 s deadline.
    auto canceller = cancel_later(root, 30ms);
    EXPECT_TRUE(c.wait(tok));
    EXPECT_LT(Clock::now() - start, 10s);
    // Joining before the next iteration keeps each canceller tied to its own root.
    ASSERT_TRUE(canceller.join());
  }
}

TEST(CancelToken, DeadlinesEndWaits) {
  CancelToken t;
  EXPECT_FALSE(t.wait_for(10ms));
  Channel<int> ch;
  EXPECT_EQ(ch.recv(t, deadline_after(10ms)).error(), RecvError::TimedOut);
  // A zero-length span of descriptors still sleeps until the deadline and reports TimedOut.
  struct pollfd none[1];
  EXPECT_EQ(poll_until(std::span(none, 0), &t, deadline_after(10ms)).status, PollStatus::TimedOut);
  // Saturating deadlines never overflow into the past.
  EXPECT_EQ(deadline_after_secs(UINT64_MAX), kNoDeadline);
  // Adding the largest duration to now would overflow; the result must still lie in the future.
  EXPECT_GT(deadline_after(Clock::duration::max()), Clock::now());
}

TEST(Channel, OrderCloseAndDrain) {
  Channel<std::string> ch;
  // An empty channel that is still open reports TimedOut from try_recv, not Closed.
  EXPECT_EQ(ch.try_recv().error(), RecvError::TimedOut);
  ch.send("a");
  ch.send("b");
  // After close, queued values are still delivered in order, and only then does recv report
  // Closed.
  ch.close();
  EXPECT_EQ(ch.send("c"), SendStatus::Closed);
  EXPECT_EQ(*ch.recv(), "a");
  EXPECT_EQ(*ch.try_recv(), "b");
  EXPECT_EQ(ch.recv().error(), RecvError::Closed);
  EXPECT_EQ(ch.try_recv().error(), RecvError::Closed);
}

// Each producer p sends p*kEach+i, which makes every value in 0..7999 unique; producer 2 with i=5
// sends 4005. seen therefore has to count each exactly once.
TEST(Channel, CloseWakesBlockedReceiverAndManyProducersLoseNothing) {
  Channel<int> ch;
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<Task> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(*Task::spawn([ch, p] {
      for (int i = 0; i < kEach; ++i) ch.send(p * kEach + i);
    }));
  }
  std::vector<int> seen(kProducers * kEach, 0);
  for (int i = 0; i < kProducers * kEach; ++i) {
    auto v = ch.recv(CancelToken::never(), deadline_after(10s));
    ASSERT_TRUE(v);
    seen[*v]++;
  }
  for (auto& p : producers) ASSERT_TRUE(p.join());
  for (int c : seen) ASSERT_EQ(c, 1);
  // The closer closes the channel 20 ms into the blocking recv, which must then return Closed
  // rather than wait out its 10 s deadline.
  auto closer = *Task::spawn([ch] {
    std::this_thread::sleep_for(20ms);
    ch.close();
  });
  EXPECT_EQ(ch.recv(CancelToken::never(), deadline_after(10s)).error(), RecvError::Closed);
}

TEST(OneShot, ValueSenderGoneAndReceiverGone) {
  {
    auto [tx, rx] = OneShot<int>::make();
    EXPECT_TRUE(tx.send(7));
    // A one-shot accepts one value; the second send fails.
    EXPECT_FALSE(tx.send(8));
    // A value present at the deadline wins over the time-out.
    EXPECT_EQ(*rx.recv(CancelToken::never(), Clock::now() - 1s), 7);
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    // The sender moves into the task, and moving it again into `gone` drops it at the end of the
    // body without sending, so the receiver sees Closed.
    auto t = *Task::spawn([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      auto gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv(CancelToken::never(), deadline_after(10s)).error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    // With the sender alive but silent, only the deadline ends recv.
    EXPECT_EQ(rx.recv(CancelToken::never(), deadline_after(10ms)).error(), RecvError::TimedOut);
  }
}

// The failure text is "task <id>" plus a suffix. A std::exception's what() is quoted with its
// inner quotes backslash-escaped, and an exception of another type gives just " panicked".
TEST(TaskTest, JoinReportsEscapingExceptions) {
  struct Case {
    std::function<void()> body;
    std::string suffix;  // expected end of the failure text; empty = success
  };
  const std::vector<Case> cases = {
      {[] {}, ""},
      {[] { throw std::runtime_error("bad \"x\""); }, " panicked with message \"bad \\\"x\\\"\""},
      {[] { throw 42; }, " panicked"},
  };
  for (const auto& c : cases) {
    auto t = Task::spawn(c.body);
    ASSERT_TRUE(t);
    auto r = t->join();
    if (c.suffix.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "task " + std::to_string(t->id()) + c.suffix);
    }
    // After join, joinable is false whether the body succeeded or threw.
    EXPECT_FALSE(t->joinable());
  }
}

// join_for returns an empty optional on time-out and leaves the task joinable, so it can be joined
// again once the body ends.
TEST(TaskTest, JoinForTimesOutThenJoins) {
  CancelToken stop;
  auto t = *Task::spawn([stop] { stop.wait_for(30s); });
  EXPECT_FALSE(t.join_for(20ms).has_value());
  EXPECT_TRUE(t.joinable());
  EXPECT_FALSE(t.finished());
  stop.cancel();
  auto r = t.join_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(t.finished());
}

// Leaving the scope runs the Task destructor, which waits for the body; that keeps the reference
// capture of `done` valid and makes it true by the check.
TEST(TaskTest, DestroyingUnjoinedTaskJoins) {
  std::atomic<bool> done{false};
  {
    auto t = *Task::spawn([&] {
      std::this_thread::sleep_for(20ms);
      done = true;
    });
  }
  EXPECT_TRUE(done);
}

// The test thread holds the lock while five waiters queue one at a time, so the grant order after
// unlock must be 0 to 4.
TEST(FairMutexTest, GrantsInArrivalOrder) {
  FairMutex m;
  m.lock();
  std::vector<int> order;
  std::mutex order_m;
  std::vector<Task> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(*Task::spawn([&, i] {
      m.lock();
      {
        std::lock_guard<std::mutex> g(order_m);
        order.push_back(i);
      }
      m.unlock();
    }));
    // Let waiter i queue before i+1 starts.
    for (int spin = 0; spin < 10000 && m.waiting() != static_cast<std::size_t>(i + 1); ++spin) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(m.waiting(), static_cast<std::size_t>(i + 1));
  }
  // try_lock fails while the lock is held, whatever the queue holds.
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  for (auto& w : waiters) ASSERT_TRUE(w.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // All waiters have finished, so the lock is free and this thread takes it.
  EXPECT_TRUE(m.try_lock());
  // A waiter that gave up leaves the queue: the lock is free afterwards.
  EXPECT_FALSE(m.lock(CancelToken(), deadline_after(10ms)));
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// The cancel delay grows by 200 µs per round (0 to 3.8 ms), so cancel() lands at different points
// in the workers' registration loops.
TEST(CancelToken, RegistrationsRacingCancelRunOnce) {
  for (int round = 0; round < 20; ++round) {
    CancelToken root;
    auto tok = root.child();
    CancelToken release;  // keeps the last registration of each worker alive past cancel()
    std::atomic<int> ran{0};
    std::atomic<int> dropped_ran{0};
    std::vector<Task> workers;
    for (int w = 0; w < 4; ++w) {
      workers.push_back(*Task::spawn([&, tok, release] {
        // Registrations made and dropped while the cancel runs: each runs at most once.
        for (int i = 0; i < 100; ++i) {
          // Each registration is destroyed at the end of its iteration, possibly while cancel() is
          // running its callbacks.
          auto reg = tok.on_cancel([&] { dropped_ran++; });
        }
        auto kept = tok.on_cancel([&] { ran++; });
        // Blocking on `release` keeps `kept` registered until after root.cancel().
        release.wait_for(10s);
      }));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    root.cancel();
    // cancel() has run every callback registered before it; later ones ran at registration.
    for (int i = 0; i < 2000 && ran.load() < 4; ++i) std::this_thread::sleep_for(1ms);
    release.cancel();
    for (auto& w : workers) ASSERT_TRUE(w.join());
    // Each of the 4 workers' kept callbacks runs exactly once, either during cancel() or at
    // registration.
    EXPECT_EQ(ran.load(), 4);
    // 4 workers × 100 short-lived registrations bound how often dropped callbacks can have run.
    EXPECT_LE(dropped_ran.load(), 400);
  }
}

namespace {
// Writes what is done to it, in order.
struct LoggedSlot final : Parkable {
  LoggedSlot(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  // Each call is logged with the slot's name, so the test can check which slot was parked and in
  // what order.
  void park() override { log.push_back("park " + name); }
  void unpark() override { log.push_back("unpark " + name); }
  std::vector<std::string>& log;
  std::string name;
};
}  // namespace

// held_run gives this thread the run's slot, and held_slots() snapshots it for the worker. The
// worker holds step itself and inherits run.
TEST(Parked, GivesBackTheThreadsSlotsOnceAndTakesThemAgain) {
  std::vector<std::string> log;
  auto run = std::make_shared<LoggedSlot>(log, "run");
  auto step = std::make_shared<LoggedSlot>(log, "step");
  { Parked none; }  // a thread that holds nothing gives nothing back
  HeldSlot held_run(run);
  SlotList of_run = held_slots();
  std::thread worker([&] {
    // A thread working for the run: its wait frees its own slot and the run's.
    InheritSlots inherited(of_run);
    HeldSlot held_step(step);
    // Only the outermost Parked parks; the nested one adds nothing, so the log holds a single
    // park/unpark pair per slot.
    Parked outer;
    { Parked inner; }
  });
  worker.join();
  // The thread's own slot is parked before the inherited one and unparked in reverse order.
  EXPECT_EQ(log, (std::vector<std::string>{"park step", "park run", "unpark run", "unpark step"}));
  // The worker's slots were its own: this thread holds the run's alone.
  log.clear();
  { Parked parked; }
  // Only run is parked here, so the worker's step slot and inheritance ended with that thread.
  EXPECT_EQ(log, (std::vector<std::string>{"park run", "unpark run"}));
}

namespace {
// Writes what is done to it, in order, entries and exits included.
struct SharedSlot final : Parkable {
  explicit SharedSlot(std::vector<std::string>& log) : log(log) {}
  void enter() override { log.push_back("enter"); }
  void leave() override { log.push_back("leave"); }
  void park() override { log.push_back("park"); }
  void unpark() override { log.push_back("unpark"); }
  std::vector<std::string>& log;
};

// The size of the calling thread's stack.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  // pthread_getattr_np is a GNU extension; a failure returns 0, which fails any size check below.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Goes `depth` frames of 4 KiB deep; the number of frames.
int deep(int depth) {
  // volatile keeps the 4 KiB frame from being optimised away. Each frame adds frame[0]=1, so
  // deep(256) returns 257 after about 1 MiB of stack.
  volatile char frame[4096];
  frame[0] = 1;
  if (depth == 0) return frame[0];
  return deep(depth - 1) + frame[0];
}
}  // namespace

// The expected log fixes the exact order of enter, leave, park and unpark across HeldSlot,
// Resting, NotResting, Parked and InheritSlots, so changing any guard's calls shows up here.
TEST(Parked, SlotsLearnWhenTheirThreadsWorkWaitOrRest) {
  std::vector<std::string> log;
  auto run = std::make_shared<SharedSlot>(log);
  {
    HeldSlot held(run);
    { NotResting nothing; }  // not resting: nothing to undo
    {
      Resting resting;
      { Resting again; }  // nested: rests once
      {
        NotResting working;  // the resting thread runs a step itself
        Parked parked;
      }
    }
    SlotList of_run = held_slots();
    // The step thread inherits the run's slots with the flag set, and its guard ends when the
    // thread exits before the join.
    std::thread step([&] { InheritSlots entered_for_it(of_run, true); });
    step.join();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"enter", "leave", "enter", "park", "unpark", "leave", "enter", "leave",
                                           "leave"}));
}

TEST(SmallStacks, DeepWorkOfASmallStackRunsOnAFullOne) {
  std::thread::id full_thread = std::this_thread::get_id();
  // The test thread itself is not on a small stack, so on_full_stack runs the body in place and
  // returns its value.
  EXPECT_FALSE(on_small_stack());
  // Elsewhere it runs in place.
  EXPECT_EQ(on_full_stack([] { return std::this_thread::get_id(); }), full_thread);

  std::size_t small_size = 0;
  bool small = false;
  std::thread::id waiter, worker;
  std::size_t worker_size = 0;
  int depth_sum = 0;
  std::string thrown;
  auto task = Task::spawn_small([&] {
    small = on_small_stack();
    // Inside spawn_small, the thread's stack is exactly kSmallStackBytes.
    small_size = own_stack_size();
    waiter = std::this_thread::get_id();
    // A megabyte of frames: far past the small stack, fine on a worker's.
    depth_sum = on_full_stack([&] {
      worker = std::this_thread::get_id();
      worker_size = own_stack_size();
      EXPECT_FALSE(on_small_stack());
      return deep(256);
    });
    try {
      // An exception thrown on the worker is rethrown in the caller with its message intact.
      on_full_stack([] { throw std::runtime_error("from the worker"); });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
  });
  ASSERT_TRUE(task);
  ASSERT_TRUE(task->join());
  EXPECT_TRUE(small);
  EXPECT_EQ(small_size, kSmallStackBytes);
  EXPECT_NE(worker, waiter);
  EXPECT_GE(worker_size, std::size_t{2} << 20);
  EXPECT_EQ(depth_sum, 257);
  EXPECT_EQ(thrown, "from the worker");
}

// Forty small-stack tasks each call on_full_stack, and every body blocks until `open`. The main
// thread waits until kFullStackWorkers bodies run at once, which needs kWaiters to be at least
// kFullStackWorkers. `most` then shows that no more than that ever ran together.
TEST(SmallStacks, AtMostTheWorkersRunDeepWorkAtOnce) {
  constexpr int kWaiters = 40;
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, done = 0;
  bool open = false;
  std::vector<Task> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    auto t = Task::spawn_small([&] {
      on_full_stack([&] {
        std::unique_lock lock(m);
        most = std::max(most, ++running);
        // Wakes the main thread so it re-checks `running` after each body starts.
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --running;
        ++done;
      });
    });
    ASSERT_TRUE(t);
    waiters.push_back(std::move(*t));
  }
  {
    std::unique_lock lock(m);
    // Every worker there may be takes work at once, and the rest waits for them.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return running == static_cast<int>(kFullStackWorkers); }));
    // Opening releases the running bodies, which lets the queued ones take their places until all
    // 40 are done.
    open = true;
    cv.notify_all();
  }
  for (auto& t : waiters) ASSERT_TRUE(t.join());
  EXPECT_EQ(done, kWaiters);
  EXPECT_EQ(most, static_cast<int>(kFullStackWorkers));
}
