// Reading event kinds and their payloads from JSON text (tag first) and from buffered values
// (payload first), both driven by the kind descriptors.
#include "events/kind_read.hpp"

#include <array>

#include "events/kind_table.hpp"
#include "llm/message/buffered_read.hpp"
#include "llm/message/json_walk.hpp"
#include "platform/text/utf8.hpp"
#include "platform/time/parse.hpp"
#include "platform/uuid/parse.hpp"

namespace kelo::events {
namespace {

using json::BufferedValue;
using json::Error;
using json::Reader;
using json::Syntax;
template <class T> using Result = json::Result<T>;
using llm::detail::close_and_place;
using llm::detail::wrong_value_here;

// Wraps an error as a failed Result<void>, so every rd and tk overload below can return its error
// with the same type it uses for success.
Result<void> fail(Error e) { return std::unexpected(std::move(e)); }

// Expectation text for a via value that is neither an object nor an array, used by both
// read_output_resolution overloads.
constexpr std::string_view kViaType = "internally tagged enum OutputResolutionVia";
// Names listed in the unknown-variant errors of the three form readers; their order matches the
// indices 0 and 1 that read_buffered_form accepts.
constexpr std::string_view kFormNames[] = {"step", "any_of"};

// Detects std::optional field types so KindInfo can leave them out of the required mask; an absent
// optional key keeps the member empty.
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// ---- per-kind constants derived from the descriptors ----

template <class K> struct KindInfo {
  using D = detail::Desc<K>;
  // Names are laid out in descriptor order, so position i here, bit i of the required and seen
  // masks, and the index coming back from walk_object or field_index all name the same field.
  static constexpr std::size_t count = std::tuple_size_v<decltype(D::fields)>;
  static constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, count>{f.name...}; }, D::fields);
  // Fields that must occur: neither optional nor defaulted.
  static constexpr std::uint64_t required = [] {
    // Worked case: in ToolCallCompleted, result (position 1) and replayed (position 5) are
    // defaulted, so bits 1 and 5 stay clear whatever the other fields' types are.
    std::uint64_t mask = 0;
    std::size_t i = 0;
    // The comma fold runs left to right, so i advances in step with the tuple order; the shift is
    // only defined while a kind has at most 64 fields.
    std::apply(
        [&](const auto&... f) {
          ((mask |= (!IsOptional<typename std::remove_cvref_t<decltype(f)>::Type>::value && !f.defaulted)
                        ? std::uint64_t{1} << i
                        : 0,
            ++i),
           ...);
        },
        D::fields);
    return mask;
  }();
};

// Reports only the first required field that was not seen, in declaration order. With required
// 0b101 and seen 0b001 the error is missing_field(names[2]); an empty object reports the first
// required field.
Result<void> missing_in_order(std::span<const std::string_view> names, std::uint64_t required, std::uint64_t seen) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if ((required >> i & 1) && !(seen >> i & 1)) return fail(Error::missing_field(names[i]));
  return {};
}

// ---- value rules from text ----

