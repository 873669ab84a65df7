// `kelo events`: lists events of the project's log, styled or as raw event JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/dispatcher.hpp"
#include "events/event.hpp"

namespace kelo::cli {

CommandResult events_command(const std::optional<std::string>& stream, const std::optional<std::string>& kind,
                             std::uint64_t limit, bool raw, bool verbose, const std::filesystem::path& project_dir);

// One event in the styled form (head line and detail lines), appended to `out`.
void format_event_line(std::string& out, const events::Event& event, bool verbose);

}  // namespace kelo::cli
