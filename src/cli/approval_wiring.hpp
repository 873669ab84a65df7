// Which approval channel a run addresses, and starting the channels of a run on its bus.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "approval/channel.hpp"
#include "config/project.hpp"
#include "events/bus/bus.hpp"

namespace kelo::cli {

// "terminal" for `--approval terminal` or a project without `approvals:`; the project's
// `default_approval_channel` when it has entries; nothing for any other mode.
std::optional<std::string> resolve_approval_channel(const std::optional<std::string>& mode,
                                                    const config::ProjectConfig& config);

// Starts the terminal channel or the project's channels (warning on standard error for each that
// fails to start), then replays the approvals still pending in the log.
std::expected<std::vector<approval::ApprovalChannelHandle>, std::string> setup_approval_channels(
    const config::ProjectConfig& config, const events::EventBusPtr& bus, const std::optional<std::string>& mode,
    const std::optional<std::string>& callback_url);

}  // namespace kelo::cli
