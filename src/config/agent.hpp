// The record of one agent file (`agents/*.yml`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.hpp"
#include "config/project.hpp"

namespace kelo::config {

struct AgentConfig {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::vector<std::string> tools;
  std::optional<std::uint64_t> max_iterations;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<PolicyConfig> policy;
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

const RecordDesc<AgentConfig>& agent_config_desc();
const Decoder<AgentConfig>& agent_config_decoder();

// Decodes the single document of an agent file (after placeholder interpolation).
Decoded<AgentConfig> decode_agent(std::string_view text, std::vector<UnknownKey>* unknown = nullptr);

}  // namespace kelo::config
