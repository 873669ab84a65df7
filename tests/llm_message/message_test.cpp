// Conversation messages: exact text, value form, and reading from text and from parsed values.
#include <gtest/gtest.h>

#include <optional>

#include "llm/message/message.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::llm {
namespace {

// Reads one message from text: the message must be the whole text.
std::expected<Message, std::string> from_text(std::string_view text) {
  json::Reader r(text);
  auto m = Message::deserialize_json(r);
  if (m) {
    // A failure from the end check becomes the returned error, with its position.
    if (auto end = r.end(); !end) return std::unexpected(end.error().to_string());
    return std::move(*m);
  }
  return std::unexpected(m.error().to_string());
}

// Reads the text into a buffered value first, then decodes it.
std::expected<Message, std::string> from_buffered(std::string_view text) {
  json::Reader r(text);
  auto v = r.read_buffered_value();
  // The prefix lets the rejection test tell a failed buffering step apart from a failed decode.
  if (!v) return std::unexpected("buffering failed: " + v.error().to_string());
  auto m = Message::deserialize_content(std::move(*v));
  if (!m) return std::unexpected(m.error().to_string());
  return std::move(*m);
}

// A message with its exact text form and compact value form. The text keeps declared field order
// (media_type before data), while the value form sorts keys.
struct Written {
  Message message;
  const char* text;
  const char* value;  // compact form of the value form (keys sorted)
};

TEST(MessageText, EveryVariantIsWrittenExactlyAndReadsBackOnBothPaths) {
  const Written cases[] = {
      {Message::system("be brief"), R"({"System":"be brief"})", R"({"System":"be brief"})"},
      {Message::user(""), R"({"User":""})", R"({"User":""})"},
      {Message::user("tab\tquote\"\x1b é"), "{\"User\":\"tab\\tquote\\\"\\u001b é\"}",
       "{\"User\":\"tab\\tquote\\\"\\u001b é\"}"},
      {Message::user_multimodal({}), R"({"UserMultimodal":{"parts":[]}})", R"({"UserMultimodal":{"parts":[]}})"},
      {Message::user_multimodal({ContentPart::text("look"), ContentPart::image_base64("image/png", "iVBOR")}),
       R"({"UserMultimodal":{"parts":[{"Text":"look"},{"ImageBase64":{"media_type":"image/png","data":"iVBOR"}}]}})",
       R"({"UserMultimodal":{"parts":[{"Text":"look"},{"ImageBase64":{"data":"iVBOR","media_type":"image/png"}}]}})"},
      {Message::assistant(std::nullopt), R"({"Assistant":{"content":null,"tool_calls":[]}})",
       R"({"Assistant":{"content":null,"tool_calls":[]}})"},
      {Message::assistant(std::nullopt, {{"call_1", "shell", R"({"cmd":"ls \"-l\""})"}}),
       R"({"Assistant":{"content":null,"tool_calls":[{"id":"call_1","name":"shell","arguments":"{\"cmd\":\"ls \\\"-l\\\"\"}"}]}})",
       R"({"Assistant":{"content":null,"tool_calls":[{"arguments":"{\"cmd\":\"ls \\\"-l\\\"\"}","id":"call_1","name":"shell"}]}})"},
      {Message::assistant("", {{"", "", ""}, {"b", "n", "{}"}}),
       R"({"Assistant":{"content":"","tool_calls":[{"id":"","name":"","arguments":""},{"id":"b","name":"n","arguments":"{}"}]}})",
       R"({"Assistant":{"content":"","tool_calls":[{"arguments":"","id":"","name":""},{"arguments":"{}","id":"b","name":"n"}]}})"},
      {Message::tool_result("call_1", "ok"), R"({"ToolResult":{"tool_call_id":"call_1","content":"ok"}})",
       R"({"ToolResult":{"content":"ok","tool_call_id":"call_1"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.to_json(), c.text);
    EXPECT_EQ(json::to_compact(c.message.to_json_value()), c.value);
    for (auto read : {from_text, from_buffered}) {
      auto back = read(c.text);
      ASSERT_TRUE(back) << c.text << "\n" << back.error();
      EXPECT_EQ(*back, c.message) << c.text;
    }
    EXPECT_EQ(c.message.clone(), c.message);
  }
}