template <class T> Result<void> assign(Result<T>&& v, T& out) {
  // On failure out is left untouched; only a successful read moves the value in.
  if (!v) return fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// One rd overload per member type, picked by overload resolution on the descriptor's member
// pointer; the third argument is the field's int_name and matters only where an integer error
// names its expectation.
Result<void> rd(Reader& r, std::string& out, std::string_view) { return llm::detail::read_text(r, out); }
Result<void> rd(Reader& r, bool& out, std::string_view) { return assign(r.read_bool("a boolean"), out); }
// int_name lets a field declared with usize report "usize" instead of "u64" in its error.
Result<void> rd(Reader& r, std::uint64_t& out, std::string_view int_name) { return assign(r.read_u64(int_name), out); }
Result<void> rd(Reader& r, std::uint32_t& out, std::string_view) { return assign(read_payload_unsigned(r), out); }
Result<void> rd(Reader& r, std::uint16_t& out, std::string_view) {
  // The 65535 given to read_u64 bounds the value, which keeps the narrowing cast below lossless.
  auto n = r.read_u64("u16", 65535);
  if (!n) return fail(std::move(n.error()));
  out = static_cast<std::uint16_t>(*n);
  return {};
}
Result<void> rd(Reader& r, std::int64_t& out, std::string_view) { return assign(r.read_i64("i64"), out); }
Result<void> rd(Reader& r, llm::Message& out, std::string_view) { return assign(llm::Message::deserialize_json(r), out); }
Result<void> rd(Reader& r, uuid::Uuid& out, std::string_view) { return assign(read_uuid(r), out); }
// via is a nested internally tagged value, read by read_output_resolution at the current position.
Result<void> rd(Reader& r, OutputResolutionVia& out, std::string_view) {
  return assign(read_output_resolution(r), out);
}

// A JSON null leaves out as it was, which for a freshly built payload is nullopt; the value is
// read into a temporary, so a failed read also leaves out unchanged.
template <class T> Result<void> rd(Reader& r, std::optional<T>& out, std::string_view int_name) {
  auto null = r.read_null_if_present();
  if (!null) return fail(std::move(null.error()));
  if (*null) return {};
  T value{};
  // TokenUsage has no rd overload of its own and is read through its deserialize_json.
  if constexpr (std::is_same_v<T, llm::TokenUsage>) {
    if (auto res = assign(llm::TokenUsage::deserialize_json(r), value); !res) return res;
  } else {
    if (auto res = rd(r, value, int_name); !res) return res;
  }
  out = std::move(value);
  return {};
}

// Accepts exactly a two-element array of u64: [3,9] gives {3,9}, while [3] stops at the second
// next_element with invalid_length(1, "a tuple of size 2").
Result<void> rd(Reader& r, std::pair<std::uint64_t, std::uint64_t>& out, std::string_view) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (r.peek_ws() != '[') return fail(wrong_value_here(r, kTuple));
  // Every successful enter is matched by the leave below, on success and on failure alike.
  if (auto e = r.enter(); !e) return e;
  r.bump();
  bool first = true;
  Result<void> res = [&]() -> Result<void> {
    std::uint64_t* slots[] = {&out.first, &out.second};
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = r.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return fail(Error::invalid_length(i, kTuple));
      if (auto v = assign(r.read_u64("u64"), *slots[i]); !v) return v;
    }
    return r.end_seq();
  }();
  // Failures inside the array are handed to close_and_place with the closing ']' before the
  // nesting is left.
  if (!res) res = fail(close_and_place(r, std::move(res.error()), ']'));
  r.leave();
  return res;
}

// Reads a JSON object of string values. A repeated key overwrites the earlier one through
// insert_or_assign, so {"a":"x","a":"y"} gives a→y. Entries read before an error stay in out.
Result<void> rd(Reader& r, std::map<std::string, std::string>& out, std::string_view) {
  if (r.peek_ws() != '{') return fail(wrong_value_here(r, "a map"));
  if (auto e = r.enter(); !e) return e;
  r.bump();
  bool first = true;
  Result<void> res = [&]() -> Result<void> {
    for (;;) {
      auto key = r.read_owned_key(first);
      if (!key) return fail(std::move(key.error()));
      // An empty key result ends the loop at the closing brace, which the bump below consumes.
      if (!*key) break;
      if (auto c = r.parse_colon(); !c) return c;
      auto value = r.read_string("a string");
      if (!value) return fail(std::move(value.error()));
      out.insert_or_assign(std::move(**key), std::move(*value));
    }
    r.bump();  // '}'
    return {};
  }();
  r.leave();
  return res;
}

// ---- value rules from buffered values ----

