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

std::expected<StartReport, plugin::PluginError> start_section(const ConnectorRegistry& registry,
                                                              std::vector<yaml::Value> entries,
                                                              const StartContext& ctx) {
  StartReport report;
  auto built = registry.build_section(std::move(entries));
  if (!built) return std::unexpected(std::move(built.error()));
  for (auto& [name, connector] : *built) {
    auto handle = connector->start(name, ctx);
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

std::expected<StartReport, plugin::PluginError> start_inputs(std::vector<yaml::Value> entries,
                                                             const StartContext& ctx) {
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
                                                                     const StartContext& ctx,
                                                                     task::Clock::duration stop_timeout) {
  auto inputs = start_inputs(std::move(connectors), ctx);
  if (!inputs) return std::unexpected("connectors: " + inputs.error().text());
  auto outs = start_outputs(std::move(outputs), ctx);
  if (!outs) {
    (void)stop_all(inputs->handles, stop_timeout);
    return std::unexpected("outputs: " + outs.error().text());
  }
  StartReport all = std::move(*inputs);
  all.inputs = all.handles.size();
  for (auto& h : outs->handles) all.handles.push_back(std::move(h));
  for (auto& f : outs->failures) all.failures.push_back(std::move(f));
  return all;
}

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
    h.stop.cancel();
    if (!h.task.joinable()) continue;
    if (!h.task.join_for(timeout)) {
      h.task.detach();
      left.push_back(h.name);
    }
  }
  return left;
}

}  // namespace kelo::connectors
