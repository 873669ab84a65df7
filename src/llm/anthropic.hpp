// The provider for the Anthropic Messages API.
//
// One call is one POST to "{base_url}/messages" (base URL used as given) with the headers
// `x-api-key` (never shown), `anthropic-version: 2023-06-01` and `Content-Type: application/json`.
// The conversation is bridged to the Messages model: the last System text becomes "system" (texts
// are never joined), tool calls travel as "tool_use" blocks whose input is the arguments text read
// as JSON (an empty object when it is not one complete JSON value), tool results as user messages
// holding one "tool_result" block; images are not sent. max_tokens defaults to 4096.
//
// The answer's text blocks are concatenated, its tool_use blocks become tool calls (arguments
// written back as compact JSON with sorted keys), and the input token count is the sum of plain,
// cache-read and cache-creation input (saturating at 4294967295).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"

namespace kelo::llm {

class AnthropicProvider final : public LlmProvider {
 public:
  AnthropicProvider(http::Client client, std::string base_url, std::string api_key, std::string model);
  // With the client of `build_llm_http_client`; a missing key is the configuration error
  // "Anthropic provider requires an api_key" (an empty key counts as given).
  static std::expected<std::shared_ptr<AnthropicProvider>, LlmError> create(std::string base_url,
                                                                            std::optional<std::string> api_key,
                                                                            std::string model);

  std::string debug() const override;
  std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                             const task::CancelToken* cancel = nullptr) const override;

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }

 private:
  http::Client client_;
  std::string base_url_;
  std::string api_key_;
  std::string model_;
};

// The compact request body for `model`.
std::string anthropic_request_body(std::string_view model, const ChatRequest& request);

// Reads a 2xx answer body; Serialization "error decoding response body" when it breaks the reading
// rules.
std::expected<ChatResponse, LlmError> read_anthropic_response(std::string_view body);

}  // namespace kelo::llm