template <class T> Result<void> take_into(std::expected<T, Error>&& v, T& out) {
  // Buffered counterpart of assign: out changes only when the value was read.
  if (!v) return fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// The tk overloads each consume one buffered value and are chosen by member type exactly as rd is,
// so both payload walks share the same descriptors.
Result<void> tk(BufferedValue&& v, std::string& out, std::string_view) {
  return take_into(llm::read_text_from_buffered(std::move(v)), out);
}
Result<void> tk(BufferedValue&& v, bool& out, std::string_view) {
  if (const bool* b = v.as_bool()) {
    out = *b;
    return {};
  }
  return fail(v.invalid_type("a boolean"));
}
Result<void> tk(BufferedValue&& v, std::uint64_t& out, std::string_view int_name) {
  // UINT64_MAX as the bound accepts the full u64 range; int_name still chooses "u64" or "usize"
  // for the error.
  return take_into(llm::read_unsigned_from_buffered(v, UINT64_MAX, int_name), out);
}
Result<void> tk(BufferedValue&& v, std::uint32_t& out, std::string_view) {
  return take_into(llm::read_u32_from_buffered(std::move(v)), out);
}
Result<void> tk(BufferedValue&& v, std::uint16_t& out, std::string_view) {
  auto n = llm::read_unsigned_from_buffered(v, 65535, "u16");
  if (!n) return fail(std::move(n.error()));
  out = static_cast<std::uint16_t>(*n);
  return {};
}
// Accepts a value stored either as signed or as unsigned. An unsigned value above INT64_MAX, such
// as 9223372036854775808, is rejected as invalid_value for "i64" instead of wrapping.
Result<void> tk(BufferedValue&& v, std::int64_t& out, std::string_view) {
  if (const std::int64_t* i = v.as_i64()) {
    out = *i;
    return {};
  }
  if (const std::uint64_t* u = v.as_u64()) {
    if (*u > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error::invalid_value(json::found_unsigned(*u), "i64"));
    out = static_cast<std::int64_t>(*u);
    return {};
  }
  return fail(v.invalid_type("i64"));
}
Result<void> tk(BufferedValue&& v, llm::Message& out, std::string_view) {
  return take_into(llm::Message::deserialize_content(std::move(v)), out);
}
// Only text values are accepted; the parse error gets the same prefix as in read_uuid but stays
// unplaced here.
Result<void> tk(BufferedValue&& v, uuid::Uuid& out, std::string_view) {
  const json::BufferedText* t = v.as_text();
  if (!t) return fail(v.invalid_type("a formatted UUID string"));
  auto id = uuid::parse(t->view());
  if (!id) return fail(Error::custom("UUID parsing failed: " + id.error()));
  out = *id;
  return {};
}
Result<void> tk(BufferedValue&& v, OutputResolutionVia& out, std::string_view) {
  return take_into(read_output_resolution(std::move(v)), out);
}
template <class T> Result<void> tk(BufferedValue&& v, std::optional<T>& out, std::string_view int_name) {
  // Null keeps out unchanged, matching the rule of the text reader.
  if (v.is_null()) return {};
  T value{};
  if constexpr (std::is_same_v<T, llm::TokenUsage>) {
    if (auto res = take_into(llm::TokenUsage::deserialize(std::move(v)), value); !res) return res;
  } else {
    if (auto res = tk(std::move(v), value, int_name); !res) return res;
  }
  out = std::move(value);
  return {};
}
// Elements are converted before the length checks. So [1,"x"] fails on the element type, [1]
// stores 1 into first and then fails with invalid_length(1, ...), and [1,2,3] fills both slots and
// then fails with length 3.
Result<void> tk(BufferedValue&& v, std::pair<std::uint64_t, std::uint64_t>& out, std::string_view) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  BufferedValue::Seq* s = v.as_seq();
  if (!s) return fail(v.invalid_type(kTuple));
  std::uint64_t* slots[] = {&out.first, &out.second};
  for (std::size_t i = 0; i < 2 && i < s->size(); ++i)
    if (auto res = tk(std::move((*s)[i]), *slots[i], "u64"); !res) return res;
  if (s->size() < 2) return fail(Error::invalid_length(s->size(), kTuple));
  if (s->size() > 2) return fail(Error::invalid_length(s->size(), llm::elements_in_sequence(2)));
  return {};
}
// Each value must be text; later duplicates overwrite earlier ones, and the keys are moved out of
// the buffered map.
Result<void> tk(BufferedValue&& v, std::map<std::string, std::string>& out, std::string_view) {
  BufferedValue::Map* m = v.as_map();
  if (!m) return fail(v.invalid_type("a map"));
  for (auto& [key, value] : *m) {
    auto text = llm::read_text_from_buffered(std::move(value));
    if (!text) return fail(std::move(text.error()));
    out.insert_or_assign(std::move(key).take(), std::move(*text));
  }
  return {};
}

// ---- the payload walks ----

// Calls f(field) for field number i of the descriptor tuple.
template <class Tuple, class F> Result<void> with_field(const Tuple& fields, std::size_t i, F&& f) {
  // Starts as success. The fold visits every tuple element but calls f only where the running
  // counter equals i, so for an i below the field count exactly one reader runs.
  Result<void> res;
  std::size_t k = 0;
  std::apply([&](const auto&... field) { ((k++ == i ? (void)(res = f(field)) : void()), ...); }, fields);
  return res;
}

