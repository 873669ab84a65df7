// Choosing the runtime's chat-model provider from the `llm:` section of project.yml.
//
//   provider   implementation     base URL when `base_url` is absent
//   openai     OpenAiProvider     https://api.openai.com/v1
//   anthropic  AnthropicProvider  https://api.anthropic.com/v1   (api_key required; empty counts)
//   ollama     OpenAiProvider     http://localhost:11434/v1
//   vllm       OpenAiProvider     http://localhost:8000/v1
//   together   OpenAiProvider     https://api.together.xyz/v1
//
// Names match byte for byte; a given `base_url` is used exactly as written. Nothing is sent.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "config/project.hpp"
#include "llm/provider.hpp"

namespace kelo::assembly {

// The default base URL of a provider name, nothing for an unknown name.
std::optional<std::string_view> default_base_url(std::string_view provider);

// Configuration errors: "unknown provider `{}` — expected one of: openai, anthropic, ollama, vllm,
// together", "Anthropic provider requires an api_key".
std::expected<llm::SharedLlmProvider, llm::LlmError> create_llm_provider(const config::LlmConfig& config);

}  // namespace kelo::assembly
