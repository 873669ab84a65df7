/*
 * Tests the observe screen's state layer. layout_pipeline_graph turns pipeline steps and logged
 * events into nodes with levels and statuses. observe_refresh and load_pipeline_view read runs,
 * graphs and events from a log filled by real fixture runs. Selection, event expansion and the
 * paged event window are checked too, along with handle_key's key table, where an open fork popup
 * takes the keys before the panes do.
 */
#include <gtest/gtest.h>

#include "cli/observe/draw.hpp"
#include "cli/observe/loop.hpp"
#include "cli/observe/state.hpp"
#include "fixture.hpp"
#include "platform/tui/buffer.hpp"

namespace kelo::cli::observe {
namespace {

using testing::ObserveProject;
using V = std::vector<std::string>;

// Without a tool the step is an agent step whose first field is "agent_" plus the id and whose
// second is "t"; with a tool it is a tool step, which the graph labels "tool:" plus the tool name.
config::PipelineStep step(std::string id, std::vector<std::string> deps, std::string tool = "") {
  config::PipelineStep s;
  s.id = std::move(id);
  s.depends_on = std::move(deps);
  if (tool.empty()) s.kind = config::AgentStep{"agent_" + s.id, "t"};
  else s.kind = config::ToolStep{tool, {}};
  return s;
}

// Node levels in node order, which the tables compare with expected vectors.
std::vector<std::size_t> levels(const PipelineView& v) {
  std::vector<std::size_t> out;
  for (const auto& n : v.nodes) out.push_back(n.level);
  return out;
}

// An event of the given kind on stream "s", with "t" as the third argument.
events::Event event(events::EventKind kind) { return events::Event::create("s", std::move(kind), "t"); }

TEST(Layout, LevelsTable) {
  struct Case {
    std::vector<config::PipelineStep> steps;
    std::vector<std::size_t> levels;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {{step("a", {}), step("b", {"a"}), step("c", {"a"}), step("d", {"b", "c"})}, {0, 1, 1, 2}, {1, 2, 1}},
      // Listed before its dependency: the passes repeat until nothing changes.
      {{step("d", {"b"}), step("b", {"a"}), step("a", {})}, {2, 1, 0}, {1, 1, 1}},
      {{step("x", {"nobody"})}, {1}, {0, 1}},
      // A cycle stops after n + 1 passes with growing levels.
      {{step("a", {"b"}), step("b", {"a"})}, {5, 6}, {0, 0, 0, 0, 0, 1, 1}},
      {{}, {}, {0}},
  };
  // Each step's level is one more than its deepest dependency, and an unknown dependency counts as
  // level 0: "x" on "nobody" gets level 1, so sizes are {0, 1}. For the cycle, three passes give a
  // = 1, b = 2, then 3, 4, then 5, 6; sizes hold seven entries with one node each at 5 and 6. No
  // steps still give one empty level.
  for (const auto& c : cases) {
    auto v = layout_pipeline_graph(c.steps, {});
    EXPECT_EQ(levels(v), c.levels);
    EXPECT_EQ(v.level_sizes, c.sizes);
  }
  // a completes with false and is Failed; t completes and starts again, so it is Running; skipped
  // s is Pending; ghost names no step and changes none of the three nodes.
  auto v = layout_pipeline_graph({step("a", {}), step("t", {"a"}, "greet"), step("s", {"a"})},
                                 {event(events::WorkflowNodeStarted{"a", ""}),
                                  event(events::WorkflowNodeCompleted{"a", false}),
                                  event(events::WorkflowNodeStarted{"t", ""}),
                                  event(events::WorkflowNodeCompleted{"t", true}),
                                  event(events::WorkflowNodeStarted{"t", ""}),  // a retry runs again
                                  event(events::StepSkipped{"s", "when"}),
                                  event(events::WorkflowNodeStarted{"ghost", ""})});
  EXPECT_EQ(v.nodes[0].status, NodeStatus::Failed);
  EXPECT_EQ(v.nodes[0].label, "agent_a");
  EXPECT_EQ(v.nodes[1].status, NodeStatus::Running);
  EXPECT_EQ(v.nodes[1].label, "tool:greet");
  EXPECT_EQ(v.nodes[2].status, NodeStatus::Pending);

  // A step that ended in an error records no completion: still running at its run's end, it failed.
  // A later run on the same stream starts it again.
  for (auto end : {events::EventKind(events::WorkflowCompleted{false}),
                   events::EventKind(events::PipelineCompleted{"p", false, std::nullopt, "boom"})}) {
    auto ended = layout_pipeline_graph({step("a", {}), step("b", {"a"})},
                                       {event(events::WorkflowNodeStarted{"a", ""}),
                                        event(events::WorkflowNodeCompleted{"a", true}),
                                        event(events::WorkflowNodeStarted{"b", ""}), event(end)});
    EXPECT_EQ(ended.nodes[0].status, NodeStatus::Ok);
    EXPECT_EQ(ended.nodes[1].status, NodeStatus::Failed);
    auto again = layout_pipeline_graph({step("a", {})}, {event(events::WorkflowNodeStarted{"a", ""}), event(end),
                                                         event(events::WorkflowNodeStarted{"a", ""})});
    EXPECT_EQ(again.nodes[0].status, NodeStatus::Running);
  }
}

TEST_F(ObserveProject, RunsGraphAndSelectionFromRealRuns) {
  // The main run gets the input who=me.
  ASSERT_TRUE(run("main", {{"who", "me"}}));
  ASSERT_FALSE(run("broken"));
  ObserveApp a = app();
  ASSERT_TRUE(observe_refresh(a));
  ASSERT_EQ(a.runs.size(), 2u);
  // Newest first: the broken run, made last, is at index 0.
  EXPECT_EQ(a.runs[0].pipeline, "broken");
  EXPECT_EQ(a.runs[0].status, RunStatus::Failed);
  ASSERT_TRUE(load_pipeline_view(a));
  ASSERT_TRUE(a.pipeline_view);
  EXPECT_FALSE(a.pipeline_error);
  ASSERT_EQ(a.pipeline_view->nodes.size(), 2u);
  EXPECT_EQ(a.pipeline_view->nodes[0].status, NodeStatus::Ok);
  EXPECT_EQ(a.pipeline_view->nodes[1].status, NodeStatus::Failed);
  EXPECT_EQ(a.pipeline_view->nodes[1].label, "tool:fail");
  // Loading a run selects its last event.
  EXPECT_EQ(a.selected_event, a.events.size() - 1);

  a.selected_run = 1;
  ASSERT_TRUE(load_pipeline_view(a));
  EXPECT_EQ(levels(*a.pipeline_view), (std::vector<std::size_t>{0, 1, 1, 2}));
  EXPECT_EQ(a.pipeline_view->level_sizes, (std::vector<std::size_t>{1, 2, 1}));
  for (const auto& n : a.pipeline_view->nodes) EXPECT_EQ(n.status, NodeStatus::Ok) << n.id;

  // Enter on a node selects its start event; Enter on an event expands it, twice collapses.
  a.selected_node = 2;
  a.focus = Pane::Pipeline;
  // Moves the focus to Events and selects the WorkflowNodeStarted event of node c.
  jump_to_node_events(a);
  EXPECT_EQ(a.focus, Pane::Events);
  ASSERT_NE(a.events[a.selected_event].kind.get_if<events::WorkflowNodeStarted>(), nullptr);
  EXPECT_EQ(a.events[a.selected_event].kind.get_if<events::WorkflowNodeStarted>()->node_id, "c");
  // Expands the selected event; the second call collapses it again.
  activate_event_row(a);
  EXPECT_EQ(a.expanded_events, (std::vector<std::size_t>{a.selected_event}));
  activate_event_row(a);
  EXPECT_TRUE(a.expanded_events.empty());

  // A new run above keeps the selection on the same stream.
  const std::string selected = a.runs[1].stream_id;
  ASSERT_TRUE(run("main"));
  ASSERT_TRUE(observe_refresh(a));
  ASSERT_EQ(a.runs.size(), 3u);
  EXPECT_EQ(a.selected_run, 2u);
  EXPECT_EQ(a.runs[a.selected_run].stream_id, selected);
}

TEST_F(ObserveProject, PipelineFileChoiceAndFallbackGraph) {
  ASSERT_TRUE(run("main"));
  ObserveApp a = app();
  ASSERT_TRUE(observe_refresh(a));
  // Only a .yaml file: it is loaded.
  std::filesystem::rename(root_ / "pipelines/main.yml", root_ / "pipelines/main.yaml");
  ASSERT_TRUE(load_pipeline_view(a));
  EXPECT_FALSE(a.pipeline_error);
  EXPECT_EQ(a.pipeline_view->level_sizes, (std::vector<std::size_t>{1, 2, 1}));
  // Neither: the error is kept and the graph is a chain of the started nodes.
  std::filesystem::remove(root_ / "pipelines/main.yaml");
  ASSERT_TRUE(load_pipeline_view(a));
  ASSERT_TRUE(a.pipeline_error);
  EXPECT_TRUE(a.pipeline_error->starts_with("pipeline config not loadable: ")) << *a.pipeline_error;
  ASSERT_EQ(a.pipeline_view->nodes.size(), 4u);
  EXPECT_EQ(levels(*a.pipeline_view), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(a.pipeline_view->nodes[0].label, "");
  for (const auto& n : a.pipeline_view->nodes) EXPECT_EQ(n.status, NodeStatus::Ok);
  // The fallback keeps the first start of each node.
  auto v = layout_pipeline_graph({}, {});
  EXPECT_EQ(v.level_sizes, (std::vector<std::size_t>{0}));
}

TEST_F(ObserveProject, EventWindowPagesEarlierEvents) {
  struct Case {
    std::size_t n, start;
  } cases[] = {{0, 0}, {100, 0}, {101, 1}, {250, 150}};
  // Each synthetic stream holds a request plus n − 1 node starts, n events in all; the n = 0
  // stream still gets its request and is skipped in the checks.
  auto s = store();
  for (const auto& c : cases) {
    const std::string id = "synthetic-" + std::to_string(c.n);
    auto req = events::Event::create(id, events::PipelineRequested{"main", {}}, "t");
    ASSERT_TRUE(s->append(req));
    for (std::size_t i = 1; i < c.n; ++i) {
      auto e = events::Event::create(id, events::WorkflowNodeStarted{"a", std::to_string(i)}, "t");
      ASSERT_TRUE(s->append(e));
    }
  }
  ObserveApp a = app();
  ASSERT_TRUE(observe_refresh(a));
  for (const auto& c : cases) {
    if (c.n == 0) continue;
    for (std::size_t i = 0; i < a.runs.size(); ++i)
      if (a.runs[i].stream_id == "synthetic-" + std::to_string(c.n)) a.selected_run = i;
    ASSERT_TRUE(load_pipeline_view(a));
    // All n events are loaded, but the window starts at n − 100 when n is above 100: 101 gives 1
    // and 250 gives 150.
    EXPECT_EQ(a.events.size(), c.n);
    EXPECT_EQ(a.events_window_start, c.start) << c.n;
    EXPECT_EQ(a.selected_event, c.n - 1);
  }
  // 250 events: Up walks to the first shown event, then onto the load-earlier row.
  a.focus = Pane::Events;
  // Event 150 is the first one shown: Up moves onto the load-earlier row, a second Up stays there
  // and Down returns to 150.
  a.selected_event = 150;
  ForkSpawner none = [](const std::string&, const std::string&, std::uint64_t) { return std::optional<std::string>(); };
  ASSERT_TRUE(handle_key(a, tui::Key::of(tui::KeyCode::Up), none));
  EXPECT_TRUE(a.load_earlier_selected);
  ASSERT_TRUE(handle_key(a, tui::Key::of(tui::KeyCode::Up), none));
  EXPECT_TRUE(a.load_earlier_selected);
  ASSERT_TRUE(handle_key(a, tui::Key::of(tui::KeyCode::Down), none));
  EXPECT_FALSE(a.load_earlier_selected);
  EXPECT_EQ(a.selected_event, 150u);
  ASSERT_TRUE(handle_key(a, tui::Key::of(tui::KeyCode::Up), none));
  // Enter on that row moves the window start back by 100, 150 to 50, and keeps the row selected;
  // the next Enter reaches 0, where the row goes away and event 0 is selected.
  ASSERT_TRUE(handle_key(a, tui::Key::of(tui::KeyCode::Enter), none));
  EXPECT_EQ(a.events_window_start, 50u);
  EXPECT_TRUE(a.load_earlier_selected);
  ASSERT_TRUE(handle_key(a, tui::Key::of(tui::KeyCode::Enter), none));
  EXPECT_EQ(a.events_window_start, 0u);
  EXPECT_FALSE(a.load_earlier_selected);
  EXPECT_EQ(a.selected_event, 0u);
}

TEST_F(ObserveProject, KeyTable) {
  // Two runs of main, so the runs list has two entries to move between.
  ASSERT_TRUE(run("main"));
  ASSERT_TRUE(run("main"));
  ObserveApp a = app();
  ASSERT_TRUE(observe_refresh(a));
  ASSERT_TRUE(load_pipeline_view(a));
  int spawned = 0;
  ForkSpawner spawn = [&](const std::string&, const std::string&, std::uint64_t) {
    ++spawned;
    return std::optional<std::string>();
  };
  using tui::Key;
  using tui::KeyCode;
  auto press = [&](Key k) { ASSERT_TRUE(handle_key(a, k, spawn)); };
  // Tab cycles Runs, Pipeline, Events and back to Runs; BackTab with Shift goes the other way.
  press(Key::of(KeyCode::Tab));
  EXPECT_EQ(a.focus, Pane::Pipeline);
  press(Key::of(KeyCode::Tab));
  press(Key::of(KeyCode::Tab));
  EXPECT_EQ(a.focus, Pane::Runs);
  press(Key::of(KeyCode::BackTab, tui::kShift));
  EXPECT_EQ(a.focus, Pane::Events);
  a.focus = Pane::Runs;
  // j and Down move down the runs and stop at index 1, the last of two; k moves up.
  press(Key::character(U'j'));
  EXPECT_EQ(a.selected_run, 1u);
  press(Key::of(KeyCode::Down));
  EXPECT_EQ(a.selected_run, 1u);
  press(Key::character(U'k'));
  EXPECT_EQ(a.selected_run, 0u);
  // f sets the frozen state.
  press(Key::character(U'f'));
  EXPECT_TRUE(a.frozen);
  // None of these keys asks to quit: capital Q, Ctrl-C with Alt or with Shift, and Left.
  for (Key k : {Key::character(U'Q'), Key::character(U'c', tui::kControl | tui::kAlt),
                Key::character(U'c', tui::kControl | tui::kShift), Key::of(KeyCode::Left)}) {
    press(k);
    EXPECT_FALSE(a.quit_requested);
  }
  // The popup takes every key: q and Esc do not end the screen while it is open.
  a.focus = Pane::Pipeline;
  // Down selects node b in the pipeline pane; R opens the popup for the selected run and node.
  press(Key::of(KeyCode::Down));
  press(Key::character(U'R'));
  ASSERT_TRUE(a.fork_popup);
  EXPECT_EQ(a.fork_popup->from_step, "b");
  EXPECT_EQ(a.fork_popup->parent_stream_id, a.runs[0].stream_id);
  press(Key::character(U'r'));
  // The popup takes Tab, so the focus stays on Pipeline; q in the confirm phase closes the popup
  // without quitting.
  press(Key::of(KeyCode::Tab));
  EXPECT_EQ(a.focus, Pane::Pipeline);
  press(Key::character(U'q'));
  EXPECT_FALSE(a.fork_popup);
  EXPECT_FALSE(a.quit_requested);
  press(Key::character(U'R'));
  // Enter calls the spawner once and moves to Running, where q and Ctrl-C leave the popup open and
  // Esc closes it.
  press(Key::of(KeyCode::Enter));
  EXPECT_EQ(spawned, 1);
  ASSERT_TRUE(a.fork_popup);
  EXPECT_TRUE(std::holds_alternative<ForkRunning>(a.fork_popup->phase));
  press(Key::character(U'q'));
  press(Key::character(U'c', tui::kControl));
  EXPECT_TRUE(a.fork_popup);
  press(Key::of(KeyCode::Esc));
  EXPECT_FALSE(a.fork_popup);
  // With no popup, q, Esc and Ctrl-C each ask to quit.
  for (Key k : {Key::character(U'q'), Key::of(KeyCode::Esc), Key::character(U'c', tui::kControl)}) {
    a.quit_requested = false;
    press(k);
    EXPECT_TRUE(a.quit_requested);
  }
  // No run: R does nothing; a failed spawn shows as a failed popup.
  ObserveApp empty;
  ASSERT_TRUE(handle_key(empty, Key::character(U'R'), spawn));
  EXPECT_FALSE(empty.fork_popup);
  a.quit_requested = false;
  press(Key::character(U'R'));
  // A spawner returning text reports failure, and the popup moves to Failed with that text as its
  // error.
  ForkSpawner broken = [](const std::string&, const std::string&, std::uint64_t) {
    return std::optional<std::string>("no thread");
  };
  ASSERT_TRUE(handle_key(a, Key::of(KeyCode::Enter), broken));
  ASSERT_TRUE(std::holds_alternative<ForkFailed>(a.fork_popup->phase));
  EXPECT_EQ(std::get<ForkFailed>(a.fork_popup->phase).error, "no thread");
}

}  // namespace
}  // namespace kelo::cli::observe
