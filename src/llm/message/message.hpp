#pragma once
// Conversation messages exchanged with chat models, and the token counts of one model call.
//
// JSON text form (compact, every member always written):
//   {"System":"text"}  {"User":"text"}
//   {"UserMultimodal":{"parts":[{"Text":"t"},{"ImageBase64":{"media_type":"m","data":"d"}}]}}
//   {"Assistant":{"content":"t" | null,"tool_calls":[{"id":"i","name":"n","arguments":"{...}"}]}}
//   {"ToolResult":{"tool_call_id":"i","content":"t"}}
// `arguments` is one JSON string holding the provider's arguments text; it is never parsed here.
// The value form (`to_json_value`) has the same keys, with object members in key order.
// Reading (message_read.hpp) accepts each record as an object (any order, unknown keys skipped) or
// as an array of its fields in order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"

namespace kelo::json {
class Reader;
class Error;
class BufferedValue;
}  // namespace kelo::json

namespace kelo::llm {

// One tool call the model asked for, as the provider delivered it.
struct ToolCallInfo {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, kept as text
  friend bool operator==(const ToolCallInfo&, const ToolCallInfo&) = default;
};

// Token counts of one model call. The two cache counts read as 0 when absent.
struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;

  // {"input_tokens":n,"output_tokens":n,"cached_input_tokens":n,"cache_creation_tokens":n}
  void write_json(std::string& out) const;
  // The same four counts as an object of unsigned integers.
  json::Value to_json_value() const;

  // From an already-parsed value (consumed): an object of the counts or an array of two to four;
  // each count an integer 0..4294967295. Errors are unpositioned. (message_read.hpp)
  static std::expected<TokenUsage, json::Error> deserialize(json::BufferedValue value);
  // From JSON text, the reader before the value; "struct TokenUsage" for a value of another kind.
  static std::expected<TokenUsage, json::Error> deserialize_json(json::Reader& reader);
};

// Matches the keys of a token-count object.
struct TokenUsageField {
  enum Index : std::uint8_t { InputTokens, OutputTokens, CachedInputTokens, CacheCreationTokens, Other };
  static Index from_name(std::string_view key) noexcept;
};

// One part of a multimodal user message.
struct ContentPart {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ImageBase64 {
    std::string media_type;
    std::string data;  // the image bytes in base64
    friend bool operator==(const ImageBase64&, const ImageBase64&) = default;
  };
  std::variant<Text, ImageBase64> value;

  static ContentPart text(std::string t) { return {Text{std::move(t)}}; }
  static ContentPart image_base64(std::string media_type, std::string data) {
    return {ImageBase64{std::move(media_type), std::move(data)}};
  }
  friend bool operator==(const ContentPart&, const ContentPart&) = default;

  void write_json(std::string& out) const;
  json::Value to_json_value() const;
};

class Message {
public:
  struct System {
    std::string content;
    friend bool operator==(const System&, const System&) = default;
  };
  struct User {
    std::string content;
    friend bool operator==(const User&, const User&) = default;
  };
  struct UserMultimodal {
    std::vector<ContentPart> parts;
    friend bool operator==(const UserMultimodal&, const UserMultimodal&) = default;
  };
  struct Assistant {
    std::optional<std::string> content;  // absent when the model gave no text
    std::vector<ToolCallInfo> tool_calls;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  struct ToolResult {
    std::string tool_call_id;  // the id of the ToolCallInfo this answers
    std::string content;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  // Alternatives in variant order (the order of names in reading errors).
  using Variant = std::variant<System, User, UserMultimodal, Assistant, ToolResult>;

  Message() : value_(User{}) {}
  Message(System v) : value_(std::move(v)) {}
  Message(User v) : value_(std::move(v)) {}
  Message(UserMultimodal v) : value_(std::move(v)) {}
  Message(Assistant v) : value_(std::move(v)) {}
  Message(ToolResult v) : value_(std::move(v)) {}

  static Message system(std::string text) { return System{std::move(text)}; }
  static Message user(std::string text) { return User{std::move(text)}; }
  static Message user_multimodal(std::vector<ContentPart> parts) { return UserMultimodal{std::move(parts)}; }
  static Message assistant(std::optional<std::string> text, std::vector<ToolCallInfo> tool_calls = {}) {
    return Assistant{std::move(text), std::move(tool_calls)};
  }
  static Message tool_result(std::string tool_call_id, std::string content) {
    return ToolResult{std::move(tool_call_id), std::move(content)};
  }

  const Variant& value() const noexcept { return value_; }
  Variant& value() noexcept { return value_; }
  // 0 System, 1 User, 2 UserMultimodal, 3 Assistant, 4 ToolResult.
  std::size_t index() const noexcept { return value_.index(); }
  template <class T> const T* get_if() const noexcept { return std::get_if<T>(&value_); }
  template <class T> T* get_if() noexcept { return std::get_if<T>(&value_); }

  // Deep copy (every text and list).
  Message clone() const { return *this; }

  // Appends the compact JSON text form.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // The in-memory value form (members in key order).
  json::Value to_json_value() const;

  // Reads a message from JSON text, the reader before the value; on success it stands just after
  // the message. Errors are positioned. (message_read.hpp)
  static std::expected<Message, json::Error> deserialize_json(json::Reader& reader);
  // Reads a message from an already-parsed value (consumed). Errors are unpositioned.
  static std::expected<Message, json::Error> deserialize_content(json::BufferedValue value);

  friend bool operator==(const Message&, const Message&) = default;

private:
  Variant value_;
};

// Deep copy of a list of tool calls.
inline std::vector<ToolCallInfo> clone_tool_calls(const std::vector<ToolCallInfo>& calls) { return calls; }

// Variant names of Message, in order.
inline constexpr std::string_view kMessageVariantNames[5] = {"System", "User", "UserMultimodal", "Assistant",
                                                             "ToolResult"};

}  // namespace kelo::llm
