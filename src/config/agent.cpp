/*
 * Describes the keys of an agent file once and builds its decoder from that description. The
 * record description pairs each key with its field and value decoder. agent_config_decoder turns
 * it into a record decoder, and decode_agent decodes one document with it, optionally collecting
 * unknown keys.
 */
#include "config/agent.hpp"

namespace kelo::config {

const RecordDesc<AgentConfig>& agent_config_desc() {
  // Built on the first call and shared afterwards; only `name` uses req, and `tools`, a plain list
  // rather than an optional, uses def.
  static const RecordDesc<AgentConfig> d{
      "AgentConfig",
      "struct AgentConfig",
      "Agent configuration (`agents/*.yml`).",
      {
          req("name", &AgentConfig::name, text()),
          opt("description", &AgentConfig::description, text()),
          opt("model", &AgentConfig::model, text()),
          opt("system_prompt", &AgentConfig::system_prompt, text()),
          def("tools", &AgentConfig::tools, list(text())),
          opt("max_iterations", &AgentConfig::max_iterations, usize()),
          opt("timeout_secs", &AgentConfig::timeout_secs, u64()),
          opt("policy", &AgentConfig::policy, policy_config_decoder()),
      }};
  return d;
}

const Decoder<AgentConfig>& agent_config_decoder() {
  static const Decoder<AgentConfig> d = record(agent_config_desc());
  return d;
}

Decoded<AgentConfig> decode_agent(std::string_view text, std::vector<UnknownKey>* unknown) {
  return decode_document(text, agent_config_decoder(), unknown);
}

}  // namespace kelo::config
