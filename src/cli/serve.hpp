// `kelo serve`: runs chosen pipelines as a long-lived service that reacts to PipelineRequested
// events (from connectors, from this process, and from other processes through the store watcher).
//
// Start-up: the Ctrl+C/SIGTERM listener, the store and bus (subscribed at once, so a request
// published while the connectors start is served), the runtime with its MCP servers, connectors and
// outputs, the closing of runs that ended kelo processes left open (handlers/liveness.hpp; this
// process registers as the owner of the requests it serves), the approval channels and the replay of
// the requests still pending (those of the runs just closed are decided already), the store watcher,
// the banner; then the router serves until a signal, at most `max_concurrent_runs` runs at once,
// further requests waiting in arrival order. Shut-down, also on every error after something started: the watcher is stopped, the runs
// are cancelled and waited for (bounded) so each is closed in the log, then the connectors and
// outputs, the MCP servers and the approval channels are stopped in that order. A request that
// arrives once the shut-down has begun is not served.
//
// Errors are the command's own texts, those of the build and of the approval set-up, "cannot
// listen for Ctrl+C: {}" when the signal listener cannot be installed (nothing has started then),
// and kNoConnectorStarted when the project has connectors and none started.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatcher.hpp"
#include "config/loader.hpp"
#include "events/store/backend.hpp"

namespace kelo::cli {

// How long the shut-down waits for runs still in flight once they were cancelled.
inline constexpr std::chrono::seconds kServeRunDrainTimeout{10};

// `max_concurrent_runs` absent: router::default_max_concurrent_runs().
CommandResult serve_command(const std::vector<std::string>& pipelines, bool all, std::uint64_t poll_interval_ms,
                            const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
                            const std::filesystem::path& dir,
                            std::optional<std::uint64_t> max_concurrent_runs = std::nullopt);

// The served names, distinct and ascending by bytes: every pipeline of the project with `all`
// ("--all requires at least one pipeline in the project"), else the given names, which must all
// exist ("pipeline(s) not found: {}. Available: {}"), and at least one of them ("missing pipeline
// name. Pass one or more pipeline names, or `--all`.").
std::expected<std::vector<std::string>, std::string> select_served_pipelines(const config::LoadedProject& project,
                                                                             const std::vector<std::string>& names,
                                                                             bool all);

// The error of a serve whose every `connectors:` entry failed to start (each named above it).
inline constexpr std::string_view kNoConnectorStarted =
    "every connector failed to start (causes above), so none can request runs: fix them (each serve needs a port "
    "of its own for a webhook), or remove them from project.yml to serve only requests other processes append to "
    "the log";

// The banner's hint line for served pipelines no `connectors:` entry requests (`requested`: the
// entries' pipelines); empty when each is targeted, and with `all` unless none is.
std::string untargeted_hint(const std::vector<std::string>& served, bool all, const std::vector<std::string>& requested);

// "kelo serve: listening for PipelineRequested events targeting {}\n  store: {}\n  poll:  {}ms\n
// runs:  {} at once, more wait in arrival order\n  press Ctrl+C to stop\n"; the target is "any
// pipeline (--all): {names}" with `all`.
std::string serve_banner(const std::vector<std::string>& served, bool all, const events::StoreBackend& store,
                         std::uint64_t poll_interval_ms, std::size_t max_concurrent_runs);

}  // namespace kelo::cli
