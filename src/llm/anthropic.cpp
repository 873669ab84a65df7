/*
 * Builds the JSON body of a chat request for Anthropic's messages endpoint, posts it with the
 * provider's key, and reads the reply back into one assistant Message with its token usage. System
 * messages are lifted out into a top-level "system" field. Assistant turns become a content array
 * of text and tool_use blocks, and each tool result becomes a user turn holding one tool_result
 * block. On reading, any block that does not decode makes the whole response fail with the same
 * serialization error.
 */
#include "llm/anthropic.hpp"

#include <limits>

#include "llm/wire_read.hpp"
#include "platform/json/reader.hpp"

namespace kelo::llm {

namespace {

using json::JsonObjectWriter;
using wire::BufferedValue;

constexpr std::uint32_t kDefaultMaxTokens = 4096;

// The arguments text as a JSON value: an empty object unless it is exactly one JSON value (the
// reader's nesting limit applies).
json::Value arguments_input(std::string_view arguments) {
  auto v = json::parse(arguments);
  if (!v) return json::Value::object();
  return std::move(*v);
}

void write_text_block(std::string& out, std::string_view text) {
  JsonObjectWriter b = json::json_begin_object(out);
  json::json_write_internal_tag(b, "type", "text");
  json::json_write_str_field(b, "text", text);
  json::json_end_object(b);
}

void write_message(std::string& out, const Message& m) {
  JsonObjectWriter w = json::json_begin_object(out);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Message::User>) {
          json::json_write_str_field(w, "role", "user");
          json::json_write_str_field(w, "content", v.content);
        } else if constexpr (std::is_same_v<T, Message::UserMultimodal>) {
          json::json_write_str_field(w, "role", "user");
          // A multimodal user turn is sent as one plain string built by joined_text_parts, not as
          // an array of blocks.
          json::json_write_str_field(w, "content", detail::joined_text_parts(v));
        } else if constexpr (std::is_same_v<T, Message::Assistant>) {
          json::json_write_str_field(w, "role", "assistant");
          json::json_write_member_key(w, "content");
          // The array's brackets and commas go straight into out after the member key, and each
          // block is a nested writer on the same buffer.
          out += '[';
          bool first = true;
          // The text block, if any, comes first and the tool_use blocks follow; an assistant turn
          // with neither is sent as an empty array.
          if (v.content) {
            write_text_block(out, *v.content);
            first = false;
          }
          for (const ToolCallInfo& call : v.tool_calls) {
            if (!first) out += ',';
            first = false;
            JsonObjectWriter b = json::json_begin_object(out);
            json::json_write_internal_tag(b, "type", "tool_use");
            json::json_write_str_field(b, "id", call.id);
            json::json_write_str_field(b, "name", call.name);
            // The API takes input as a JSON value, so the stored argument text is parsed again,
            // and text that does not parse is sent as {}.
            json::Value input = arguments_input(call.arguments);
            json::json_write_value_field(b, "input", &input);
            json::json_end_object(b);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Message::ToolResult>) {
          json::json_write_str_field(w, "role", "user");
          json::json_write_member_key(w, "content");
          out += '[';
          // Each ToolResult message becomes a separate user turn; results are never grouped into
          // one turn.
          JsonObjectWriter b = json::json_begin_object(out);
          json::json_write_internal_tag(b, "type", "tool_result");
          json::json_write_str_field(b, "tool_use_id", v.tool_call_id);
          json::json_write_str_field(b, "content", v.content);
          json::json_end_object(b);
          out += ']';
        }
      },
      m.value());
  json::json_end_object(w);
}

// --- reading ---

struct Block {
  // Only the fields of its kind are filled in: text for Text, call for ToolUse; a ToolResult keeps
  // nothing.
  enum class Kind { Text, ToolUse, ToolResult } kind = Kind::Text;
  std::string text;
  ToolCallInfo call;
};

