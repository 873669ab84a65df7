/*
 * Drives the observe screen: `run_observe` opens the log read-only, loads the runs and the first
 * view, checks that both descriptors are terminals, and puts the console in raw mode on the
 * alternate screen. It then loops: draw a frame, then wait for one event, which is a key, a
 * redraw, a signal, the end of input, a queued fork outcome or a timer deadline. Keys go through
 * `handle_key`, which gives every key to the fork popup while one is open and otherwise moves
 * focus or selection, or reloads. The one wait serves two deadlines: a 500 ms fork-progress tick
 * and a 2 s reload, which is skipped while frozen. Every exit after raw mode restores the console.
 * Leaving the loop also closes the channel, cancels the workers and joins them.
 */
#include "cli/observe/loop.hpp"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/logview/masked_store.hpp"
#include "cli/observe/draw.hpp"
#include "events/store/factory.hpp"
#include "platform/tui/console.hpp"

namespace kelo::cli::observe {

using tui::Key;
using tui::KeyCode;

// The view is reloaded only after the run list was read; a failed refresh leaves both the runs and
// the view as they were.
std::expected<void, std::string> reload(ObserveApp& app) {
  if (auto r = observe_refresh(app); !r) return r;
  return reload_pipeline_view(app);
}

namespace {

bool is_char(const Key& k, char32_t c) { return k.code == KeyCode::Char && k.ch == c; }

std::expected<void, std::string> move_up(ObserveApp& app) {
  switch (app.focus) {
    case Pane::Runs:
      // One row up, clamped: with no runs or at row 0 it stays 0, and a selection past the end is
      // pulled to the last row (selected 5 with 3 runs gives min(4, 2) = 2). Each move reloads the
      // view, so the graph and events follow the run.
      app.selected_run = app.runs.empty() || app.selected_run == 0 ? 0 : std::min(app.selected_run - 1, app.runs.size() - 1);
      return load_pipeline_view(app);
    case Pane::Pipeline:
      if (!app.pipeline_view || app.pipeline_view->nodes.empty()) app.selected_node = 0;
      else if (app.selected_node > 0) app.selected_node = std::min(app.selected_node - 1, app.pipeline_view->nodes.size() - 1);
      return {};
    case Pane::Events:
      // Nothing lies above the load-earlier row. At the top of the window, Up selects that row,
      // but only when earlier events exist (the window starts after 0).
      if (app.events.empty() || app.load_earlier_selected) return {};
      if (app.selected_event > app.events_window_start) --app.selected_event;
      else if (app.events_window_start > 0) app.load_earlier_selected = true;
      return {};
  }
  return {};
}

std::expected<void, std::string> move_down(ObserveApp& app) {
  switch (app.focus) {
    case Pane::Runs:
      app.selected_run = app.runs.empty() ? 0 : std::min(app.selected_run + 1, app.runs.size() - 1);
      return load_pipeline_view(app);
    case Pane::Pipeline:
      if (!app.pipeline_view || app.pipeline_view->nodes.empty()) app.selected_node = 0;
      else app.selected_node = std::min(app.selected_node + 1, app.pipeline_view->nodes.size() - 1);
      return {};
    case Pane::Events:
      if (app.events.empty()) return {};
      // Down from the load-earlier row lands on the first event the window shows.
      if (app.load_earlier_selected) {
        app.load_earlier_selected = false;
        app.selected_event = app.events_window_start;
      } else {
        app.selected_event = std::min(app.selected_event + 1, app.events.size() - 1);
      }
      return {};
  }
  return {};
}

}  // namespace

std::expected<void, std::string> handle_key(ObserveApp& app, const Key& key, const ForkSpawner& spawn) {
  // An open popup takes every key, q and Esc included, so the table below never sees them.
  if (app.fork_popup) return handle_fork_popup_key(app, key, spawn);
  // In raw mode Ctrl+C arrives as a key, so it quits like q and Esc. Quitting only sets the flag,
  // which the loop checks after its next draw.
  if (is_char(key, U'q') || key.code == KeyCode::Esc || (is_char(key, U'c') && key.modifiers == tui::kControl)) {
    app.quit_requested = true;
    return {};
  }
  switch (key.code) {
    case KeyCode::Tab:
      // Tab cycles Runs, Pipeline, Events; BackTab goes the other way.
      app.focus = app.focus == Pane::Runs ? Pane::Pipeline : app.focus == Pane::Pipeline ? Pane::Events : Pane::Runs;
      return {};
    case KeyCode::BackTab:
      app.focus = app.focus == Pane::Runs ? Pane::Events : app.focus == Pane::Events ? Pane::Pipeline : Pane::Runs;
      return {};
    case KeyCode::Up: return move_up(app);
    case KeyCode::Down: return move_down(app);
    case KeyCode::Enter:
      if (app.focus == Pane::Runs) return load_pipeline_view(app);
      if (app.focus == Pane::Pipeline) jump_to_node_events(app);
      else activate_event_row(app);
      return {};
    default: break;
  }
  // Only plain characters are left here. f stops just the timer reload, so r still reloads while
  // frozen.
  if (key.code != KeyCode::Char) return {};
  if (key.ch == U'k') return move_up(app);
  if (key.ch == U'j') return move_down(app);
  if (key.ch == U'f') app.frozen = !app.frozen;
  if (key.ch == U'r') return reload(app);
  if (key.ch == U'R') open_fork_popup(app);
  return {};
}

std::expected<int, std::string> run_observe(const ObserveOptions& options) {
  using clock = std::chrono::steady_clock;
  tzset();  // times are shown in the local zone as TZ says now
  auto store = events::open_store_async(options.store, events::StoreAccess::ReadOnly);
  if (!store) return std::unexpected(store.error().after("failed to open event store: "));
  ObserveApp app;
  app.project_root = options.project_dir;
  app.store = masked_reads(std::move(*store));
  // The log is read before the terminal checks, so a store error is reported without touching the
  // console.
  if (auto r = observe_refresh(app); !r) return std::unexpected(r.error());
  // A preselected stream id that is not in the log leaves row 0 selected.
  if (options.run) {
    for (std::size_t i = 0; i < app.runs.size(); ++i) {
      if (app.runs[i].stream_id == *options.run) {
        app.selected_run = i;
        break;
      }
    }
  }
  if (auto r = load_pipeline_view(app); !r) return std::unexpected(r.error());

  // A full-screen view needs a terminal on both sides; say which side is not one rather than the
  // terminal call's errno.
  for (auto [fd, name] : {std::pair{options.in_fd, "input"}, std::pair{options.out_fd, "output"}}) {
    if (::isatty(fd) == 0)
      return std::unexpected(fmt::format(
          "failed to enable raw mode: standard {} is not a terminal. kelo observe is a full-screen view: "
          "run it in a terminal, without a pipe or redirection; `kelo runs` and `kelo events` print the log as text",
          name));
  }
  // From here on, every error return restores the console first.
  auto console = tui::Console::enable_raw_mode(options.in_fd, options.out_fd);
  if (!console) return std::unexpected("failed to enable raw mode: " + console.error());
  if (auto r = (*console)->enter_alternate_screen(); !r) {
    (*console)->restore();
    return std::unexpected("failed to enter alternate screen: " + r.error());
  }
  if (auto size = (*console)->size(); !size) {
    (*console)->restore();
    return std::unexpected("failed to create terminal: " + size.error());
  }
  tui::Terminal terminal(**console);
  auto channel = ForkChannel::create();
  if (!channel) {
    (*console)->restore();
    return std::unexpected("failed to create terminal: " + channel.error());
  }
  task::CancelToken forks;  // the fork workers stop with the screen
  std::vector<task::Task> workers;
  // Captures `app`, `workers` and the channel by reference; it is only called from `handle_key`
  // inside the loop, while all three are alive. A worker that fails to start returns its text to
  // the popup. Only started workers are kept for joining.
  ForkSpawner spawn = [&](const std::string& parent, const std::string& step,
                          std::uint64_t id) -> std::optional<std::string> {
    auto worker = spawn_fork_resume(ForkJob{app.project_root, parent, step, id, options.discovery, forks}, *channel);
    if (!worker) return worker.error();
    workers.push_back(std::move(*worker));
    return std::nullopt;
  };

  constexpr auto kRefresh = std::chrono::seconds(2);
  constexpr auto kProgress = std::chrono::milliseconds(500);
  // Both deadlines start now, so the first wait times out at once: the progress tick runs first,
  // and the reload follows on the next pass.
  auto next_refresh = clock::now();
  auto next_progress = clock::now();
  std::expected<int, std::string> ended = 0;
  for (;;) {
    if (auto drawn = terminal.draw([&](tui::Buffer& frame) { draw_observe(frame, app); }); !drawn) {
      ended = std::unexpected("draw error: " + drawn.error());
      break;
    }
    if (app.quit_requested) break;
    // Returns at the earlier deadline, or sooner on input, a signal, or the channel's descriptor
    // becoming readable.
    auto event = (*console)->wait(std::min(next_refresh, next_progress), channel->notify_fd());
    if (!event) {
      ended = std::unexpected("input error: " + event.error());
      break;
    }
    // A default-constructed expected holds success, so events that handle nothing pass the check
    // below.
    std::expected<void, std::string> handled;
    if (const auto* key = std::get_if<Key>(&*event)) {
      handled = handle_key(app, *key, spawn);
    } else if (std::holds_alternative<tui::RedrawEvent>(*event)) {
      terminal.invalidate();
    } else if (const auto* sig = std::get_if<tui::SignalEvent>(&*event)) {
      ended = sig->signo;
      break;
    } else if (std::holds_alternative<tui::InputClosed>(*event)) {
      break;
    } else if (std::holds_alternative<tui::ExtraReady>(*event)) {
      // One outcome per wakeup. The descriptor stays readable while more are queued, so the next
      // wait returns at once for the next one.
      if (auto outcome = channel->try_recv()) handled = apply_fork_outcome(app, *outcome);
    } else if (std::holds_alternative<tui::TimedOut>(*event)) {
      const auto now = clock::now();
      // The progress tick goes first. When both deadlines are due, the reload runs on the
      // following timeout, which comes at once because its deadline has already passed.
      if (now >= next_progress) {
        // Stepping from the old deadline keeps a steady 500 ms grid; after falling behind by more
        // than a period it restarts from now instead of firing a burst. Deadline 10.0 s, woken at
        // 11.2 s: 10.5 is not after 11.2, so the next is 11.7.
        next_progress += kProgress;
        if (next_progress <= now) next_progress = now + kProgress;
        handled = poll_fork_progress(app);
      } else if (now >= next_refresh) {
        next_refresh += kRefresh;
        if (next_refresh <= now) next_refresh = now + kRefresh;
        // The deadline advances even while frozen, so unfreezing does not reload at once.
        if (!app.frozen) handled = reload(app);
      }
    }
    if (!handled) {
      ended = std::unexpected(handled.error());
      break;
    }
  }
  (*console)->restore();
  // Close first, so a worker waiting for room in a full channel gives up. Then cancel its other
  // waits, then wait for every thread; the join results are ignored.
  channel->close();
  forks.cancel();
  for (auto& worker : workers) (void)worker.join();
  return ended;
}

}  // namespace kelo::cli::observe
