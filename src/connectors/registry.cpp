/*
 * Builds and starts the configured input and output connectors. Each registry holds the factories
 * of one section: build_section turns config entries into connectors, and start_built starts them.
 * Handles and failures are collected so that one failed start does not stop the others.
 * start_connectors_and_outputs merges both sections into one report, in which the input handles
 * come first and inputs counts them. stop_all later cancels and joins those handles.
 */
#include "connectors/registry.hpp"

#include "connectors/files.hpp"
#include "connectors/http_poll.hpp"
#include "connectors/http_inbound.hpp"
#include "connectors/http_post.hpp"
#include "connectors/cron.hpp"
#include "connectors/stdio.hpp"

namespace kelo::connectors {

ConnectorRegistry input_registry() {
  ConnectorRegistry reg;
  reg.register_factory(std::make_unique<HttpInboundFactory>());
  reg.register_factory(std::make_unique<HttpPollFactory>());
  reg.register_factory(std::make_unique<CronFactory>());
  reg.register_factory(std::make_unique<FileReadFactory>());
  reg.register_factory(std::make_unique<StdinFactory>());
  return reg;
}

ConnectorRegistry output_registry() {
  ConnectorRegistry reg;
  reg.register_factory(std::make_unique<HttpPostFactory>());
  reg.register_factory(std::make_unique<FileAppendFactory>());
  reg.register_factory(std::make_unique<StdoutFactory>());
  return reg;
}

namespace {

// Starts built connectors one at a time in entry order; one whose start fails is reported and
// recorded, and the rest still start.
StartReport start_built(ConnectorRegistry::Built built, const StartContext& ctx) {
  StartReport report;
  for (auto& [name, connector] : built) {
    auto handle = connector->start(name, ctx);
    // The connector object is released right after its start; a running connector lives on through
    // its task and handle.
    connector.reset();
    if (handle) {
      report.handles.push_back(std::move(*handle));
    } else {
      std::string text = handle.error().text();
      console_report(name, text);
      report.failures.emplace_back(name, std::move(text));
    }
  }
  return report;
}

}  // namespace

std::expected<StartReport, plugin::PluginError> start_section(const ConnectorRegistry& registry,
                                                              std::vector<yaml::Value> entries,
                                                              const StartContext& ctx) {
  auto built = registry.build_section(std::move(entries));
  if (!built) return std::unexpected(std::move(built.error()));
  return start_built(std::move(*built), ctx);
}

std::expected<StartReport, plugin::PluginError> start_inputs(std::vector<yaml::Value> entries,
                                                             const StartContext& ctx) {
  // An empty section returns an empty report without building a registry, so no factory is
  // consulted.
  if (entries.empty()) return StartReport{};
  return start_section(input_registry(), std::move(entries), ctx);
}

std::expected<StartReport, plugin::PluginError> start_outputs(std::vector<yaml::Value> entries,
                                                              const StartContext& ctx) {
  if (entries.empty()) return StartReport{};
  return start_section(output_registry(), std::move(entries), ctx);
}

std::expected<StartReport, std::string> start_connectors_and_outputs(std::vector<yaml::Value> connectors,
                                                                     std::vector<yaml::Value> outputs,
                                                                     const StartContext& ctx) {
  // Both sections are built before anything starts, and the outputs start (subscribe) before the
  // inputs: an input may publish as soon as it starts (a file_read publishes its whole file), and
  // an output sees only what is published after its start.
  const ConnectorRegistry input_reg = input_registry();
  const ConnectorRegistry output_reg = output_registry();
  ConnectorRegistry::Built inputs, outs;
  if (!connectors.empty()) {
    auto built = input_reg.build_section(std::move(connectors));
    // A build error in either section fails the whole call before anything starts, with the
    // section name as prefix.
    if (!built) return std::unexpected("connectors: " + built.error().text());
    inputs = std::move(*built);
  }
  if (!outputs.empty()) {
    auto built = output_reg.build_section(std::move(outputs));
    if (!built) return std::unexpected("outputs: " + built.error().text());
    outs = std::move(*built);
  }
  StartReport out_report = start_built(std::move(outs), ctx);
  StartReport all = start_built(std::move(inputs), ctx);
  // inputs marks the boundary: handles before it are inputs and the rest are outputs. For example,
  // 2 inputs and 3 outputs give inputs = 2 and five handles; failures likewise list inputs first.
  all.inputs = all.handles.size();
  for (auto& h : out_report.handles) all.handles.push_back(std::move(h));
  for (auto& f : out_report.failures) all.failures.push_back(std::move(f));
  return all;
}

// Collects the pipeline names the entries request, skipping non-mapping entries and non-string
// pipeline values. Duplicates are kept, in entry order.
std::vector<std::string> requested_pipelines(const std::vector<yaml::Value>& entries) {
  std::vector<std::string> out;
  for (const yaml::Value& entry : entries) {
    const yaml::Value& e = entry.untagged();
    if (!e.is_mapping()) continue;
    const yaml::Value* p = e.find("pipeline");
    if (p != nullptr && p->untagged().is_string()) out.push_back(p->untagged().text());
  }
  return out;
}

std::vector<std::string> stop_all(std::vector<ConnectorHandle>& handles, task::Clock::duration timeout) {
  std::vector<std::string> left;
  for (ConnectorHandle& h : handles) {
    // Each handle is cancelled and then joined before the next one, so the total wait can reach
    // the timeout times the number of handles.
    h.stop.cancel();
    if (!h.task.joinable()) continue;
    // A task that does not finish in time is detached and its name is returned; a task that is not
    // joinable counts as stopped.
    if (!h.task.join_for(timeout)) {
      h.task.detach();
      left.push_back(h.name);
    }
  }
  return left;
}

}  // namespace kelo::connectors
