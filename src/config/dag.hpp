// The levels of a pipeline's step graph: a level holds the steps whose dependencies all lie in
// earlier levels; each level sorted by bytes.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/config_error.hpp"
#include "config/pipeline.hpp"

namespace kelo::config {

struct ExecutionPlan {
  std::vector<std::vector<std::string>> levels;

  // Fails with `Cycle` naming every step that could not be placed (in no defined order).
  static std::expected<ExecutionPlan, ConfigError> build(const PipelineConfig& pipeline);
  friend bool operator==(const ExecutionPlan&, const ExecutionPlan&) = default;
};

}  // namespace kelo::config
