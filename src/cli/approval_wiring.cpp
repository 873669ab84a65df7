/*
 * Decides which approval channel a run addresses and starts the channels for a run on its bus.
 * Both functions follow the same mode rules: a "terminal" mode, or no mode and a project with no
 * `approvals:` entries, means the terminal channel; no mode and some entries means the project's
 * channels. Any other mode names no channel in resolve_approval_channel, and
 * setup_approval_channels turns it into an error. Setup ends by replaying approvals still pending
 * in the log.
 */
#include "cli/approval_wiring.hpp"

#include <fmt/format.h>

#include "approval/terminal.hpp"
#include "cli/exit.hpp"
#include "platform/text/visible.hpp"

namespace kelo::cli {

std::optional<std::string> resolve_approval_channel(const std::optional<std::string>& mode,
                                                    const config::ProjectConfig& config) {
  if (mode) {
    if (*mode == "terminal") return std::string("terminal");
    // "webhook" lands here too: the run addresses no channel, while setup_approval_channels
    // refuses that mode with its own error.
    return std::nullopt;
  }
  if (!config.approvals.empty()) return config.default_approval_channel;
  return std::string("terminal");
}

std::expected<std::vector<approval::ApprovalChannelHandle>, std::string> setup_approval_channels(
    const config::ProjectConfig& config, const events::EventBusPtr& bus, const std::optional<std::string>& mode,
    const std::optional<std::string>& /*callback_url: accepted for the command line's sake, unused*/) {
  std::vector<approval::ApprovalChannelHandle> started;
  bool terminal = false;
  if (mode) {
    if (*mode == "webhook")
      return std::unexpected("webhook approval requires the 'webhook' feature — this build has no webhook approval channel");
    if (*mode != "terminal")
      return std::unexpected(fmt::format(
          "unknown approval mode '{}'. Expected 'terminal' or 'webhook' (or remove --approval to use "
          "project.yml::approvals)",
          *mode));
    terminal = true;
  } else if (config.approvals.empty()) {
    terminal = true;
  }
  if (terminal) {
    approval::TerminalChannel channel;
    auto handle = channel.start(bus);
    if (!handle) return std::unexpected(handle.error());
    started.push_back(std::move(*handle));
  } else {
    auto set = approval::build_approval_channels(config.approvals, bus);
    if (!set) return std::unexpected(set.error());
    // A channel that fails to start only produces a warning; the run goes on with whatever
    // started. The error text goes through text::visible before it is written.
    for (const auto& [name, error] : set->failed)
      write_err(fmt::format("approval channel '{}' failed to start: {}\n", name, text::visible(error)));
    started = std::move(set->started);
  }
  // A replay failure leaves the run's own approvals working; nothing to report.
  (void)approval::replay_pending_approvals(bus, approval::ApprovalTimeout::seconds(300));
  return started;
}

}  // namespace kelo::cli
