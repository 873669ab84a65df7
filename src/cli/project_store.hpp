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

// The "no event store found" check every reading command makes before opening a SQLite store.
std::expected<void, std::string> require_store_file(const events::StoreBackend& backend);

}  // namespace kelo::cli