template <std::size_t I> Result<EventKind> read_data_of(Reader& r) {
  using K = detail::KindAt<I>;
  using Info = KindInfo<K>;
  using Record = typename detail::Desc<K>::Record;
  // A negative peek means the input ended.
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (c == '[') {
    // The array form is never accepted; its first bytes are consumed only to place the error.
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    r.bump();
    int next = r.peek_ws();
    if (next == ']') {
      r.bump();
    } else if (next == ',') {
      r.bump();
      r.peek_ws();
    }
    r.leave();
    return std::unexpected(r.place(Error::invalid_type("sequence", kKindDescriptions[I])));
  }
  // Any other JSON value is rejected, with the kind's description as the expectation.
  if (c != '{') return std::unexpected(wrong_value_here(r, kKindDescriptions[I]));
  K payload{};
  Record& record = payload;
  // walk_object gets three things: the field names, a reader for a field position, and a check
  // that receives the seen mask, which missing_in_order turns into the first missing required
  // field.
  auto res = llm::detail::walk_object(
      r, Info::names,
      [&](std::size_t i) {
        return with_field(detail::Desc<K>::fields, i,
                          [&](const auto& f) { return rd(r, record.*(f.member), f.int_name); });
      },
      [&](std::uint64_t seen) { return missing_in_order(Info::names, Info::required, seen); });
  if (!res) return std::unexpected(std::move(res.error()));
  return EventKind(std::move(payload));
}

template <std::size_t I> Result<EventKind> read_buffered_data_of(BufferedValue&& v) {
  using K = detail::KindAt<I>;
  using Info = KindInfo<K>;
  using Record = typename detail::Desc<K>::Record;
  BufferedValue::Map* m = v.as_map();
  if (!m) return std::unexpected(v.invalid_type(kKindDescriptions[I]));
  K payload{};
  Record& record = payload;
  std::uint64_t seen = 0;
  for (auto& [key, value] : *m) {
    std::size_t i = llm::detail::field_index(Info::names, key.view());
    if (i == llm::detail::kNoField) continue;
    if (seen >> i & 1) return std::unexpected(Error::duplicate_field(Info::names[i]));
    auto res = with_field(detail::Desc<K>::fields, i,
                          [&](const auto& f) { return tk(std::move(value), record.*(f.member), f.int_name); });
    if (!res) return std::unexpected(std::move(res.error()));
    seen |= std::uint64_t{1} << i;
  }
  if (auto res = missing_in_order(Info::names, Info::required, seen); !res) return std::unexpected(std::move(res.error()));
  return EventKind(std::move(payload));
}

using TextReader = Result<EventKind> (*)(Reader&);
using BufferedReader = Result<EventKind> (*)(BufferedValue&&);

constexpr auto kTextReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<TextReader, kKindCount>{&read_data_of<I>...};
}(std::make_index_sequence<kKindCount>{});
constexpr auto kBufferedReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<BufferedReader, kKindCount>{&read_buffered_data_of<I>...};
}(std::make_index_sequence<kKindCount>{});

// ---- the envelope ----

constexpr std::string_view kEnvelopeType = "adjacently tagged enum EventKind";

// Classifies an envelope member: the tag, the payload, any other key, or the end of the object.
enum class Key { Tag, Content, Other, End };

// Reads up to and including the key but leaves the colon to the caller, which parses it before the
// value.
Result<Key> tag_or_content_key(Reader& r, bool& first) {
  auto more = r.next_key(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return Key::End;
  auto key = r.read_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key == "type") return Key::Tag;
  if (*key == "data") return Key::Content;
  return Key::Other;
}

// The next "type" or "data" key, skipping other members; End at '}' (not consumed).
Result<Key> next_relevant_key(Reader& r, bool& first) {
  // Unknown members are skipped, value and all, so they may appear before, between or after the
  // two known keys.
  for (;;) {
    auto k = tag_or_content_key(r, first);
    if (!k || *k != Key::Other) return k;
    if (auto c = r.parse_colon(); !c) return std::unexpected(std::move(c.error()));
    if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
  }
}

