// The observe screen's state: the runs of the log, the selected run's events and step graph, the
// selections and the fork-resume popup, with the operations that fill it from the log and from
// the project's pipeline files. Everything here only reads the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/logview/run_list.hpp"
#include "cli/observe/fork_state.hpp"
#include "config/pipeline.hpp"
#include "events/event.hpp"
#include "events/store/store.hpp"

namespace kelo::cli::observe {

enum class Pane : std::uint8_t { Runs, Pipeline, Events };

enum class NodeStatus : std::uint8_t { Pending, Running, Ok, Failed };

struct GraphNode {
  std::string id;
  std::string label;  // the agent name, or "tool:{}" with the tool name
  std::size_t level = 0;
  NodeStatus status = NodeStatus::Pending;
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct PipelineView {
  std::vector<GraphNode> nodes;         // one per step, in step order
  std::vector<std::size_t> level_sizes;  // nodes per level; never empty
  friend bool operator==(const PipelineView&, const PipelineView&) = default;
};

// The number of events a view load shows, and how many more "load earlier" reveals.
inline constexpr std::size_t kEventWindow = 100;

struct ObserveApp {
  std::filesystem::path project_root;
  events::EventStorePtr store;
  std::vector<RunSummary> runs;
  std::size_t selected_run = 0;
  std::vector<events::Event> events;
  std::size_t selected_event = 0;
  std::size_t events_window_start = 0;
  bool load_earlier_selected = false;
  std::vector<std::size_t> expanded_events;
  std::optional<PipelineView> pipeline_view;
  std::optional<std::string> shown_stream;  // the run whose events and graph are loaded
  std::size_t selected_node = 0;
  std::optional<std::string> pipeline_error;
  std::optional<ForkPopup> fork_popup;
  Pane focus = Pane::Runs;
  bool frozen = false;
  bool quit_requested = false;
};

// Reloads `runs`, keeping the selection on the same stream id (row 0 when it is gone).
// Error: the texts of `load_runs`; nothing changes then.
std::expected<void, std::string> observe_refresh(ObserveApp& app);

// Reads the selected run's events and lays out its graph: from its pipeline file when that loads,
// else from the events' WorkflowNodeStarted order (the file's error then in `pipeline_error`).
// Resets the event window to the last 100 events and every selection.
// Error: "failed to read stream {}: {}"; nothing changes then.
std::expected<void, std::string> load_pipeline_view(ObserveApp& app);

// `load_pipeline_view` for a live reload: when the same run is shown again, the step selected
// before stays selected (by step id), so a fork starts where the user chose.
std::expected<void, std::string> reload_pipeline_view(ObserveApp& app);

// Every event of the stream. Error: "failed to read stream {}: {}".
std::expected<std::vector<events::Event>, std::string> read_run_stream(events::EventStore& store,
                                                                       const std::string& stream_id);

// Levels by longest dependency path (at most n + 1 passes, so cycles end), statuses from the
// node events; a node still running when its run ends (WorkflowCompleted, PipelineCompleted) has
// failed.
PipelineView layout_pipeline_graph(const std::vector<config::PipelineStep>& steps,
                                   const std::vector<events::Event>& events);

// Enter in the events pane: load 100 earlier events, or expand/collapse the selected event.
void activate_event_row(ObserveApp& app);

// Enter in the pipeline pane: select the selected node's first start event and focus the events.
// A start event hidden behind the load-earlier row is revealed.
void jump_to_node_events(ObserveApp& app);

}  // namespace kelo::cli::observe
