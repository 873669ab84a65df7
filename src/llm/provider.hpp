// The chat-model interface shared by every back end.
//
//   ChatRequest     what a caller asks: the whole conversation, the tools offered, optional
//                   temperature (f32) and max_tokens (u32).
//   ChatResponse    the assistant message (text and tool calls), the model the service reported and
//                   the token counts.
//   LlmError        transport ("HTTP request failed: {}"), API ("API error (status {}): {}"),
//                   configuration ("invalid LLM config: {}"), serialization ("serialization error: {}").
//   LlmProvider     shared, immutable, usable from several threads at once; one `chat` is one HTTP
//                   request and one response, never retried.
//
// `build_llm_http_client` makes the client every provider owns: 300 s for a whole call, 15 s to
// connect. `json_write_temperature_field` is the request-body step both back ends use.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/message/message.hpp"
#include "llm/message/message_list.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "platform/json/write.hpp"

namespace kelo::task {
class CancelToken;
}

namespace kelo::llm {

// A tool offered to the model.
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value parameters;  // JSON Schema of the arguments (normally an object)
};

struct ChatRequest {
  MessageList messages;
  std::vector<ToolDefinition> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

struct ChatResponse {
  Message message;  // always the Assistant variant
  std::string model;
  TokenUsage usage;
};

class LlmError {
 public:
  enum class Kind : std::uint8_t { Http, Api, Config, Serialization };

  static LlmError http(http::Error e);
  static LlmError api(std::uint16_t status, std::string body);
  static LlmError config(std::string message);
  static LlmError serialization(std::string message);

  Kind kind() const { return kind_; }
  // Http: the client's error.
  const http::Error* http_error() const { return http_ ? &*http_ : nullptr; }
  // Api: the status and the body text.
  std::uint16_t status() const { return status_; }
  const std::string& body() const { return text_; }
  // Config / Serialization: the message.
  const std::string& message() const { return text_; }
  // The exchange was abandoned because the caller's token was cancelled.
  bool cancelled() const { return cancelled_; }
  // Api: the URL that answered (its password masked); empty when not known.
  const std::string& url() const { return url_; }
  LlmError&& with_url(std::string url) && {
    url_ = std::move(url);
    return std::move(*this);
  }
  // Api: where the provider's key came from (`LlmProvider::key_origin`), for a refused key's hint.
  LlmError&& with_key_origin(std::string origin) && {
    key_origin_ = std::move(origin);
    return std::move(*this);
  }
  // Api: the model the request asked for, for a 404's hint.
  LlmError&& with_model(std::string model) && {
    model_ = std::move(model);
    return std::move(*this);
  }

  // The text callers print, e.g. "API error (status 500): " for an empty body.
  std::string to_string() const;

  // For a request that got no answer (not cancelled), the cause and what to do about it, which
  // `to_string()` leaves out: "the model endpoint cannot be reached: connection refused by
  // 127.0.0.1 port 9. Nothing listens there: …", or "the model endpoint does not answer in HTTP: …"
  // when what answered is not HTTP. For a 404 whose body says `model_not_found` or names the model
  // as a word of its own, "the endpoint does not know the model `…`: check `llm.model` in
  // project.yml"; for another 404 of a known URL, that URL and a look at `llm.base_url` (the usual
  // slip: an OpenAI-style base URL without its `/v1`). For a 401 or 403, the key that
  // was refused: "the model endpoint refused the request (401 Unauthorized): " and the key's
  // origin, or a look at `llm.api_key` when it is not known. Empty otherwise.
  std::string unreachable_hint() const;

 private:
  Kind kind_ = Kind::Http;
  std::optional<http::Error> http_;
  std::uint16_t status_ = 0;
  std::string text_;
  std::string url_;
  std::string key_origin_;
  std::string model_;
  bool cancelled_ = false;
};

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // "TypeName { client: …, base_url: \"…\", api_key: <set>|<unset>, model: \"…\" }": never the key,
  // and a password in the base URL as "***".
  virtual std::string debug() const = 0;

  // One model call. `request` is only read. When `cancel` is given and cancelled, the HTTP
  // exchange is dropped at once and the error's `cancelled()` is set.
  virtual std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                                     const task::CancelToken* cancel = nullptr) const = 0;

  // Where the configured key came from, in words that end in what to do ("`llm.api_key` in
  // project.yml takes the environment variable K, which /p/.env sets; check the key there"), given
  // to the error of a refused key. Set before the provider is shared; never the key itself.
  void set_key_origin(std::string origin) { key_origin_ = std::move(origin); }
  const std::string& key_origin() const { return key_origin_; }

 private:
  std::string key_origin_;
};

using SharedLlmProvider = std::shared_ptr<const LlmProvider>;

// The settings of the providers' client: 300 s per call, 15 s to connect.
http::ClientOptions llm_http_client_options();

// A client with those settings; should that fail, one with the client's defaults; should that
// fail too, the process stops with a fatal error.
http::Client build_llm_http_client();

// "temperature": the shortest text that reads back as the same f32, with a fraction digit for
// whole numbers (1.0, -0.0), exponent form only below 1e-6 or from 1e13 on (1e-7, 2e+13); null
// for NaN and infinities.
void json_write_temperature_field(json::JsonObjectWriter& w, float value);
// The number text alone (no "null" case: callers check finiteness).
std::string format_f32(float value);

namespace detail {
// The texts of the Text parts joined with one line feed (images are not sent).
std::string joined_text_parts(const Message::UserMultimodal& m);
// `Name { client: …, base_url: "…", api_key: …, model: "…" }`.
std::string provider_debug(std::string_view type_name, const http::Client& client, std::string_view base_url,
                           bool key_set, std::string_view model);
// Maps the client's outcome to the provider's errors: Http before the head; for a head with a
// status outside 200..299, Api (with the body, or empty when it could not be read); for a 2xx whose
// body failed, Serialization with the client's description. On success returns the 2xx body.
std::expected<std::string, LlmError> exchange(const http::Client& client, const http::Request& request,
                                              const task::CancelToken* cancel);
}  // namespace detail

}  // namespace kelo::llm
