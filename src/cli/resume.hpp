// `kelo resume`: fork a logged run from a chosen step (or, with --dry-run, print the plan only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/dispatcher.hpp"
#include "handlers/resume_pipeline.hpp"

namespace kelo::cli {

CommandResult resume_command(const std::string& parent_stream, const std::string& from_step, bool dry_run,
                             const std::optional<std::string>& approval,
                             const std::optional<std::string>& callback_url,
                             const std::filesystem::path& project_dir);

// The plan print-out, appended to `out`.
void format_resume_plan(std::string& out, const handlers::ResumePlan& plan, bool dry_run);

}  // namespace kelo::cli
