/*
 * Builds the JSON body of a chat-completions call, sends it, and turns the reply into a
 * ChatResponse. openai_request_body writes each message through write_message and each tool as a
 * function object, then adds temperature and token limits according to is_openai_reasoning_model.
 * OpenAiProvider::chat posts that body through detail::exchange and gives a successful body to
 * read_openai_response. That function reads the whole document into one buffered value and walks
 * it with read_message, read_tool_call and read_usage; any shape mismatch becomes the same decode
 * error. The provider's fields are set in the constructor and only read afterwards, since debug
 * and chat are const.
 */
#include "llm/openai.hpp"

#include "llm/wire_read.hpp"
#include "platform/json/reader.hpp"

namespace kelo::llm {

namespace {

using json::JsonObjectWriter;

// The variant alternative picks the role. The tool_calls brackets and commas are appended to out
// by hand, so each nested writer must be begun and ended in order between '[' and ']', or the
// objects would interleave.
void write_message(std::string& out, const Message& m) {
  JsonObjectWriter w = json::json_begin_object(out);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Message::System>) {
          json::json_write_str_field(w, "role", "system");
          json::json_write_str_field(w, "content", v.content);
        } else if constexpr (std::is_same_v<T, Message::User>) {
          json::json_write_str_field(w, "role", "user");
          json::json_write_str_field(w, "content", v.content);
        } else if constexpr (std::is_same_v<T, Message::UserMultimodal>) {
          json::json_write_str_field(w, "role", "user");
          // Only text parts are copied, joined by '\n': parts [text "a", image, text "b"] become
          // "a\nb".
          json::json_write_str_field(w, "content", detail::joined_text_parts(v));
        } else if constexpr (std::is_same_v<T, Message::Assistant>) {
          json::json_write_str_field(w, "role", "assistant");
          // With no content the member is left out entirely rather than written as null, as in an
          // assistant turn that only calls tools.
          if (v.content) json::json_write_str_field(w, "content", *v.content);
          if (!v.tool_calls.empty()) {
            json::json_write_member_key(w, "tool_calls");
            out += '[';
            bool first = true;
            for (const ToolCallInfo& call : v.tool_calls) {
              if (!first) out += ',';
              first = false;
              JsonObjectWriter c = json::json_begin_object(out);
              json::json_write_str_field(c, "id", call.id);
              json::json_write_str_field(c, "type", "function");
              json::json_write_member_key(c, "function");
              JsonObjectWriter f = json::json_begin_object(out);
              json::json_write_str_field(f, "name", call.name);
              json::json_write_str_field(f, "arguments", call.arguments);
              json::json_end_object(f);
              json::json_end_object(c);
            }
            out += ']';
          }
        } else {
          // The remaining alternative is written as a tool result, tied to its call by
          // tool_call_id.
          json::json_write_str_field(w, "role", "tool");
          json::json_write_str_field(w, "content", v.content);
          json::json_write_str_field(w, "tool_call_id", v.tool_call_id);
        }
      },
      m.value());
  json::json_end_object(w);
}

// --- reading ---

using wire::BufferedValue;

// The readers take the long texts (arguments, content) out of the buffered answer: it is read once
// and dropped, and a large tool call is then not copied once more.
std::optional<ToolCallInfo> read_tool_call(BufferedValue& v) {
  auto f = wire::record(v, {"id", "type", "function"}, 3);
  if (!f) return std::nullopt;
  auto id = wire::text((*f)[0]);
  // "type" must be text, but its value is not compared with "function"; a null function record
  // fails the call.
  if (!id || !wire::text((*f)[1]) || (*f)[2] == nullptr) return std::nullopt;
  auto fn = wire::record(*(*f)[2], {"name", "arguments"}, 2);
  if (!fn) return std::nullopt;
  auto name = wire::text((*fn)[0]);
  // id and name are read with text, while arguments goes through take_text, so this buffered value
  // should not be read for arguments again.
  auto arguments = wire::take_text((*fn)[1]);
  if (!name || !arguments) return std::nullopt;
  return ToolCallInfo{std::move(*id), std::move(*name), std::move(*arguments)};
}

