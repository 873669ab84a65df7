/*
 * Tests the fork-resume flow of the observe screen. A popup opened on the selected run and node is
 * confirmed with Enter through a ForkSpawner and moves to Running. A fork run, either directly by
 * run_fork or by a worker from spawn_fork_resume, yields a ForkOutcome that comes over a
 * ForkChannel. poll_fork_progress and apply_fork_outcome then tie that outcome to the popup by its
 * fork id and move the popup to Done or Failed. The channel test checks that senders wait while
 * the queue is full and return once it is closed.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include "cli/observe/fork.hpp"
#include "cli/observe/loop.hpp"
#include "fixture.hpp"

namespace kelo::cli::observe {
namespace {

using testing::ObserveProject;
using namespace std::chrono_literals;

// Builds a ForkJob for a parent stream and step, with its fifth field value-initialised, a fresh
// cancel token and fork id 1 unless given.
ForkJob job(const std::filesystem::path& root, const std::string& parent, const std::string& step, std::uint64_t id = 1) {
  return ForkJob{root, parent, step, id, {}, task::CancelToken()};
}

// An app whose popup is Running for `parent` at `step`.
void running_popup(ObserveApp& a, const std::string& parent, const std::string& step) {
  // Clears any popup and selects the run whose stream id is parent (run 0 if none matches), then
  // loads its graph and selects the node named step, because open_fork_popup takes the run and the
  // step from the selection.
  a.fork_popup.reset();
  a.selected_run = 0;
  for (std::size_t i = 0; i < a.runs.size(); ++i)
    if (a.runs[i].stream_id == parent) a.selected_run = i;
  ASSERT_TRUE(load_pipeline_view(a));
  for (std::size_t i = 0; i < a.pipeline_view->nodes.size(); ++i)
    if (a.pipeline_view->nodes[i].id == step) a.selected_node = i;
  open_fork_popup(a);
  ASSERT_TRUE(a.fork_popup);
  ASSERT_EQ(a.fork_popup->from_step, step);
  // This spawner starts nothing and reports no error, so Enter only moves the popup to Running and
  // no worker exists.
  ForkSpawner none = [](const std::string&, const std::string&, std::uint64_t) { return std::optional<std::string>(); };
  ASSERT_TRUE(handle_fork_popup_key(a, tui::Key::of(tui::KeyCode::Enter), none));
  ASSERT_TRUE(std::holds_alternative<ForkRunning>(a.fork_popup->phase));
}

TEST_F(ObserveProject, ForkFromTheScreenFollowsItsOwnRun) {
  ASSERT_TRUE(run("main"));
  ObserveApp a = app();
  ASSERT_TRUE(observe_refresh(a));
  const std::string parent = a.runs[0].stream_id;

  // An earlier fork of the same run and step, before the popup opens, never counts as its run.
  auto earlier = run_fork(job(root_, parent, "a", 99));
  // This fork finishes before the popup opens; the checks below show the progress tick does not
  // adopt its stream or its events.
  ASSERT_TRUE(earlier.result) << earlier.result.error();
  ASSERT_TRUE(observe_refresh(a));
  running_popup(a, parent, "a");
  ASSERT_TRUE(poll_fork_progress(a));
  EXPECT_FALSE(a.fork_popup->new_stream_id);
  EXPECT_TRUE(a.fork_popup->live_events.empty());

  // The popup's own worker: found by the progress tick, then its outcome moves the popup to Done.
  auto channel = ForkChannel::create();
  ASSERT_TRUE(channel);
  // The worker gets the popup's own fork id, which is what ties its stream and outcome to this
  // popup.
  const std::uint64_t id = a.fork_popup->fork_id;
  auto worker = spawn_fork_resume(job(root_, parent, "a", id), *channel);
  ASSERT_TRUE(worker);
  // Waits up to 60 s for the channel's notify descriptor to become readable; poll returns 1 only
  // when that one descriptor is ready, so a timeout fails the test.
  struct pollfd p{channel->notify_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  ASSERT_TRUE(worker->join());
  auto outcome = channel->try_recv();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->result) << outcome->result.error();
  // Exactly one outcome is queued per worker.
  EXPECT_FALSE(channel->try_recv());
  // The progress tick finds the new stream before the outcome is applied and fills the live log
  // from it.
  ASSERT_TRUE(poll_fork_progress(a));
  ASSERT_TRUE(a.fork_popup->new_stream_id);
  EXPECT_EQ(*a.fork_popup->new_stream_id, *outcome->result);
  EXPECT_FALSE(a.fork_popup->live_events.empty());

  // The first fork's outcome (same run, same step) leaves the popup alone.
  ForkOutcome other{*earlier.result, parent, "a", 99};
  // The call succeeds, but fork id 99 is not the popup's, so the popup stays Running.
  ASSERT_TRUE(apply_fork_outcome(a, other));
  EXPECT_TRUE(std::holds_alternative<ForkRunning>(a.fork_popup->phase));
  ASSERT_TRUE(apply_fork_outcome(a, *outcome));
  ASSERT_TRUE(std::holds_alternative<ForkDone>(a.fork_popup->phase));
  EXPECT_EQ(std::get<ForkDone>(a.fork_popup->phase).new_stream_id, *outcome->result);
  // The runs are reloaded on Done: the original run, the earlier fork and the new fork.
  EXPECT_EQ(a.runs.size(), 3u);
  // Enter opens the new run.
  ForkSpawner none = [](const std::string&, const std::string&, std::uint64_t) { return std::optional<std::string>(); };
  // In the Done phase Enter closes the popup, selects the new run and loads its four-node graph.
  ASSERT_TRUE(handle_fork_popup_key(a, tui::Key::of(tui::KeyCode::Enter), none));
  EXPECT_FALSE(a.fork_popup);
  EXPECT_EQ(a.runs[a.selected_run].stream_id, *outcome->result);
  ASSERT_TRUE(a.runs[a.selected_run].fork);
  EXPECT_EQ(a.runs[a.selected_run].fork->parent_stream_id, parent);
  ASSERT_TRUE(a.pipeline_view);
  EXPECT_EQ(a.pipeline_view->nodes.size(), 4u);
}

TEST_F(ObserveProject, ForkFailures) {
  ASSERT_TRUE(run("main"));
  ASSERT_FALSE(run("broken"));
  ObserveApp a = app();
  ASSERT_TRUE(observe_refresh(a));
  // Runs are listed newest first, so the broken run, which ran last, is at index 0.
  const std::string broken = a.runs[0].stream_id, main = a.runs[1].stream_id;

  // Re-running a failing tool step: the fork's failure text comes back unchanged, and the new run
  // shows as failed in the runs after the reload.
  running_popup(a, broken, "a");
  // Forking broken at step a runs a and then b again, and b fails once more.
  auto failed = run_fork(job(root_, broken, "a", a.fork_popup->fork_id));
  ASSERT_FALSE(failed.result);
  EXPECT_TRUE(failed.result.error().starts_with("deterministic tool step 'b' failed: ")) << failed.result.error();
  ASSERT_TRUE(apply_fork_outcome(a, failed));
  ASSERT_TRUE(std::holds_alternative<ForkFailed>(a.fork_popup->phase));
  EXPECT_EQ(std::get<ForkFailed>(a.fork_popup->phase).error, failed.result.error());
  // The failed fork appears as a third run; being newest, it sits at index 0 with status Failed.
  EXPECT_EQ(a.runs.size(), 3u);
  EXPECT_EQ(a.runs[0].status, RunStatus::Failed);

  // The fork's own refusal comes back unchanged.
  auto refused = run_fork(job(root_, main, "nope"));
  ASSERT_FALSE(refused.result);
  EXPECT_FALSE(refused.result.error().empty());

  // A project that no longer loads.
  write("project.yml", "name: [unclosed\n");
  auto unloadable = run_fork(job(root_, main, "a"));
  ASSERT_FALSE(unloadable.result);
  EXPECT_TRUE(unloadable.result.error().starts_with("failed to load project: ")) << unloadable.result.error();
  EXPECT_EQ(unloadable.parent_stream_id, main);
  EXPECT_EQ(unloadable.from_step, "a");

  // Confirm then Esc: nothing runs and nothing is written.
  auto before = store()->max_global_id();
  ASSERT_TRUE(before);
  a.fork_popup.reset();
  open_fork_popup(a);
  int spawned = 0;
  ForkSpawner count = [&](const std::string&, const std::string&, std::uint64_t) {
    ++spawned;
    return std::optional<std::string>();
  };
  // Esc in the confirm phase closes the popup without calling the spawner.
  ASSERT_TRUE(handle_fork_popup_key(a, tui::Key::of(tui::KeyCode::Esc), count));
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(*store()->max_global_id(), *before);
}

TEST(ForkChannelTest, SendersWaitForRoomAndGiveUpWhenClosed) {
  // A channel with room for one outcome.
  auto ch = ForkChannel::create(1);
  ASSERT_TRUE(ch);
  task::CancelToken token;
  ch->send(ForkOutcome{std::string("s1"), "p", "a", 1}, token);
  // The lambda holds a copy of the channel that shares its queue; with the one slot taken, this
  // send waits.
  auto t = task::Task::spawn([c = *ch, token] { c.send(ForkOutcome{std::string("s2"), "p", "a", 2}, token); });
  ASSERT_TRUE(t);
  // After 50 ms the sender is still waiting for room.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(t->finished());
  auto first = ch->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->fork_id, 1u);
  // Receiving the first outcome frees the slot, so the waiting send completes and the task can be
  // joined.
  ASSERT_TRUE(t->join());
  EXPECT_EQ(ch->try_recv()->fork_id, 2u);
  EXPECT_FALSE(ch->try_recv());
  // The slot is filled again, so the next sender waits until close() makes its send return.
  ch->send(ForkOutcome{std::string("s3"), "p", "a", 3}, token);
  auto blocked = task::Task::spawn([c = *ch, token] { c.send(ForkOutcome{std::string("s4"), "p", "a", 4}, token); });
  ASSERT_TRUE(blocked);
  ch->close();
  ASSERT_TRUE(blocked->join());
}

}  // namespace
}  // namespace kelo::cli::observe