// A missing content defaults to null, but tool_calls stays required, as the rejection below shows.
// Struct variants also accept positional arrays: Assistant as [content, tool_calls], ToolResult as
// [tool_call_id, content] and ImageBase64 as [media_type, data]. Unknown fields with nested values
// and whitespace between tokens are skipped.
TEST(MessageText, AcceptedVariationsOnBothPaths) {
  const std::pair<const char*, Message> cases[] = {
      {R"({"Assistant":{"tool_calls":[]}})", Message::assistant(std::nullopt)},
      {R"({"Assistant":[null,[]]})", Message::assistant(std::nullopt)},
      {R"({"Assistant":["hi",[["i","n","a"]]]})", Message::assistant("hi", {{"i", "n", "a"}})},
      {R"( { "ToolResult" : { "x" : {"deep":[[{}]]}, "content":"c", "tool_call_id":"t" } } )",
       Message::tool_result("t", "c")},
      {R"({"ToolResult":["t","c"]})", Message::tool_result("t", "c")},
      {R"({"UserMultimodal":[[{"ImageBase64":["m","d"]}]]})",
       Message::user_multimodal({ContentPart::image_base64("m", "d")})},
  };
  for (const auto& [text, expected] : cases) {
    for (auto read : {from_text, from_buffered}) {
      auto m = read(text);
      ASSERT_TRUE(m) << text << "\n" << m.error();
      EXPECT_EQ(*m, expected) << text;
    }
  }
}

struct Rejected {
  const char* text;
  const char* from_text;      // with position
  const char* from_buffered;  // without position; nullptr when the same message as from text
};

