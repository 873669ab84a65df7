#include "handlers/run_steps.hpp"

namespace kelo::handlers {

std::expected<PlannedLevels, std::string> plan_levels(const config::PipelineConfig& pipeline) {
  auto plan = config::ExecutionPlan::build(pipeline);
  if (!plan) return std::unexpected("failed to build execution plan: " + plan.error().display());
  PlannedLevels out{std::move(*plan), 0};
  for (const auto& level : out.plan.levels) out.step_count += level.size();
  return out;
}

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace kelo::handlers
