#pragma once
// The `policy:` section of project.yml, as the configuration model decodes it.
#include "config/project.hpp"

namespace kelo::policy {

using PolicyConfig = config::PolicyConfig;

}  // namespace kelo::policy