// Accepts a block either as a sequence (tag first, then the members in the listed order) or as a
// map with exactly one "type" key; an unknown tag, a wrong shape or a member of the wrong kind
// gives nullopt.
std::optional<Block> read_block(const BufferedValue& v) {
  const BufferedValue* type = nullptr;
  wire::Fields members;
  auto members_of = [&](std::initializer_list<std::string_view> names) -> bool {
    if (const auto* seq = v.as_seq()) {
      // The tag first, then every member of the variant.
      if (seq->size() != names.size() + 1) return false;
      members.at.clear();
      for (std::size_t i = 1; i < seq->size(); ++i) members.at.push_back(&(*seq)[i]);
      return true;
    }
    auto f = wire::record(v, names, names.size());
    if (!f) return false;
    members = std::move(*f);
    // In the map form every listed member must be present, and a missing one rejects the block.
    for (const BufferedValue* m : members.at)
      if (m == nullptr) return false;
    return true;
  };
  if (const auto* seq = v.as_seq()) {
    if (seq->empty()) return std::nullopt;
    type = &seq->front();
  } else if (const auto* map = v.as_map()) {
    for (const auto& [key, value] : *map) {
      if (key.view() != "type") continue;
      if (type != nullptr) return std::nullopt;  // a second tag
      type = &value;
    }
  }
  auto tag = wire::text(type);
  if (!tag) return std::nullopt;
  Block b;
  if (*tag == "text") {
    if (!members_of({"text"})) return std::nullopt;
    auto t = wire::text(members[0]);
    if (!t) return std::nullopt;
    b.kind = Block::Kind::Text;
    b.text = std::move(*t);
  } else if (*tag == "tool_use") {
    if (!members_of({"id", "name", "input"})) return std::nullopt;
    auto id = wire::text(members[0]);
    auto name = wire::text(members[1]);
    if (!id || !name) return std::nullopt;
    b.kind = Block::Kind::ToolUse;
    // Written back as an in-memory value: sorted keys, the writer's number forms.
    b.call = ToolCallInfo{std::move(*id), std::move(*name), json::to_compact(members[2]->to_value())};
  } else if (*tag == "tool_result") {
    if (!members_of({"tool_use_id", "content"})) return std::nullopt;
    // A tool_result inside a reply is checked for shape, but its id and content are dropped; the
    // reading loop ignores this kind.
    if (!wire::text(members[0]) || !wire::text(members[1])) return std::nullopt;
    b.kind = Block::Kind::ToolResult;
  } else {
    return std::nullopt;
  }
  return b;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // The sum is taken in 64 bits and clamped: 4,000,000,000 + 500,000,000 gives 4,294,967,295, not
  // a wrapped-around value.
  std::uint64_t s = std::uint64_t{a} + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

// Every malformed reply maps to this one error, which does not say which part failed.
LlmError decode_error() { return LlmError::serialization(http::Error::decode().description()); }

}  // namespace

std::string anthropic_request_body(std::string_view model, const ChatRequest& request) {
  // A pointer into request.messages, valid for this call because request outlives it.
  const std::string* system = nullptr;
  for (const Message& m : request.messages)
    if (const auto* s = m.get_if<Message::System>()) system = &s->content;  // the last one wins

  std::string out;
  out.reserve(256);
  JsonObjectWriter w = json::json_begin_object(out);
  json::json_write_str_field(w, "model", model);
  // When the request sets no limit, 4096 is sent.
  json::json_write_u32_field(w, "max_tokens", request.max_tokens.value_or(kDefaultMaxTokens));
  if (system != nullptr) json::json_write_str_field(w, "system", *system);
  json::json_write_member_key(w, "messages");
  out += '[';
  bool first = true;
  for (const Message& m : request.messages) {
    // System messages were already sent as the top-level field, so they are left out of the array.
    if (m.get_if<Message::System>() != nullptr) continue;
    if (!first) out += ',';
    first = false;
    write_message(out, m);
  }
  out += ']';
  // When there are no tools, the "tools" key is left out rather than sent empty.
  if (!request.tools.empty()) {
    json::json_write_member_key(w, "tools");
    out += '[';
    for (std::size_t i = 0; i < request.tools.size(); ++i) {
      if (i != 0) out += ',';
      const ToolDefinition& t = request.tools[i];
      JsonObjectWriter o = json::json_begin_object(out);
      json::json_write_str_field(o, "name", t.name);
      json::json_write_str_field(o, "description", t.description);
      json::json_write_value_field(o, "input_schema", &t.parameters);
      json::json_end_object(o);
    }
    out += ']';
  }
  if (request.temperature) json_write_temperature_field(w, *request.temperature);
  json::json_end_object(w);
  return out;
}

