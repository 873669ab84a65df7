/*
 * Fills the observe state from the log and from the project's pipeline files. `observe_refresh`
 * rereads the run list and keeps the selection by stream id. `load_pipeline_view` reads the
 * selected run's whole stream, resets the event window and every selection, and lays out the step
 * graph from the pipeline file; when that file does not load, it uses the order in which nodes
 * started. `reload_pipeline_view` wraps it to keep the selected step when the same run is
 * reloaded. `layout_pipeline_graph` sets levels by longest dependency chain and statuses from node
 * events. The two Enter actions move the event window and the selections.
 */
#include "cli/observe/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "config/loader.hpp"

namespace kelo::cli::observe {

std::expected<void, std::string> observe_refresh(ObserveApp& app) {
  std::optional<std::string> remembered;
  // Captured before the runs are replaced; an out-of-range selection remembers nothing and falls
  // to row 0.
  if (app.selected_run < app.runs.size()) remembered = app.runs[app.selected_run].stream_id;
  auto runs = load_runs(app.store, std::nullopt);
  // Returns before `app.runs` changes, so a failed read leaves the state as it was.
  if (!runs) return std::unexpected(runs.error());
  app.runs = std::move(*runs);
  app.selected_run = 0;
  if (remembered) {
    for (std::size_t i = 0; i < app.runs.size(); ++i) {
      if (app.runs[i].stream_id == *remembered) {
        app.selected_run = i;
        break;
      }
    }
  }
  return {};
}

std::expected<std::vector<events::Event>, std::string> read_run_stream(events::EventStore& store,
                                                                       const std::string& stream_id) {
  auto events = store.read_stream(stream_id, 1);
  if (!events) return std::unexpected(events.error().after(fmt::format("failed to read stream {}: ", stream_id)));
  return std::move(*events);
}

namespace {

std::filesystem::path pipeline_file(const std::filesystem::path& root, const std::string& pipeline) {
  std::filesystem::path yml = root / "pipelines" / (pipeline + ".yml");
  std::error_code ec;
  // A `.yml` entry of any type wins, even a dangling link. Only when it is absent, or its status
  // cannot be read, is the `.yaml` path returned, whether or not it exists; the load then reports
  // the missing file.
  if (std::filesystem::symlink_status(yml, ec).type() != std::filesystem::file_type::not_found && !ec) return yml;
  return root / "pipelines" / (pipeline + ".yaml");
}

// A chain of one step per started node, in the order the nodes first started.
std::vector<config::PipelineStep> steps_from_events(const std::vector<events::Event>& events) {
  std::vector<config::PipelineStep> steps;
  std::set<std::string> seen;
  for (const auto& e : events) {
    const auto* started = e.kind.get_if<events::WorkflowNodeStarted>();
    // A node started again adds no second step: the set insert fails on a repeat.
    if (!started || !seen.insert(started->node_id).second) continue;
    config::PipelineStep step;
    step.id = started->node_id;
    step.kind = config::AgentStep{};
    // Each step depends on the one before, giving a single chain with levels 0, 1, 2 in start
    // order.
    if (!steps.empty()) step.depends_on.push_back(steps.back().id);
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

std::expected<void, std::string> load_pipeline_view(ObserveApp& app) {
  // No run to show (an empty log): the view is cleared and this counts as success.
  if (app.selected_run >= app.runs.size()) {
    app.events.clear();
    app.pipeline_view.reset();
    app.shown_stream.reset();
    return {};
  }
  const RunSummary run = app.runs[app.selected_run];
  auto events = read_run_stream(*app.store, run.stream_id);
  // Returns before any field changes, as promised when the read fails.
  if (!events) return std::unexpected(events.error());
  app.events = std::move(*events);
  app.shown_stream = run.stream_id;
  const std::size_t n = app.events.size();
  app.expanded_events.clear();
  // The window shows the last `kEventWindow` events: 250 events start it at 150, 40 events at 0.
  // The selection goes to the newest event.
  app.events_window_start = n >= kEventWindow ? n - kEventWindow : 0;
  app.load_earlier_selected = false;
  app.selected_event = n == 0 ? 0 : n - 1;

  // Cleared first, so an earlier run's file error is not shown with this run.
  app.pipeline_error.reset();
  auto loaded = config::load_pipeline_file(pipeline_file(app.project_root, run.pipeline), config::Variables{});
  if (loaded) {
    app.pipeline_view = layout_pipeline_graph(loaded->steps, app.events);
  } else {
    app.pipeline_error = "pipeline config not loadable: " + loaded.error().display();
    app.pipeline_view = layout_pipeline_graph(steps_from_events(app.events), app.events);
  }
  // Back to the first node; `reload_pipeline_view` restores the chosen step afterwards.
  app.selected_node = 0;
  return {};
}

std::expected<void, std::string> reload_pipeline_view(ObserveApp& app) {
  // Taken before the load overwrites the stream, the graph and the node selection.
  const std::optional<std::string> stream = app.shown_stream;
  std::optional<std::string> step;
  if (app.pipeline_view && app.selected_node < app.pipeline_view->nodes.size()) {
    step = app.pipeline_view->nodes[app.selected_node].id;
  }
  if (auto r = load_pipeline_view(app); !r) return r;
  // The step is restored only when the same run is shown again and its id is still in the new
  // graph; otherwise the load's first-node selection stands.
  if (!step || !stream || !app.pipeline_view || app.shown_stream != stream) return {};
  const auto& nodes = app.pipeline_view->nodes;
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](const GraphNode& n) { return n.id == *step; });
  if (it != nodes.end()) app.selected_node = static_cast<std::size_t>(it - nodes.begin());
  return {};
}

PipelineView layout_pipeline_graph(const std::vector<config::PipelineStep>& steps,
                                   const std::vector<events::Event>& events) {
  std::map<std::string, std::size_t> level;
  const std::size_t n = steps.size();
  // Each pass sets every step to one more than its highest known dependency. Dependencies that are
  // not among the steps add nothing, but any listed dependency gives at least level 1. A, then B
  // after A, then C after A and B settle in one pass at 0, 1, 2. Steps listed before their
  // dependencies need more passes. A cycle keeps raising levels and stops at the pass cap.
  for (std::size_t pass = 0; pass <= n; ++pass) {
    bool changed = false;
    for (const auto& step : steps) {
      std::size_t l = 0;
      if (!step.depends_on.empty()) {
        std::size_t highest = 0;
        for (const auto& dep : step.depends_on) {
          auto it = level.find(dep);
          if (it != level.end()) highest = std::max(highest, it->second);
        }
        l = highest + 1;
      }
      // Duplicate step ids share one entry, so the later step's level is the one kept.
      auto [it, inserted] = level.try_emplace(step.id, l);
      if (inserted || it->second != l) {
        it->second = l;
        changed = true;
      }
    }
    if (!changed) break;
  }
  PipelineView view;
  std::size_t top = 0;
  for (const auto& [id, l] : level) top = std::max(top, l);
  // `top + 1` slots, or one slot when there are no steps, so the list is never empty.
  view.level_sizes.assign(level.empty() ? 1 : top + 1, 0);
  std::map<std::string, NodeStatus> status;
  // Events apply in log order, so each node's latest start or completion wins; a restarted node
  // goes back to Running.
  for (const auto& e : events) {
    if (const auto* s = e.kind.get_if<events::WorkflowNodeStarted>()) status[s->node_id] = NodeStatus::Running;
    if (const auto* c = e.kind.get_if<events::WorkflowNodeCompleted>())
      status[c->node_id] = c->success ? NodeStatus::Ok : NodeStatus::Failed;
    // A step that ends in an error (a failed model call, a cut) records no completion of its own:
    // one still running when its run ends did not succeed.
    if (e.kind.get_if<events::WorkflowCompleted>() || e.kind.get_if<events::PipelineCompleted>()) {
      // Only nodes running at that end event are failed; a node started after it counts as running
      // again.
      for (auto& [id, st] : status) {
        if (st == NodeStatus::Running) st = NodeStatus::Failed;
      }
    }
  }
  for (const auto& step : steps) {
    GraphNode node;
    node.id = step.id;
    // Never throws: pass 0 always runs and inserts every step id.
    node.level = level.at(step.id);
    ++view.level_sizes[node.level];
    if (const auto* agent = std::get_if<config::AgentStep>(&step.kind)) node.label = agent->agent;
    else node.label = "tool:" + std::get<config::ToolStep>(step.kind).tool;
    // Steps without events stay Pending, and events for nodes that are not steps are ignored.
    if (auto it = status.find(step.id); it != status.end()) node.status = it->second;
    view.nodes.push_back(std::move(node));
  }
  return view;
}

void activate_event_row(ObserveApp& app) {
  // With no earlier events the row is just deselected. When 100 or fewer are hidden, the window
  // opens to the start and event 0 is selected. Otherwise it moves back 100, and the row stays
  // selected for the next press. A start of 150 goes to 50, then to 0.
  if (app.load_earlier_selected) {
    if (app.events_window_start == 0) {
      app.load_earlier_selected = false;
      return;
    }
    if (app.events_window_start <= kEventWindow) {
      app.events_window_start = 0;
      app.load_earlier_selected = false;
      app.selected_event = 0;
    } else {
      app.events_window_start -= kEventWindow;
    }
    return;
  }
  // Toggled by index into `events`; the list is cleared on each view load.
  auto it = std::find(app.expanded_events.begin(), app.expanded_events.end(), app.selected_event);
  if (it != app.expanded_events.end()) app.expanded_events.erase(it);
  else app.expanded_events.push_back(app.selected_event);
}

void jump_to_node_events(ObserveApp& app) {
  if (!app.pipeline_view || app.selected_node >= app.pipeline_view->nodes.size()) return;
  const std::string& id = app.pipeline_view->nodes[app.selected_node].id;
  // The first start event in log order. A node with no start event changes nothing, and focus
  // stays on the graph.
  for (std::size_t i = 0; i < app.events.size(); ++i) {
    const auto* s = app.events[i].kind.get_if<events::WorkflowNodeStarted>();
    if (!s || s->node_id != id) continue;
    app.selected_event = i;
    app.focus = Pane::Events;
    // Show the event: a start event behind the load-earlier row is revealed.
    if (i < app.events_window_start) app.events_window_start = i;
    app.load_earlier_selected = false;
    return;
  }
}

}  // namespace kelo::cli::observe
