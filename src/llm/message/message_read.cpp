// Reading conversation messages and token counts from JSON text and from already-parsed values.
#include <array>

#include "llm/message/buffered_read.hpp"
#include "llm/message/json_walk.hpp"
#include "llm/message/message.hpp"
#include "platform/json/reader.hpp"

namespace kelo::llm {
namespace {

using json::BufferedValue;
using json::Error;
using json::Reader;
template <class T> using Result = json::Result<T>;
using detail::field_index;
using detail::kNoField;
using detail::wrong_value_here;

// Turns an error into a failed void result, the form returned by field readers and record walks.
Result<void> fail(Error e) { return std::unexpected(std::move(e)); }

// What distinguishes one record type from another when read.
struct RecordInfo {
  std::span<const std::string_view> names;
  std::uint64_t required;       // bit i: field i must occur in the object form
  std::size_t min_elements;     // elements the array form needs
  std::string_view text_type;   // expectation for a value of another kind, from text
  std::string_view value_type;  // the same, from an already-parsed value
  std::string_view length;      // description in length errors
};

// In each name table, the position of a field is its index in the array form and its bit in the
// required and seen masks, so the order must match the field order of the written form.
constexpr std::string_view kMultimodalNames[] = {"parts"};
constexpr std::string_view kAssistantNames[] = {"content", "tool_calls"};
constexpr std::string_view kToolResultNames[] = {"tool_call_id", "content"};
constexpr std::string_view kImageNames[] = {"media_type", "data"};
constexpr std::string_view kToolCallNames[] = {"id", "name", "arguments"};
constexpr std::string_view kUsageNames[] = {"input_tokens", "output_tokens", "cached_input_tokens",
                                            "cache_creation_tokens"};
constexpr std::string_view kPartNames[] = {"Text", "ImageBase64"};

// Parts is required in the object form and is the one element the array form needs.
constexpr RecordInfo kMultimodal{kMultimodalNames, 0b1, 1, "struct variant Message::UserMultimodal",
                                 "struct variant", "struct variant Message::UserMultimodal with 1 element"};
// Only tool_calls (bit 1) is required in object form, so an object without "content" reads as an
// Assistant with no text, while the array form still needs both elements.
constexpr RecordInfo kAssistant{kAssistantNames, 0b10, 2, "struct variant Message::Assistant", "struct variant",
                                "struct variant Message::Assistant with 2 elements"};
constexpr RecordInfo kToolResult{kToolResultNames, 0b11, 2, "struct variant Message::ToolResult", "struct variant",
                                 "struct variant Message::ToolResult with 2 elements"};
constexpr RecordInfo kImage{kImageNames, 0b11, 2, "struct variant ContentPart::ImageBase64", "struct variant",
                            "struct variant ContentPart::ImageBase64 with 2 elements"};
constexpr RecordInfo kToolCall{kToolCallNames, 0b111, 3, "struct ToolCallInfo", "struct ToolCallInfo",
                               "struct ToolCallInfo with 3 elements"};
// Input and output counts are required; the two cache counts keep 0 when absent. The array form
// takes two to four elements.
constexpr RecordInfo kUsage{kUsageNames, 0b11, 2, "struct TokenUsage", "struct TokenUsage",
                            "struct TokenUsage with 4 elements"};

// Reports the first required field that was not seen, in name order. For example, Assistant
// {"content":"hi"} has seen=0b01 and required=0b10, so bit 1 is missing and the error is missing
// field "tool_calls".
Result<void> missing(const RecordInfo& info, std::uint64_t seen) {
  for (std::size_t i = 0; i < info.names.size(); ++i)
    if ((info.required >> i & 1) && !(seen >> i & 1)) return fail(Error::missing_field(info.names[i]));
  return {};
}

// ---- from text ----

template <class Read> Result<void> read_record(Reader& r, const RecordInfo& info, Read&& read) {
  // The next non-space byte chooses the form: '{' is an object, '[' is an array, and anything else
  // fails with the record's text expectation.
  int c = r.peek_ws();
  if (c == '{') return detail::walk_object(r, info.names, read, [&](std::uint64_t seen) { return missing(info, seen); });
  if (c == '[') return detail::walk_array(r, info.names.size(), info.min_elements, info.length, read);
  return fail(wrong_value_here(r, info.text_type));
}

// Items are appended to out as they are read, so on failure out may already hold the earlier
// items. enter and leave bracket the array on every path.
template <class T, class ReadOne> Result<void> read_list(Reader& r, std::vector<T>& out, ReadOne&& read_one) {
  if (r.peek_ws() != '[') return fail(wrong_value_here(r, "a sequence"));
  if (auto e = r.enter(); !e) return e;
  r.bump();
  bool first = true;
  Result<void> res = [&]() -> Result<void> {
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      auto item = read_one(r);
      if (!item) return fail(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    // next_element stops at the closing bracket without consuming it, so it is consumed here.
    r.bump();  // ']'
    return {};
  }();
  r.leave();
  return res;
}

Result<ToolCallInfo> read_tool_call(Reader& r) {
  ToolCallInfo call;
  // Maps a field index to its member, in the order of kToolCallNames, for both forms of the
  // record.
  std::string* fields[] = {&call.id, &call.name, &call.arguments};
  if (auto res = read_record(r, kToolCall, [&](std::size_t i) { return detail::read_text(r, *fields[i]); }); !res)
    return std::unexpected(std::move(res.error()));
  return call;
}

// An externally tagged value: a string naming a variant (always an error here, since every
// variant carries data) or a one-member object {"Name": content}. read_content(index) reads the
// content after the colon.
template <class T, class ReadContent>
Result<T> read_tagged(Reader& r, std::span<const std::string_view> names, std::size_t newtype_count,
                      ReadContent&& read_content) {
  int c = r.peek_ws();
  // Empty input fails here, before any form is chosen.
  if (c < 0) return std::unexpected(r.peek_error(json::Syntax::EofWhileParsingValue));
  if (c == '"') {
    auto s = r.read_str();
    if (!s) return std::unexpected(std::move(s.error()));
    std::size_t i = field_index(names, *s);
    if (i == kNoField) return std::unexpected(r.place(Error::unknown_variant(*s, names)));
    // The first newtype_count names carry a single value and the rest are records. With Message
    // (newtype_count 2), a bare "User" fails as expected newtype variant, and a bare "Assistant"
    // fails as expected struct variant.
    return std::unexpected(
        r.place(Error::invalid_type("unit variant", i < newtype_count ? "newtype variant" : "struct variant")));
  }
  if (c != '{') return std::unexpected(r.peek_error(json::Syntax::ExpectedSomeValue));
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.bump();
  Result<T> res = [&]() -> Result<T> {
    // The single member's key must be a string; for example, {} or {1:…} fails with a
    // variant-identifier expectation.
    if (r.peek_ws() != '"') return std::unexpected(wrong_value_here(r, "variant identifier"));
    auto key = r.read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    std::size_t i = field_index(names, *key);
    if (i == kNoField) return std::unexpected(r.place(Error::unknown_variant(*key, names)));
    if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    Result<T> value = read_content(i);
    if (!value) return value;
    // After the content only '}' may follow, so a second member, as in {"User":"a","System":"b"},
    // fails with ExpectedSomeValue at the comma.
    int next = r.peek_ws();
    if (next == '}') {
      r.bump();
      return value;
    }
    if (next < 0) return std::unexpected(r.peek_error(json::Syntax::EofWhileParsingObject));
    return std::unexpected(r.peek_error(json::Syntax::ExpectedSomeValue));
  }();
  // Runs after both success and failure, keeping enter and leave balanced.
  r.leave();
  return res;
}

Result<ContentPart> read_part(Reader& r) {
  // Only Text (index 0) takes a single value; ImageBase64 is a record.
  return read_tagged<ContentPart>(r, kPartNames, 1, [&](std::size_t i) -> Result<ContentPart> {
    if (i == 0) {
      auto s = r.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return ContentPart::text(std::move(*s));
    }
    ContentPart::ImageBase64 img;
    std::string* fields[] = {&img.media_type, &img.data};
    if (auto res = read_record(r, kImage, [&](std::size_t f) { return detail::read_text(r, *fields[f]); }); !res)
      return std::unexpected(std::move(res.error()));
    return ContentPart{std::move(img)};
  });
}

// variant is the index into kMessageVariantNames that read_tagged matched.
Result<Message> read_message_content(Reader& r, std::size_t variant) {
  switch (variant) {
    case 0:
    case 1: {
      auto s = r.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return variant == 0 ? Message::system(std::move(*s)) : Message::user(std::move(*s));
    }
    case 2: {
      Message::UserMultimodal m;
      if (auto res = read_record(r, kMultimodal, [&](std::size_t) { return read_list(r, m.parts, read_part); }); !res)
        return std::unexpected(std::move(res.error()));
      return Message(std::move(m));
    }
    case 3: {
      Message::Assistant a;
      auto res = read_record(r, kAssistant, [&](std::size_t f) -> Result<void> {
        if (f == 1) return read_list(r, a.tool_calls, read_tool_call);
        // A JSON null leaves content absent; any other value must be a string.
        auto null = r.read_null_if_present();
        if (!null) return fail(std::move(null.error()));
        if (*null) return {};
        // content is created before the text is read; on failure the whole message is dropped, so
        // a half-read value is never seen.
        a.content.emplace();
        return detail::read_text(r, *a.content);
      });
      if (!res) return std::unexpected(std::move(res.error()));
      return Message(std::move(a));
    }
    default: {
      Message::ToolResult t;
      std::string* fields[] = {&t.tool_call_id, &t.content};
      if (auto res = read_record(r, kToolResult, [&](std::size_t f) { return detail::read_text(r, *fields[f]); }); !res)
        return std::unexpected(std::move(res.error()));
      return Message(std::move(t));
    }
  }
}

// ---- from already-parsed values ----

template <class Read> Result<void> read_record(BufferedValue&& v, const RecordInfo& info, Read&& read) {
  // The map form follows the text walk: unknown keys are skipped, a repeated field fails, and
  // missing required fields are checked once all keys are read.
  if (BufferedValue::Map* m = v.as_map()) {
    std::uint64_t seen = 0;
    for (auto& [key, value] : *m) {
      std::size_t i = field_index(info.names, key.view());
      if (i == kNoField) continue;
      if (seen >> i & 1) return fail(Error::duplicate_field(info.names[i]));
      if (auto res = read(i, std::move(value)); !res) return res;
      seen |= std::uint64_t{1} << i;
    }
    return missing(info, seen);
  }
  if (BufferedValue::Seq* s = v.as_seq()) {
    const std::size_t count = info.names.size();
    for (std::size_t i = 0; i < count; ++i) {
      // A short sequence stops early: below min_elements it is an error, otherwise the remaining
      // fields keep their defaults. For kUsage, [10,20] gives both cache counts 0, while [10]
      // fails with invalid length 1.
      if (i >= s->size()) {
        if (i < info.min_elements) return fail(Error::invalid_length(i, info.length));
        return {};
      }
      if (auto res = read(i, std::move((*s)[i])); !res) return res;
    }
    // A longer sequence fails with its actual size; for kUsage, five elements fail expecting "4
    // elements in sequence".
    if (s->size() > count) return fail(Error::invalid_length(s->size(), elements_in_sequence(count)));
    return {};
  }
  return fail(v.invalid_type(info.value_type));
}

Result<void> take_text(BufferedValue&& v, std::string& out) {
  auto s = read_text_from_buffered(std::move(v));
  if (!s) return fail(std::move(s.error()));
  out = std::move(*s);
  return {};
}

template <class T, class ReadOne> Result<void> take_list(BufferedValue&& v, std::vector<T>& out, ReadOne&& read_one) {
  BufferedValue::Seq* s = v.as_seq();
  if (!s) return fail(v.invalid_type("a sequence"));
  // The size is known in advance here, unlike the streaming read_list, so space is reserved once.
  out.reserve(s->size());
  for (BufferedValue& item : *s) {
    auto one = read_one(std::move(item));
    if (!one) return fail(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return {};
}

Result<ToolCallInfo> take_tool_call(BufferedValue&& v) {
  ToolCallInfo call;
  std::string* fields[] = {&call.id, &call.name, &call.arguments};
  if (auto res = read_record(std::move(v), kToolCall, [&](std::size_t i, BufferedValue&& f) { return take_text(std::move(f), *fields[i]); });
      !res)
    return std::unexpected(std::move(res.error()));
  return call;
}

// The buffered counterpart of read_tagged.
template <class T, class ReadContent>
Result<T> take_tagged(BufferedValue&& v, std::span<const std::string_view> names, std::size_t newtype_count,
                      ReadContent&& read_content) {
  if (BufferedValue::Map* m = v.as_map()) {
    // An empty map or one with several keys fails before any name is checked.
    if (m->size() != 1) return std::unexpected(Error::invalid_value("map", "map with a single key"));
    auto& [key, value] = m->front();
    std::size_t i = field_index(names, key.view());
    if (i == kNoField) return std::unexpected(Error::unknown_variant(key.view(), names));
    return read_content(i, std::move(value));
  }
  // A bare string that names a variant is still an error, since every variant carries data,
  // mirroring read_tagged.
  if (const json::BufferedText* t = v.as_text()) {
    std::size_t i = field_index(names, t->view());
    if (i == kNoField) return std::unexpected(Error::unknown_variant(t->view(), names));
    return std::unexpected(Error::invalid_type("unit variant", i < newtype_count ? "newtype variant" : "struct variant"));
  }
  return std::unexpected(v.invalid_type("string or map"));
}

Result<ContentPart> take_part(BufferedValue&& v) {
  return take_tagged<ContentPart>(std::move(v), kPartNames, 1, [](std::size_t i, BufferedValue&& c) -> Result<ContentPart> {
    if (i == 0) {
      auto s = read_text_from_buffered(std::move(c));
      if (!s) return std::unexpected(std::move(s.error()));
      return ContentPart::text(std::move(*s));
    }
    ContentPart::ImageBase64 img;
    std::string* fields[] = {&img.media_type, &img.data};
    if (auto res = read_record(std::move(c), kImage, [&](std::size_t f, BufferedValue&& x) { return take_text(std::move(x), *fields[f]); });
        !res)
      return std::unexpected(std::move(res.error()));
    return ContentPart{std::move(img)};
  });
}

// read_u32_from_buffered rejects negative integers and values above 4294967295 with invalid value,
// and other kinds with invalid type.
Result<void> set_count(std::uint32_t& out, BufferedValue&& v) {
  auto n = read_u32_from_buffered(std::move(v));
  if (!n) return fail(std::move(n.error()));
  out = *n;
  return {};
}

}  // namespace

TokenUsageField::Index TokenUsageField::from_name(std::string_view key) noexcept {
  std::size_t i = field_index(kUsageNames, key);
  // Index order follows kUsageNames, which must match the order of the enum; any unknown key gives
  // Other.
  return i == kNoField ? Other : static_cast<Index>(i);
}

std::expected<TokenUsage, json::Error> TokenUsage::deserialize_json(json::Reader& r) {
  TokenUsage u;
  std::uint32_t* counts[] = {&u.input_tokens, &u.output_tokens, &u.cached_input_tokens, &u.cache_creation_tokens};
  auto res = read_record(r, kUsage, [&](std::size_t i) -> Result<void> {
    // Counts read from text go through the reader's own u32 check.
    auto n = r.read_u32("u32");
    if (!n) return fail(std::move(n.error()));
    *counts[i] = *n;
    return {};
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return u;
}

std::expected<TokenUsage, json::Error> TokenUsage::deserialize(json::BufferedValue v) {
  TokenUsage u;
  std::uint32_t* counts[] = {&u.input_tokens, &u.output_tokens, &u.cached_input_tokens, &u.cache_creation_tokens};
  auto res = read_record(std::move(v), kUsage, [&](std::size_t i, BufferedValue&& c) { return set_count(*counts[i], std::move(c)); });
  if (!res) return std::unexpected(std::move(res.error()));
  return u;
}

std::expected<Message, json::Error> Message::deserialize_json(json::Reader& r) {
  // The first two variants, System and User, are newtype variants holding a single string.
  return read_tagged<Message>(r, kMessageVariantNames, 2, [&](std::size_t i) { return read_message_content(r, i); });
}

std::expected<Message, json::Error> Message::deserialize_content(json::BufferedValue value) {
  // Same dispatch as read_message_content, but over an already-parsed value whose errors carry no
  // position.
  return take_tagged<Message>(std::move(value), kMessageVariantNames, 2, [](std::size_t i, BufferedValue&& c) -> Result<Message> {
    switch (i) {
      case 0:
      case 1: {
        auto s = read_text_from_buffered(std::move(c));
        if (!s) return std::unexpected(std::move(s.error()));
        return i == 0 ? Message::system(std::move(*s)) : Message::user(std::move(*s));
      }
      case 2: {
        UserMultimodal m;
        if (auto res = read_record(std::move(c), kMultimodal, [&](std::size_t, BufferedValue&& x) { return take_list(std::move(x), m.parts, take_part); });
            !res)
          return std::unexpected(std::move(res.error()));
        return Message(std::move(m));
      }
      case 3: {
        Assistant a;
        auto res = read_record(std::move(c), kAssistant, [&](std::size_t f, BufferedValue&& x) -> Result<void> {
          if (f == 1) return take_list(std::move(x), a.tool_calls, take_tool_call);
          // A null content leaves the text absent, as in the text reader.
          if (x.is_null()) return {};
          a.content.emplace();
          return take_text(std::move(x), *a.content);
        });
        if (!res) return std::unexpected(std::move(res.error()));
        return Message(std::move(a));
      }
      default: {
        ToolResult t;
        std::string* fields[] = {&t.tool_call_id, &t.content};
        if (auto res = read_record(std::move(c), kToolResult, [&](std::size_t f, BufferedValue&& x) { return take_text(std::move(x), *fields[f]); });
            !res)
          return std::unexpected(std::move(res.error()));
        return Message(std::move(t));
      }
    }
  });
}

}  // namespace kelo::llm
