// The provider for OpenAI-style chat-completions services (OpenAI, Together, Ollama, vLLM).
//
// One call is one POST of the whole conversation to "{base_url}/chat/completions" (the base URL is
// used as given: a final "/" gives a double slash) with `Content-Type: application/json` and, when
// a key is set, `Authorization: Bearer {key}` (never shown). The first choice of the answer becomes
// the assistant message; images of multimodal user messages are not sent.
//
// Reasoning models (names starting, after lower-casing, with "o1", "o3", "gpt-5" or "gpt-4.5") get
// no temperature and no max_tokens; the request's max_tokens goes as "max_completion_tokens".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"

namespace kelo::llm {

class OpenAiProvider final : public LlmProvider {
 public:
  OpenAiProvider(http::Client client, std::string base_url, std::optional<std::string> api_key,
                 std::string model);
  // With the client of `build_llm_http_client`.
  static std::shared_ptr<OpenAiProvider> create(std::string base_url, std::optional<std::string> api_key,
                                                std::string model);

  std::string debug() const override;
  std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                             const task::CancelToken* cancel = nullptr) const override;

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  bool has_api_key() const { return api_key_.has_value(); }

 private:
  http::Client client_;
  std::string base_url_;
  std::optional<std::string> api_key_;
  std::string model_;
};

// Whether `model` is a reasoning model (see above; o4-mini and openai/o1 are not).
bool is_openai_reasoning_model(std::string_view model);

// The compact request body for `model`.
std::string openai_request_body(std::string_view model, const ChatRequest& request);

// Reads a 2xx answer body: Serialization "error decoding response body" when it breaks the reading
// rules, "empty choices array" when it has no choice.
std::expected<ChatResponse, LlmError> read_openai_response(std::string_view body);

}  // namespace kelo::llm
