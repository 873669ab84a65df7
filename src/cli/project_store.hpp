// Finding a project's event store from the command line.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "events/store/backend.hpp"

namespace kelo::cli {

// Without project.yml: <dir>/.kelo/events.db, nothing loaded. With it: the whole project is loaded
// (and validated) to read `store:`. Neither tests nor opens the store.
std::expected<events::StoreBackend, std::string> resolve_project_store(const std::filesystem::path& project_dir);

// For the commands that only read the log (`events`, `runs`, `observe`): as resolve_project_store,
// but a project that does not load while its project.yml does is no reason to leave the log
// unread: "warning: failed to load project: {error}; its log is read all the same" (and the
// error's hint) on standard error, and the store that project.yml names.
std::expected<events::StoreBackend, std::string> resolve_log_to_read(const std::filesystem::path& project_dir);

// The check every reading command makes before opening a SQLite store: "no event store found at
// {path}. Run a pipeline first or check --dir." in a project; outside one (no project.yml in
// `project_dir`) "no project.yml found in {dir}" and the advice of `missing_project_advice`.
std::expected<void, std::string> require_store_file(const events::StoreBackend& backend,
                                                    const std::filesystem::path& project_dir);

}  // namespace kelo::cli