// The value of "type": a name string, or {"<Name>":null}.
Result<std::size_t> read_variant_tag_value(Reader& r) {
  // The colon after "type" is consumed here, so callers stop right after the key.
  if (auto c = r.parse_colon(); !c) return std::unexpected(std::move(c.error()));
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (c == '"') return read_variant_name(r);
  if (c != '{') return std::unexpected(r.peek_error(Syntax::ExpectedSomeValue));
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.bump();
  // The object form takes exactly one member: {"ResponseReady":null} gives that kind's index. A
  // non-null value fails as "unit", and a second member fails with ExpectedSomeValue at its comma.
  Result<std::size_t> res = [&]() -> Result<std::size_t> {
    auto index = read_variant_name(r);
    if (!index) return index;
    if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    auto null = r.read_null_if_present();
    if (!null) return std::unexpected(std::move(null.error()));
    if (!*null) return std::unexpected(wrong_value_here(r, "unit"));
    int next = r.peek_ws();
    if (next == '}') {
      r.bump();
      return index;
    }
    if (next < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingObject));
    return std::unexpected(r.peek_error(Syntax::ExpectedSomeValue));
  }();
  r.leave();
  return res;
}

// Handles both member orders. Tag first: the kind is known when "data" arrives, so the payload is
// read straight from the text. Data first: the payload must be buffered whole until "type" names
// the kind, then it goes through read_buffered_data. In either order, a later repeat of either key
// is a duplicate_field.
Result<EventKind> read_kind_object(Reader& r) {
  r.bump();  // '{'
  bool first = true;
  auto key = next_relevant_key(r, first);
  if (!key) return std::unexpected(std::move(key.error()));
  Result<EventKind> kind;
  // An object with neither "type" nor "data", such as {} or {"x":1}, reports the missing tag.
  if (*key == Key::End) return std::unexpected(Error::missing_field("type"));
  if (*key == Key::Tag) {
    auto index = read_variant_tag_value(r);
    if (!index) return std::unexpected(std::move(index.error()));
    auto next = next_relevant_key(r, first);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == Key::Tag) return std::unexpected(Error::duplicate_field("type"));
    if (*next == Key::End) return std::unexpected(Error::missing_field("data"));
    if (auto c = r.parse_colon(); !c) return std::unexpected(std::move(c.error()));
    kind = read_data(*index, r);
  } else {
    if (auto c = r.parse_colon(); !c) return std::unexpected(std::move(c.error()));
    auto payload = r.read_buffered_value();
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto next = next_relevant_key(r, first);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == Key::Content) return std::unexpected(Error::duplicate_field("data"));
    if (*next == Key::End) return std::unexpected(Error::missing_field("type"));
    auto index = read_variant_tag_value(r);
    if (!index) return std::unexpected(std::move(index.error()));
    kind = read_buffered_data(*index, std::move(*payload));
  }
  if (!kind) return kind;
  // The remaining members are scanned to the end, so a second tag or payload is still caught after
  // a successful read.
  for (;;) {
    auto k = next_relevant_key(r, first);
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k == Key::Tag) return std::unexpected(Error::duplicate_field("type"));
    if (*k == Key::Content) return std::unexpected(Error::duplicate_field("data"));
    if (*k == Key::End) break;
  }
  // next_relevant_key stops before '}', so it has to be consumed here.
  r.bump();  // '}'
  return kind;
}

// The array form is ["Name", payload] with exactly two elements. [] fails with invalid_length(0),
// ["ResponseReady"] with invalid_length(1), ["ResponseReady",] with TrailingComma, and anything
// after the payload is left to end_seq.
Result<EventKind> read_kind_array(Reader& r) {
  r.bump();  // '['
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingList));
  if (c == ']') return std::unexpected(Error::invalid_length(0, kEnvelopeType));
  auto index = read_variant_name(r);
  if (!index) return std::unexpected(std::move(index.error()));
  c = r.peek_ws();
  if (c == ']') return std::unexpected(Error::invalid_length(1, kEnvelopeType));
  if (c < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingList));
  if (c != ',') return std::unexpected(r.peek_error(Syntax::ExpectedListCommaOrEnd));
  r.bump();
  c = r.peek_ws();
  if (c == ']') return std::unexpected(r.peek_error(Syntax::TrailingComma));
  if (c < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  // The tag comes first, so the payload is read straight from the text, as in the tag-first object
  // form.
  auto kind = read_data(*index, r);
  if (!kind) return kind;
  if (auto end = r.end_seq(); !end) return std::unexpected(std::move(end.error()));
  return kind;
}

