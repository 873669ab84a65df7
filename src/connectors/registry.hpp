// The connector registries and the start of the `connectors:` and `outputs:` sections.
//
//   auto inputs = start_inputs(cfg.connectors, ctx);    // StartReport or PluginError
//   auto outputs = start_outputs(cfg.outputs, ctx);
//
// Every entry of a section is built first (the first bad entry fails the section and nothing of
// it starts); the built connectors are then started one at a time in entry order, and one whose
// start fails is recorded in `failures` (and printed once to standard error as "{name}: {error}")
// while the rest still start.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "connectors/connector.hpp"

namespace kelo::connectors {

using ConnectorRegistry = plugin::PluginRegistry<ConnectorFactory>;

// Inputs: the kinds of the `connectors:` section; outputs: those of `outputs:`.
ConnectorRegistry input_registry();
ConnectorRegistry output_registry();

struct StartReport {
  std::vector<ConnectorHandle> handles;
  std::vector<std::pair<std::string, std::string>> failures;  // (name, error text)
  std::size_t inputs = 0;  // how many of `handles`, from the front, are inputs
};

std::expected<StartReport, plugin::PluginError> start_inputs(std::vector<yaml::Value> entries,
                                                             const StartContext& ctx);
std::expected<StartReport, plugin::PluginError> start_outputs(std::vector<yaml::Value> entries,
                                                              const StartContext& ctx);

// Builds and starts one section through `registry` (used by the two above).
std::expected<StartReport, plugin::PluginError> start_section(const ConnectorRegistry& registry,
                                                              std::vector<yaml::Value> entries,
                                                              const StartContext& ctx);

// Both sections: built first (the first section that fails to build is the error, "connectors: {}"
// or "outputs: {}", and nothing starts), then the outputs started before the inputs, so that an
// output sees every event an input publishes. The handles of both (inputs first, counted in
// `inputs`) and every start failure (inputs first).
std::expected<StartReport, std::string> start_connectors_and_outputs(std::vector<yaml::Value> connectors,
                                                                     std::vector<yaml::Value> outputs,
                                                                     const StartContext& ctx);

// Cancels every handle's token, then joins each task for at most `timeout`, in order; a task still
// running then is detached. Returns the names of the tasks left running.
// The pipeline each `connectors:` entry requests runs of (its `pipeline` key, a text), in entry
// order; entries that request none are left out.
std::vector<std::string> requested_pipelines(const std::vector<yaml::Value>& entries);

std::vector<std::string> stop_all(std::vector<ConnectorHandle>& handles, task::Clock::duration timeout);

}  // namespace kelo::connectors
