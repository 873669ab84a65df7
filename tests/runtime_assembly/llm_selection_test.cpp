/*
 * Checks that create_llm_provider picks an Anthropic or an OpenAI-compatible provider from the
 * provider name and fills in each provider's default base URL. A given base_url, even an empty
 * one, is kept verbatim. Unknown names are refused by exact match, and Anthropic is refused
 * without a key. cfg builds each config with the fixed model "model-x".
 */
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "runtime/assembly/llm_selection.hpp"

namespace kelo::assembly {
namespace {

// The key is wrapped in a Secret only when one is passed, so an empty string still counts as a
// configured key.
config::LlmConfig cfg(std::string provider, std::optional<std::string> base_url = std::nullopt,
                      std::optional<std::string> key = std::nullopt) {
  config::LlmConfig c;
  c.provider = std::move(provider);
  c.base_url = std::move(base_url);
  c.model = "model-x";
  if (key) c.api_key = config::Secret(*key);
  return c;
}

TEST(LlmSelection, ProvidersAndBaseUrls) {
  struct Case {
    config::LlmConfig config;
    bool anthropic;
    std::string base_url;
    bool has_key;
  };
  // Every name other than anthropic yields an OpenAiProvider. An empty base_url stays empty rather
  // than falling back to the default. Anthropic with an empty-string key is accepted, since only
  // an absent key is refused.
  const std::vector<Case> cases = {
      {cfg("openai"), false, "https://api.openai.com/v1", false},
      {cfg("openai", std::nullopt, "sk"), false, "https://api.openai.com/v1", true},
      {cfg("ollama"), false, "http://localhost:11434/v1", false},
      {cfg("vllm"), false, "http://localhost:8000/v1", false},
      {cfg("together"), false, "https://api.together.xyz/v1", false},
      {cfg("together", "https://example.test/v1/"), false, "https://example.test/v1/", false},
      {cfg("openai", ""), false, "", false},
      {cfg("anthropic", std::nullopt, "k"), true, "https://api.anthropic.com/v1", true},
      {cfg("anthropic", "http://127.0.0.1:1/v1", ""), true, "http://127.0.0.1:1/v1", true},
  };
  for (const Case& c : cases) {
    auto p = create_llm_provider(c.config);
    ASSERT_TRUE(p) << c.config.provider << ": " << p.error().to_string();
    if (c.anthropic) {
      // The dynamic_cast checks the concrete provider type; a null result means the wrong class
      // was built.
      auto* a = dynamic_cast<const llm::AnthropicProvider*>(p->get());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->base_url(), c.base_url);
      EXPECT_EQ(a->model(), "model-x");
    } else {
      auto* o = dynamic_cast<const llm::OpenAiProvider*>(p->get());
      ASSERT_NE(o, nullptr) << c.config.provider;
      EXPECT_EQ(o->base_url(), c.base_url) << c.config.provider;
      EXPECT_EQ(o->model(), "model-x");
      EXPECT_EQ(o->has_api_key(), c.has_key) << c.config.provider;
    }
  }
}

// All refusals are Config errors, and an unknown name lists the five accepted providers.
TEST(LlmSelection, Refusals) {
  struct Case {
    config::LlmConfig config;
    std::string error;
  };
  // "OpenAI" and " openai" being refused shows the name is matched exactly, with no case folding
  // or trimming.
  const std::vector<Case> cases = {
      {cfg("OpenAI"), "invalid LLM config: unknown provider `OpenAI` — expected one of: openai, anthropic, ollama, vllm, together"},
      {cfg(" openai"), "invalid LLM config: unknown provider ` openai` — expected one of: openai, anthropic, ollama, vllm, together"},
      {cfg(""), "invalid LLM config: unknown provider `` — expected one of: openai, anthropic, ollama, vllm, together"},
      {cfg("anthropic", "https://x.test/v1"), "invalid LLM config: Anthropic provider requires an api_key"},
  };
  for (const Case& c : cases) {
    auto p = create_llm_provider(c.config);
    ASSERT_FALSE(p) << c.config.provider;
    EXPECT_EQ(p.error().kind(), llm::LlmError::Kind::Config);
    EXPECT_EQ(p.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace kelo::assembly
