// Where a project's event log lives: `store:` of project.yml resolved against the project root.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "config/config_error.hpp"
#include "config/project.hpp"
#include "events/store/backend.hpp"

namespace kelo::config {

// Reads only `store:`; touches nothing on disk. Absent, empty or "sqlite" give
// <root>/.kelo/events.db; "sqlite:<path>" a file (relative paths joined to the root);
// "postgres://" and "postgresql://" URLs a Postgres location; anything else UnsupportedStoreUrl.
std::expected<events::StoreBackend, ConfigError> resolve_store_backend(const ProjectConfig& config,
                                                                       const std::filesystem::path& root);

// Sqlite { path: "…" } or Postgres { url: "…" }, the URL's password masked.
std::string store_backend_text(const events::StoreBackend& backend);

}  // namespace kelo::config