// ---- output resolution ----

Result<OutputResolutionVia> variant_pass(ResolutionForm form, BufferedValue rest) {
  // Chooses the variant reader for the form; anything other than Step goes to read_any_of.
  return form == ResolutionForm::Step ? read_step(std::move(rest)) : read_any_of(std::move(rest));
}

}  // namespace

// Entry i is the expectation text for the payload of kind i, so this order has to follow the
// EventKind::Variant alternatives that the reader tables are built from.
const std::string_view kKindDescriptions[kKindCount] = {
#define KELO_DESC(i) "struct variant EventKind::" i
    KELO_DESC("UserMessageReceived"),   KELO_DESC("ScheduledTaskTriggered"), KELO_DESC("AgentProcessingStarted"),
    KELO_DESC("AgentProcessingCompleted"), KELO_DESC("LlmCallStarted"),   KELO_DESC("LlmCallCompleted"),
    KELO_DESC("ToolCallRequested"),     KELO_DESC("ApprovalRequested"),      KELO_DESC("ApprovalGranted"),
    KELO_DESC("ApprovalDenied"),        KELO_DESC("ToolCallCompleted"),      KELO_DESC("IntentionEmitted"),
    KELO_DESC("IntentionEvaluated"),    KELO_DESC("ResponseReady"),          KELO_DESC("WorkflowStarted"),
    KELO_DESC("WorkflowNodeStarted"),   KELO_DESC("WorkflowNodeCompleted"),  KELO_DESC("WorkflowCompleted"),
    KELO_DESC("StepSkipped"),           KELO_DESC("OutputResolved"),         KELO_DESC("MemoryWritten"),
    KELO_DESC("MemoryDeleted"),         KELO_DESC("ContextCompacted"),       KELO_DESC("ShellSessionStarted"),
    KELO_DESC("ShellSessionClosed"),    KELO_DESC("PipelineRequested"),      KELO_DESC("PipelineCompleted"),
    KELO_DESC("McpServerConnected"),    KELO_DESC("McpServerDisconnected"),  KELO_DESC("ResumeForked"),
    KELO_DESC("OutboundDispatched"),    KELO_DESC("OutboundFailed")
#undef KELO_DESC
};

json::Result<EventKind> read_data(std::size_t index, json::Reader& r) { return kTextReaders[index](r); }

json::Result<EventKind> read_buffered_data(std::size_t index, json::BufferedValue payload) {
  return kBufferedReaders[index](std::move(payload));
}

// Looks the name up with kind_index. An unknown name yields unknown_variant listing every name in
// kKindNames, placed at the reader's position.
json::Result<std::size_t> read_variant_name(json::Reader& r) {
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (c != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
  auto name = r.read_str();
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto i = kind_index(*name)) return *i;
  return std::unexpected(r.place(Error::unknown_variant(*name, std::span<const std::string_view>(kKindNames))));
}

// Top-level entry: the opening character picks the object or array envelope, and enter and leave
// bracket the nesting. An error that carries no position yet, such as missing_field or one from a
// buffered payload, is placed where the reader stopped.
json::Result<EventKind> read_kind(json::Reader& r) {
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (c != '{' && c != '[') return std::unexpected(r.invalid_type_here(kEnvelopeType));
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  auto kind = c == '{' ? read_kind_object(r) : read_kind_array(r);
  r.leave();
  if (!kind && !kind.error().has_position()) return std::unexpected(r.place(std::move(kind.error())));
  return kind;
}

// A non-string value fails with the UUID expectation text; a parse failure is placed at the reader
// position with the parser's message appended.
json::Result<uuid::Uuid> read_uuid(json::Reader& r) {
  auto s = r.read_str("a formatted UUID string");
  if (!s) return std::unexpected(std::move(s.error()));
  auto id = uuid::parse(*s);
  if (!id) return std::unexpected(r.place(Error::custom("UUID parsing failed: " + id.error())));
  return *id;
}

json::Result<std::optional<uuid::Uuid>> read_optional_uuid(json::Reader& r) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::optional<uuid::Uuid>();
  auto id = read_uuid(r);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<uuid::Uuid>(*id);
}