std::expected<ChatResponse, LlmError> read_anthropic_response(std::string_view body) {
  json::Reader reader(body);
  auto value = reader.read_buffered_value();
  // The body must be one complete JSON value; any text that follows it also fails.
  if (!value || !reader.end()) return std::unexpected(decode_error());
  auto f = wire::record(*value, {"model", "content", "usage"}, 3);
  if (!f) return std::unexpected(decode_error());
  auto model = wire::text((*f)[0]);
  const auto* content = (*f)[1] != nullptr ? (*f)[1]->as_seq() : nullptr;
  // model, a content array and usage are all required.
  if (!model || content == nullptr || (*f)[2] == nullptr) return std::unexpected(decode_error());
  auto u = wire::record(*(*f)[2],
                        {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}, 2);
  if (!u) return std::unexpected(decode_error());
  auto input = wire::count((*u)[0]);
  auto output = wire::count((*u)[1]);
  // The two cache counts are read with count_or_zero, while the input and output counts must be
  // present.
  auto cache_read = wire::count_or_zero((*u)[2]);
  auto cache_creation = wire::count_or_zero((*u)[3]);
  if (!input || !output || !cache_read || !cache_creation) return std::unexpected(decode_error());

  Message::Assistant message;
  for (const BufferedValue& v : *content) {
    auto block = read_block(v);
    if (!block) return std::unexpected(decode_error());
    switch (block->kind) {
      case Block::Kind::Text:
        // Several text blocks are joined with nothing between them, and content stays empty when
        // the reply has no text block.
        if (!message.content) message.content.emplace();
        *message.content += block->text;
        break;
      case Block::Kind::ToolUse: message.tool_calls.push_back(std::move(block->call)); break;
      case Block::Kind::ToolResult: break;
    }
  }
  TokenUsage usage;
  // The recorded input count includes both kinds of cache tokens: 100 input, 2000 cache read and
  // 50 cache creation give 2150, with cached_input_tokens 2000.
  usage.input_tokens = saturating_add(saturating_add(*input, *cache_read), *cache_creation);
  usage.output_tokens = *output;
  usage.cached_input_tokens = *cache_read;
  usage.cache_creation_tokens = *cache_creation;
  // The model is the one named in the reply, which may differ from model_.
  return ChatResponse{Message(std::move(message)), std::move(*model), usage};
}

AnthropicProvider::AnthropicProvider(http::Client client, std::string base_url, std::string api_key,
                                     std::string model)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {}

std::expected<std::shared_ptr<AnthropicProvider>, LlmError> AnthropicProvider::create(
    std::string base_url, std::optional<std::string> api_key, std::string model) {
  // The only check made here is that an api_key is given at all.
  if (!api_key) return std::unexpected(LlmError::config("Anthropic provider requires an api_key"));
  return std::make_shared<AnthropicProvider>(build_llm_http_client(), std::move(base_url), std::move(*api_key),
                                             std::move(model));
}

std::string AnthropicProvider::debug() const {
  return detail::provider_debug("AnthropicProvider", client_, base_url_, true, model_);
}

std::expected<ChatResponse, LlmError> AnthropicProvider::chat(const ChatRequest& request,
                                                              const task::CancelToken* cancel) const {
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/messages";
  req.headers.push_back({"x-api-key", api_key_, true});
  req.headers.push_back({"anthropic-version", "2023-06-01"});
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = anthropic_request_body(model_, request);
  auto body = detail::exchange(client_, req, cancel);
  // Transport failures carry the key's origin and the model name, but decode failures from
  // read_anthropic_response carry neither.
  if (!body) return std::unexpected(std::move(body.error()).with_key_origin(key_origin()).with_model(model_));
  return read_anthropic_response(*body);
}

}  // namespace kelo::llm
