#pragma once
// The `policy:` section of project.yml as the shell policy reads it.
#include <string>
#include <vector>

namespace kelo::policy {

struct PolicyConfig {
  bool enabled = false;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> require_approval;
};

}  // namespace kelo::policy
