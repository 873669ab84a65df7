// `kelo observe`: the full-screen loop over the observe state, its keys and timers, and the
// console given back on every way out.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/observe/fork.hpp"
#include "cli/observe/state.hpp"
#include "config/loader.hpp"
#include "events/store/backend.hpp"
#include "platform/tui/keys.hpp"

namespace kelo::cli::observe {

struct ObserveOptions {
  std::filesystem::path project_dir;
  events::StoreBackend store;
  std::optional<std::string> run;           // stream id to preselect
  config::PythonToolDiscovery discovery;    // for the project loads of fork-resumes
  int in_fd = 0;
  int out_fd = 1;
};

// Runs the screen until a quit key, the end of console input, a failure, or a terminating signal
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT from outside: Ctrl+C itself is a key). Returns that signal's
// number (0 when none ended it) once the console is restored and every fork worker has stopped.
// Errors: "failed to open event store: {}", the load errors of the first refresh and view,
// "failed to enable raw mode: {}", "failed to enter alternate screen: {}",
// "failed to create terminal: {}", "draw error: {}", "input error: {}", and the store read errors
// of a reload.
std::expected<int, std::string> run_observe(const ObserveOptions& options);

// One key as the loop handles it: to the popup while one is open, else the key table of the
// focused pane. Error: a reload's text.
std::expected<void, std::string> handle_key(ObserveApp& app, const tui::Key& key, const ForkSpawner& spawn);

// The reload of the refresh timer and the r key: the runs, then (if that worked) the view, the
// selected step kept while the same run stays selected.
std::expected<void, std::string> reload(ObserveApp& app);

}  // namespace kelo::cli::observe
