// `kelo runs`: the pipeline runs of the project's log, newest first, as a table or JSON lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/dispatcher.hpp"
#include "cli/logview/run_list.hpp"

namespace kelo::cli {

CommandResult runs_command(const std::optional<std::string>& pipeline, std::uint64_t limit, bool raw,
                           const std::filesystem::path& project_dir);

// The text unchanged when it fits `width` bytes, else head "…" tail around its middle.
std::string truncate_middle(std::string_view text, std::size_t width);

// When `stream_id` holds the "…" of `truncate_middle`, the line that says it is shortened and where
// the whole id is ("hint: …", no line feed); empty otherwise.
std::string shortened_id_hint(std::string_view stream_id);

// One run as the compact JSON line of `--raw` (without the line feed).
std::string run_json(const RunSummary& run);

}  // namespace kelo::cli
