// The steps of a run's road that the driver (run_pipeline.cpp) and fork-resume
// (resume_pipeline.cpp) both take. Internal to handlers: nothing outside this module includes it.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/dag.hpp"
#include "config/pipeline.hpp"

namespace kelo::handlers {

// A pipeline's execution plan and the number of steps its levels hold.
struct PlannedLevels {
  config::ExecutionPlan plan;
  std::size_t step_count = 0;
};

// Builds the pipeline's execution plan and counts its steps. Error: "failed to build execution plan: {}".
std::expected<PlannedLevels, std::string> plan_levels(const config::PipelineConfig& pipeline);

// The items in their order, `sep` between each two.
std::string join_texts(const std::vector<std::string>& items, std::string_view sep);

}  // namespace kelo::handlers
