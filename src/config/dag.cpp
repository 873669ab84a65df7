/*
 * Orders a pipeline's steps into levels with Kahn's algorithm. Each distinct step counts its unmet
 * dependencies, and a level holds every step whose count has reached zero. Placing a level lowers
 * the counts of its dependents, which forms the next level. Steps still waiting on a dependency
 * when no step is ready are reported as a cycle.
 */
#include "config/dag.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace kelo::config {

std::expected<ExecutionPlan, ConfigError> ExecutionPlan::build(const PipelineConfig& pipeline) {
  ExecutionPlan plan;
  // An empty pipeline gives a plan with no levels.
  if (pipeline.steps.empty()) return plan;
  std::set<std::string> ids;
  for (const auto& s : pipeline.steps) ids.insert(s.id);
  std::map<std::string, std::size_t> unmet;
  std::map<std::string, std::vector<std::string>> dependents;
  std::vector<std::string> order;  // distinct ids in first-appearance order
  for (const auto& s : pipeline.steps) {
    // A repeated id keeps one entry, but its dependencies still add to that entry's count.
    if (!unmet.contains(s.id)) {
      unmet[s.id] = 0;
      dependents[s.id];
      order.push_back(s.id);
    }
    for (const auto& d : s.depends_on) {
      // A dependency that names no step of the pipeline is ignored rather than counted.
      if (!ids.contains(d)) continue;
      dependents[d].push_back(s.id);
      ++unmet[s.id];
    }
  }
  std::vector<std::string> candidates;
  for (const auto& id : order)
    if (unmet[id] == 0) candidates.push_back(id);
  std::size_t placed = 0;
  while (!candidates.empty()) {
    std::vector<std::string> next;
    for (const auto& id : candidates) {
      ++placed;
      for (const auto& dep : dependents[id])
        if (--unmet[dep] == 0) next.push_back(dep);
    }
    // Sorting happens after the dependents are lowered, so `next` follows the candidates'
    // appearance order while the stored level is sorted by bytes. For example, with b and c both
    // depending on a, the levels are [a] then [b, c].
    std::sort(candidates.begin(), candidates.end());
    plan.levels.push_back(std::move(candidates));
    candidates = std::move(next);
  }
  // Every distinct id has been placed, so there is no cycle.
  if (placed == ids.size()) return plan;
  std::vector<std::string> stuck;
  for (const auto& id : order)
    if (unmet[id] > 0) stuck.push_back(id);
  return std::unexpected(ConfigError(ConfigError::Cycle{pipeline.name, std::move(stuck)}));
}

}  // namespace kelo::config
