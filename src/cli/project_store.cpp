/*
 * Finds the event store a command-line call should use for a project directory. The two public
 * resolvers share resolve_store, and its `reading` flag decides whether a project that fails to
 * load can still point at its log. Either way the project's warnings go to standard error before
 * any store is chosen. require_store_file comes after resolution: it only checks that a SQLite
 * store's file exists, and says why when it does not.
 */
#include "cli/project_store.hpp"

#include <fmt/format.h>

#include "cli/exit.hpp"
#include "cli/run.hpp"
#include "config/loader.hpp"
#include "config/store/store_location.hpp"

namespace kelo::cli {

namespace {

std::expected<events::StoreBackend, std::string> resolve_store(const std::filesystem::path& project_dir,
                                                               bool reading) {
  std::error_code ec;
  auto status = std::filesystem::status(project_dir / "project.yml", ec);
  // An error from status is handled like a missing project.yml, so the default SQLite path under
  // .kelo is used.
  if (ec || status.type() == std::filesystem::file_type::not_found)
    return events::StoreBackend{events::StoreBackend::Sqlite{project_dir / ".kelo" / "events.db"}};
  std::vector<config::ConfigWarning> noted;
  auto project = config::load_project(project_dir, python_tool_names(), &noted);
  // The warnings come from the loaded project when it loaded, and otherwise from those noted
  // during the failed load, so they are printed either way.
  if (std::string lines = config::claim_warning_lines(project ? project->warnings : noted); !lines.empty())
    write_err(lines);
  std::optional<config::ProjectConfig> config;
  if (project) {
    if (std::string lines = config::claim_connector_warning_lines(project->connector_pipeline_error); !lines.empty())
      write_err(lines);
    config = std::move(project->config);
  } else if (reading) {
    // The log is there to be read whatever a file of the project says; only project.yml tells where.
    if (auto alone = config::read_project_file(project_dir)) {
      std::string hint = project.error().way_on();
      write_err(fmt::format("warning: failed to load project: {}; its log is read all the same\n{}",
                            project.error().display(), hint.empty() ? "" : "hint: " + hint + "\n"));
      config = std::move(*alone);
    }
  }
  // An empty config means the load failed, so project.error() is valid here.
  if (!config) return std::unexpected("failed to load project: " + project.error().display_with_way_on());
  auto backend = config::resolve_store_backend(*config, project_dir);
  if (!backend) return std::unexpected("project.store: " + backend.error().display());
  return *backend;
}

}  // namespace

std::expected<events::StoreBackend, std::string> resolve_project_store(const std::filesystem::path& project_dir) {
  return resolve_store(project_dir, false);
}

std::expected<events::StoreBackend, std::string> resolve_log_to_read(const std::filesystem::path& project_dir) {
  return resolve_store(project_dir, true);
}

std::expected<void, std::string> require_store_file(const events::StoreBackend& backend,
                                                    const std::filesystem::path& project_dir) {
  auto* sqlite = std::get_if<events::StoreBackend::Sqlite>(&backend.location);
  // A backend that is not SQLite has no file to check and always passes.
  if (!sqlite) return {};
  std::error_code ec;
  auto status = std::filesystem::status(sqlite->path, ec);
  // An error from status falls through to the missing-store messages, as a missing file would.
  if (!ec && status.type() != std::filesystem::file_type::not_found) return {};
  // Outside a project the way on is the project, as `kelo run` says it.
  auto project = std::filesystem::status(project_dir / "project.yml", ec);
  if (project.type() == std::filesystem::file_type::not_found)
    return std::unexpected(
        fmt::format("no project.yml found in {}{}", project_dir.string(), missing_project_advice(project_dir)));
  return std::unexpected(
      fmt::format("no event store found at {}. Run a pipeline first or check --dir.", sqlite->path.string()));
}

}  // namespace kelo::cli