// Both readers must refuse every case. When the buffered text differs, it reflects what buffering
// already settled: extra array elements show up as a length error instead of trailing characters.
// An empty map or a two-key map is refused as not single-key, and a top-level null, sequence or
// number as not a string or map.
TEST(MessageText, RejectedMessagesOnBothPaths) {
  const Rejected cases[] = {
      {R"({"Assistant":{"content":"x"}})", "missing field `tool_calls` at line 1 column 28", nullptr},
      {R"({"ToolResult":{}})", "missing field `tool_call_id` at line 1 column 16", nullptr},
      {R"({"ToolResult":{"content":"a","content":"a"}})", "duplicate field `content` at line 1 column 38", nullptr},
      {R"("System")", "invalid type: unit variant, expected newtype variant at line 1 column 8", nullptr},
      {R"("Assistant")", "invalid type: unit variant, expected struct variant at line 1 column 11", nullptr},
      {R"("Robot")",
       "unknown variant `Robot`, expected one of `System`, `User`, `UserMultimodal`, `Assistant`, `ToolResult` at line 1 column 7",
       nullptr},
      {R"({"user":"x"})",
       "unknown variant `user`, expected one of `System`, `User`, `UserMultimodal`, `Assistant`, `ToolResult` at line 1 column 7",
       nullptr},
      {R"({"UserMultimodal":{"parts":[{"Image":"x"}]}})",
       "unknown variant `Image`, expected `Text` or `ImageBase64` at line 1 column 36", nullptr},
      {R"({"Assistant":["x"]})", "invalid length 1, expected struct variant Message::Assistant with 2 elements at line 1 column 18",
       nullptr},
      {R"({"Assistant":["x",[],1]})", "trailing characters at line 1 column 22",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"ToolResult":["t","c",]})", "trailing comma at line 1 column 24", nullptr},
      {R"({"Assistant":{"content":null,"tool_calls":[{"id":"i","name":"n","arguments":{"a":1}}]}})",
       "invalid type: map, expected a string at line 1 column 76", nullptr},
      {R"({"Assistant":{"content":null,"tool_calls":{}}})", "invalid type: map, expected a sequence at line 1 column 42",
       nullptr},
      {R"({"Assistant":{"content":null,"tool_calls":[5]}})", "invalid type: integer `5`, expected struct ToolCallInfo at line 1 column 44",
       nullptr},
      {R"({"Assistant":5})", "invalid type: integer `5`, expected struct variant Message::Assistant at line 1 column 14",
       "invalid type: integer `5`, expected struct variant"},
      {R"({"User":5})", "invalid type: integer `5`, expected a string at line 1 column 9", nullptr},
      {R"({"User":null})", "invalid type: null, expected a string at line 1 column 12", nullptr},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({)", "EOF while parsing a value at line 1 column 1", nullptr},
      {R"({"User":"a","System":"b"})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {R"({"User":"a")", "EOF while parsing an object at line 1 column 11", nullptr},
      {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {R"([1])", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {R"(7)", "expected value at line 1 column 1", "invalid type: integer `7`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto text = from_text(c.text);
    ASSERT_FALSE(text) << c.text;
    EXPECT_EQ(text.error(), c.from_text) << c.text;
    auto buffered = from_buffered(c.text);
    ASSERT_FALSE(buffered) << c.text;
    std::string expected = c.from_buffered ? c.from_buffered : std::string(c.from_text).substr(0, std::string(c.from_text).rfind(" at line"));
    // Syntax errors stop the buffering itself, before any decoding.
    bool syntax = std::string_view(c.from_text).starts_with("EOF") || std::string_view(c.from_text).starts_with("trailing comma");
    // For syntax cases only the prefix is checked, so the buffering error's exact wording is not
    // pinned here.
    if (syntax) {
      EXPECT_TRUE(buffered.error().starts_with("buffering failed: ")) << buffered.error();
    } else {
      EXPECT_EQ(buffered.error(), expected) << c.text;
    }
  }
}

// Reads usage straight from text, without checking what follows the value.
std::expected<TokenUsage, std::string> usage_from_text(std::string_view text) {
  json::Reader r(text);
  auto u = TokenUsage::deserialize_json(r);
  if (!u) return std::unexpected(u.error().to_string());
  return *u;
}
// Buffers the value first, then decodes it. Buffering errors pass through without a prefix.
std::expected<TokenUsage, std::string> usage_from_buffered(std::string_view text) {
  json::Reader r(text);
  auto v = r.read_buffered_value();
  if (!v) return std::unexpected(v.error().to_string());
  auto u = TokenUsage::deserialize(std::move(*v));
  if (!u) return std::unexpected(u.error().to_string());
  return *u;
}

// Writing gives all four counts in declaration order. Reading accepts fields in any order and
// defaults the cache counts to 0, and arrays of 2 or 3 elements fill counts by position while 1
// element is refused. Values must be integers within u32: 1.0, -1 and 4294967296 fail, and null
// fails even for a cache count.
TEST(TokenUsageText, CountsDefaultsAndRanges) {
  TokenUsage full{1, 2, 3, 4294967295u};
  std::string text;
  full.write_json(text);
  EXPECT_EQ(text, R"({"input_tokens":1,"output_tokens":2,"cached_input_tokens":3,"cache_creation_tokens":4294967295})");
  for (auto read : {usage_from_text, usage_from_buffered}) {
    EXPECT_EQ(read(text), full);
    EXPECT_EQ(read(R"({"output_tokens":2,"input_tokens":1})"), (TokenUsage{1, 2, 0, 0}));
    EXPECT_EQ(read("[1,2]"), (TokenUsage{1, 2, 0, 0}));
    EXPECT_EQ(read("[1,2,3]"), (TokenUsage{1, 2, 3, 0}));
    auto one = read("[1]");
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().starts_with("invalid length 1, expected struct TokenUsage with 4 elements"));
    for (const char* bad : {R"({"input_tokens":4294967296,"output_tokens":0})", R"({"input_tokens":-1,"output_tokens":0})"}) {
      auto u = read(bad);
      ASSERT_FALSE(u);
      EXPECT_TRUE(u.error().starts_with("invalid value: integer `")) << u.error();
      EXPECT_NE(u.error().find("expected u32"), std::string::npos);
    }
    auto f = read(R"({"input_tokens":1.0,"output_tokens":0})");
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().starts_with("invalid type: floating point `1.0`, expected u32"));
    auto null_cache = read(R"({"input_tokens":1,"output_tokens":0,"cache_creation_tokens":null})");
    ASSERT_FALSE(null_cache);
    EXPECT_TRUE(null_cache.error().starts_with("invalid type: null, expected u32"));
  }
  // Names match exactly and case-sensitively, so "Input_tokens" maps to Other.
  EXPECT_EQ(TokenUsageField::from_name("cached_input_tokens"), TokenUsageField::CachedInputTokens);
  EXPECT_EQ(TokenUsageField::from_name("Input_tokens"), TokenUsageField::Other);
}

}  // namespace
}  // namespace kelo::llm
