/*
 * Turns the `llm:` configuration into a chat-model client. The provider name is checked against a
 * fixed table of five names, and that table also supplies the fallback base URL. Anthropic gets
 * its own client. Every other known name gets the OpenAI-compatible client.
 */
#include "runtime/assembly/llm_selection.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace kelo::assembly {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kProviders{{
    {"openai", "https://api.openai.com/v1"},
    {"anthropic", "https://api.anthropic.com/v1"},
    {"ollama", "http://localhost:11434/v1"},
    {"vllm", "http://localhost:8000/v1"},
    {"together", "https://api.together.xyz/v1"},
}};

}  // namespace

std::optional<std::string_view> default_base_url(std::string_view provider) {
  for (const auto& [name, url] : kProviders) {
    if (name == provider) return url;
  }
  return std::nullopt;
}

std::expected<llm::SharedLlmProvider, llm::LlmError> create_llm_provider(const config::LlmConfig& config) {
  // This lookup is also the name check, so an unknown provider fails before the key is read.
  const std::optional<std::string_view> fallback = default_base_url(config.provider);
  if (!fallback) {
    return std::unexpected(llm::LlmError::config(fmt::format(
        "unknown provider `{}` — expected one of: openai, anthropic, ollama, vllm, together", config.provider)));
  }
  std::optional<std::string> key;
  if (config.api_key) key = config.api_key->expose();
  // Only anthropic insists on a key; the other providers are created with an absent key when none
  // is configured.
  if (config.provider == "anthropic" && !key) {
    return std::unexpected(llm::LlmError::config("Anthropic provider requires an api_key"));
  }
  // A configured base_url wins outright, so "ollama" with a base_url never uses its table URL.
  std::string base_url = config.base_url ? *config.base_url : std::string(*fallback);
  if (config.provider == "anthropic") {
    auto p = llm::AnthropicProvider::create(std::move(base_url), std::move(key), config.model);
    // A failed Anthropic creation passes its error through unchanged.
    if (!p) return std::unexpected(p.error());
    (*p)->set_key_origin(config.api_key_origin);
    return llm::SharedLlmProvider(std::move(*p));
  }
  auto p = llm::OpenAiProvider::create(std::move(base_url), std::move(key), config.model);
  // Both branches record where the key came from on the new provider.
  p->set_key_origin(config.api_key_origin);
  return llm::SharedLlmProvider(std::move(p));
}

}  // namespace kelo::assembly