std::optional<Message::Assistant> read_message(BufferedValue& v) {
  // role must be text but any role is accepted; tool_call_id is only type-checked and then
  // dropped. One malformed tool call fails the whole message.
  auto f = wire::record(v, {"role", "content", "tool_calls", "tool_call_id"}, 4);
  if (!f) return std::nullopt;
  if (!wire::text((*f)[0])) return std::nullopt;
  auto content = wire::opt_take_text((*f)[1]);
  if (!content.ok || !wire::opt_text((*f)[3]).ok) return std::nullopt;
  Message::Assistant out;
  out.content = std::move(content.value);
  if (!wire::absent_or_null((*f)[2])) {
    auto* calls = (*f)[2]->as_seq();
    if (calls == nullptr) return std::nullopt;
    for (BufferedValue& c : *calls) {
      auto call = read_tool_call(c);
      if (!call) return std::nullopt;
      out.tool_calls.push_back(std::move(*call));
    }
  }
  return out;
}

std::optional<TokenUsage> read_usage(const BufferedValue* v) {
  TokenUsage u;
  // An absent or null usage object gives a default TokenUsage rather than an error.
  if (wire::absent_or_null(v)) return u;
  auto f = wire::record(*v, {"prompt_tokens", "completion_tokens", "prompt_tokens_details"}, 2);
  if (!f) return std::nullopt;
  auto prompt = wire::count((*f)[0]);
  auto completion = wire::count((*f)[1]);
  if (!prompt || !completion) return std::nullopt;
  u.input_tokens = *prompt;
  u.output_tokens = *completion;
  // prompt_tokens_details is optional; when present it must be a record, and its cached_tokens
  // fills cached_input_tokens.
  if (!wire::absent_or_null((*f)[2])) {
    auto d = wire::record(*(*f)[2], {"cached_tokens"}, 0);
    if (!d) return std::nullopt;
    auto cached = wire::count_or_zero((*d)[0]);
    if (!cached) return std::nullopt;
    u.cached_input_tokens = *cached;
  }
  return u;
}

// Every reading failure maps to this one Serialization error, so callers cannot tell which field
// broke.
LlmError decode_error() { return LlmError::serialization(http::Error::decode().description()); }

}  // namespace

bool is_openai_reasoning_model(std::string_view model) {
  // Only two non-ASCII characters lower-case to text beginning with an ASCII letter (U+0130 to
  // "i\u0307", U+212A to "k"), and no prefix below starts with those letters: lower-casing the
  // ASCII bytes decides the same as full lower-casing.
  std::string lower;
  // Eight bytes cover the longest prefix, "gpt-4.5" (7 bytes). Adding 32 maps 'A'..'Z' to
  // 'a'..'z': "GPT-5-mini" gives "gpt-5-mi", a match, while "openai/o1" starts with "op" and does
  // not.
  for (char c : model.substr(0, 8)) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  std::string_view l = lower;
  return l.starts_with("o1") || l.starts_with("o3") || l.starts_with("gpt-5") || l.starts_with("gpt-4.5");
}

std::string openai_request_body(std::string_view model, const ChatRequest& request) {
  std::string out;
  out.reserve(256);
  JsonObjectWriter w = json::json_begin_object(out);
  json::json_write_str_field(w, "model", model);
  json::json_write_member_key(w, "messages");
  out += '[';
  bool first = true;
  for (const Message& m : request.messages) {
    if (!first) out += ',';
    first = false;
    write_message(out, m);
  }
  out += ']';
  if (!request.tools.empty()) {
    json::json_write_member_key(w, "tools");
    out += '[';
    for (std::size_t i = 0; i < request.tools.size(); ++i) {
      if (i != 0) out += ',';
      const ToolDefinition& t = request.tools[i];
      JsonObjectWriter o = json::json_begin_object(out);
      json::json_write_str_field(o, "type", "function");
      json::json_write_member_key(o, "function");
      JsonObjectWriter f = json::json_begin_object(out);
      json::json_write_str_field(f, "name", t.name);
      json::json_write_str_field(f, "description", t.description);
      // The parameters schema is written as a JSON value, not as a string.
      json::json_write_value_field(f, "parameters", &t.parameters);
      json::json_end_object(f);
      json::json_end_object(o);
    }
    out += ']';
  }
  bool reasoning = is_openai_reasoning_model(model);
  // A temperature is written by json_write_temperature_field, which gives null for a non-finite
  // value.
  if (!reasoning) {
    if (request.temperature) json_write_temperature_field(w, *request.temperature);
    if (request.max_tokens) json::json_write_u32_field(w, "max_tokens", *request.max_tokens);
  } else if (request.max_tokens) {
    json::json_write_u32_field(w, "max_completion_tokens", *request.max_tokens);
  }
  json::json_end_object(w);
  return out;
}