// The parser's own message becomes the placed custom error.
json::Result<time::Timestamp> read_event_timestamp(json::Reader& r) {
  auto s = r.read_str("an RFC 3339 formatted date and time string");
  if (!s) return std::unexpected(std::move(s.error()));
  auto t = time::parse_rfc3339(*s);
  if (!t) return std::unexpected(r.place(Error::custom(std::string(t.error()))));
  return *t;
}

json::Result<std::uint32_t> read_payload_unsigned(json::Reader& r) { return r.read_u32("u32"); }

// A non-string value fails as "variant identifier"; an unknown string is placed, with kFormNames
// listed.
json::Result<ResolutionForm> read_form(json::Reader& r) {
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (c != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
  auto s = r.read_str();
  if (!s) return std::unexpected(std::move(s.error()));
  if (*s == "step") return ResolutionForm::Step;
  if (*s == "any_of") return ResolutionForm::AnyOf;
  return std::unexpected(r.place(Error::unknown_variant(*s, kFormNames)));
}

json::Result<ResolutionForm> output_resolution_form_name(std::string_view bytes) {
  if (bytes == "step") return ResolutionForm::Step;
  if (bytes == "any_of") return ResolutionForm::AnyOf;
  return std::unexpected(Error::unknown_variant(text::from_utf8_lossy(bytes), kFormNames));
}

// Text is matched by name and an unsigned integer by index: 0 is Step, 1 is AnyOf, and 2 fails as
// invalid_value with the "0 <= i < 2" expectation.
json::Result<ResolutionForm> read_buffered_form(json::BufferedValue v) {
  if (const json::BufferedText* t = v.as_text()) {
    if (t->view() == "step") return ResolutionForm::Step;
    if (t->view() == "any_of") return ResolutionForm::AnyOf;
    return std::unexpected(Error::unknown_variant(t->view(), kFormNames));
  }
  if (const std::uint64_t* u = v.as_u64()) {
    if (*u == 0) return ResolutionForm::Step;
    if (*u == 1) return ResolutionForm::AnyOf;
    return std::unexpected(Error::invalid_value(json::found_unsigned(*u), "variant index 0 <= i < 2"));
  }
  return std::unexpected(v.invalid_type("variant identifier"));
}

// Step carries no data. Any leftover map is accepted even when it has members, so
// {"form":"step","x":1} reads as step. The leftover sequence must be empty, so ["step",1] fails
// with invalid_length(1, ...).
json::Result<OutputResolutionVia> read_step(json::BufferedValue rest) {
  if (rest.as_map()) return OutputResolutionVia::step();
  if (const BufferedValue::Seq* s = rest.as_seq()) {
    if (!s->empty()) return std::unexpected(Error::invalid_length(s->size(), llm::elements_in_sequence(0)));
    return OutputResolutionVia::step();
  }
  return std::unexpected(rest.invalid_type("unit variant OutputResolutionVia::Step"));
}

// The leftover map must hold one "skipped" list of strings, and its other members are ignored. The
// leftover sequence must hold exactly that list: ["any_of",["a","b"]] gives any_of with a and b,
// while ["any_of"] fails with length 0.
json::Result<OutputResolutionVia> read_any_of(json::BufferedValue rest) {
  if (BufferedValue::Map* m = rest.as_map()) {
    std::optional<std::vector<std::string>> skipped;
    for (auto& [key, value] : *m) {
      if (key.view() != "skipped") continue;
      if (skipped) return std::unexpected(Error::duplicate_field("skipped"));
      auto list = json::read_buffered_strings(std::move(value));
      if (!list) return std::unexpected(std::move(list.error()));
      skipped = std::move(*list);
    }
    if (!skipped) return std::unexpected(Error::missing_field("skipped"));
    return OutputResolutionVia::any_of(std::move(*skipped));
  }
  if (BufferedValue::Seq* s = rest.as_seq()) {
    if (s->empty())
      return std::unexpected(Error::invalid_length(0, "struct variant OutputResolutionVia::AnyOf with 1 element"));
    if (s->size() > 1) return std::unexpected(Error::invalid_length(s->size(), llm::elements_in_sequence(1)));
    auto list = json::read_buffered_strings(std::move(s->front()));
    if (!list) return std::unexpected(std::move(list.error()));
    return OutputResolutionVia::any_of(std::move(*list));
  }
  return std::unexpected(rest.invalid_type("struct variant OutputResolutionVia::AnyOf"));
}

// Text reader for via. In the object form, "form" is read at once with read_form, while every
// other member is buffered because form may come after them. In the array form, the first element
// is the form and the rest are buffered. Only after the closing bracket does variant_pass judge
// the leftovers, and its unpositioned errors are placed then.
json::Result<OutputResolutionVia> read_output_resolution(json::Reader& r) {
  int c = r.peek_ws();
  if (c < 0) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (c != '{' && c != '[') return std::unexpected(r.invalid_type_here(kViaType));
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.bump();
  std::optional<ResolutionForm> form;
  BufferedValue rest;
  Result<void> res;
  if (c == '{') {
    BufferedValue::Map members;
    bool first = true;
    res = [&]() -> Result<void> {
      for (;;) {
        auto more = r.next_key(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto key = r.read_key();
        if (!key) return fail(std::move(key.error()));
        if (*key == "form") {
          if (form) return fail(Error::duplicate_field("form"));
          if (auto colon = r.parse_colon(); !colon) return colon;
          auto f = read_form(r);
          if (!f) return fail(std::move(f.error()));
          form = *f;
          continue;
        }
        std::string owned(*key);
        if (auto colon = r.parse_colon(); !colon) return colon;
        auto value = r.read_buffered_value();
        if (!value) return fail(std::move(value.error()));
        members.emplace_back(json::BufferedText::owned(std::move(owned)), std::move(*value));
      }
      r.bump();  // '}'
      // A missing form is placed after the '}' has been consumed.
      if (!form) return fail(r.place(Error::missing_field("form")));
      return {};
    }();
    // Errors inside the object go through close_and_place with '}' before the nesting is left.
    if (!res) res = fail(close_and_place(r, std::move(res.error()), '}'));
    rest = BufferedValue::map(std::move(members));
  } else {
    bool first = true;
    res = [&]() -> Result<void> {
      auto more = r.next_element(first);
      if (!more) return fail(std::move(more.error()));
      // [] has no form element and fails as missing_field("form").
      if (!*more) return fail(Error::missing_field("form"));
      auto f = read_form(r);
      if (!f) return fail(std::move(f.error()));
      form = *f;
      // The remaining elements are buffered in order, to become the sequence that read_step or
      // read_any_of sees.
      auto elements = r.read_buffered_elements(first);
      if (!elements) return fail(std::move(elements.error()));
      r.bump();  // ']'
      rest = BufferedValue::seq(std::move(*elements));
      return {};
    }();
    if (!res) res = fail(close_and_place(r, std::move(res.error()), ']'));
  }
  r.leave();
  // Past this point both branches have set form, so *form is defined.
  if (!res) return std::unexpected(std::move(res.error()));
  auto via = variant_pass(*form, std::move(rest));
  if (!via) return std::unexpected(r.place(std::move(via.error())));
  return via;
}

// Buffered counterpart: the form is pulled out of the map or off the front of the sequence, where
// read_buffered_form also accepts 0 or 1, and the remainder goes to variant_pass. For
// ["any_of",["a"]] the front is erased and [["a"]] is passed on.
json::Result<OutputResolutionVia> read_output_resolution(json::BufferedValue v) {
  std::optional<ResolutionForm> form;
  if (BufferedValue::Map* m = v.as_map()) {
    BufferedValue::Map rest;
    for (auto& [key, value] : *m) {
      if (key.view() == "form") {
        if (form) return std::unexpected(Error::duplicate_field("form"));
        auto f = read_buffered_form(std::move(value));
        if (!f) return std::unexpected(std::move(f.error()));
        form = *f;
      } else {
        rest.emplace_back(std::move(key), std::move(value));
      }
    }
    if (!form) return std::unexpected(Error::missing_field("form"));
    return variant_pass(*form, BufferedValue::map(std::move(rest)));
  }
  if (BufferedValue::Seq* s = v.as_seq()) {
    if (s->empty()) return std::unexpected(Error::missing_field("form"));
    auto f = read_buffered_form(std::move(s->front()));
    if (!f) return std::unexpected(std::move(f.error()));
    s->erase(s->begin());
    return variant_pass(*f, BufferedValue::seq(std::move(*s)));
  }
  return std::unexpected(v.invalid_type(kViaType));
}

}  // namespace kelo::events
