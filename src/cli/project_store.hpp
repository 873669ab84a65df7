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

// The check every reading command makes before opening a SQLite store: "no event store found at
// {path}. Run a pipeline first or check --dir." in a project; outside one (no project.yml in
// `project_dir`) "no project.yml found in {dir}" and the advice of `missing_project_advice`.
std::expected<void, std::string> require_store_file(const events::StoreBackend& backend,
                                                    const std::filesystem::path& project_dir);

}  // namespace kelo::cli