std::expected<ChatResponse, LlmError> read_openai_response(std::string_view body) {
  json::Reader reader(body);
  auto value = reader.read_buffered_value();
  // Trailing bytes after the first value reject the body, just as a value that cannot be read
  // does.
  if (!value || !reader.end()) return std::unexpected(decode_error());
  auto f = wire::record(*value, {"model", "choices", "usage"}, 2);
  if (!f) return std::unexpected(decode_error());
  auto model = wire::text((*f)[0]);
  // A missing choices member or a non-sequence leaves choices null, which is rejected below.
  auto* choices = (*f)[1] != nullptr ? (*f)[1]->as_seq() : nullptr;
  if (!model || choices == nullptr) return std::unexpected(decode_error());
  // Every choice must be well-formed, though only the first is used.
  std::optional<Message::Assistant> first;
  for (BufferedValue& c : *choices) {
    auto cf = wire::record(c, {"message"}, 1);
    if (!cf || (*cf)[0] == nullptr) return std::unexpected(decode_error());
    auto m = read_message(*(*cf)[0]);
    if (!m) return std::unexpected(decode_error());
    // Later choices are checked but dropped.
    if (!first) first = std::move(m);
  }
  // usage is checked before emptiness, so an empty choices array together with a malformed usage
  // reports the decode error, not "empty choices array".
  auto usage = read_usage((*f)[2]);
  if (!usage) return std::unexpected(decode_error());
  if (!first) return std::unexpected(LlmError::serialization("empty choices array"));
  // The model comes from the answer, not from the configured model_, so it may name the version
  // the server actually used.
  return ChatResponse{Message(std::move(*first)), std::move(*model), *usage};
}

OpenAiProvider::OpenAiProvider(http::Client client, std::string base_url, std::optional<std::string> api_key,
                               std::string model)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {}

std::shared_ptr<OpenAiProvider> OpenAiProvider::create(std::string base_url, std::optional<std::string> api_key,
                                                       std::string model) {
  // The client is built by build_llm_http_client, which aborts the process if no client can be
  // built.
  return std::make_shared<OpenAiProvider>(build_llm_http_client(), std::move(base_url), std::move(api_key),
                                          std::move(model));
}

std::string OpenAiProvider::debug() const {
  // Only whether a key is set appears; the key itself never does.
  return detail::provider_debug("OpenAiProvider", client_, base_url_, api_key_.has_value(), model_);
}

std::expected<ChatResponse, LlmError> OpenAiProvider::chat(const ChatRequest& request,
                                                           const task::CancelToken* cancel) const {
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/chat/completions";
  req.headers.push_back({"Content-Type", "application/json"});
  if (api_key_) req.headers.push_back({"Authorization", "Bearer " + *api_key_, true});
  req.body = openai_request_body(model_, request);
  auto body = detail::exchange(client_, req, cancel);
  // Failed exchanges are tagged with key_origin() and model_ before being returned; decode errors
  // from read_openai_response are returned untagged.
  if (!body) return std::unexpected(std::move(body.error()).with_key_origin(key_origin()).with_model(model_));
  return read_openai_response(*body);
}

}  // namespace kelo::llm
