#pragma once
// Helpers shared by the record readers of conversation messages and event JSON: walking an object
// or array form of a record over the JSON text reader, with the closing step that places content
// errors, and small reading steps.
//
// Error placement: an error that already has a position keeps it. An unpositioned error (missing,
// duplicate or length errors, raised while the object or array is still open) is placed after the
// closing step: whitespace is skipped and a closing brace or bracket that comes next is consumed,
// so "missing field" points at the closing brace of the object that lacks the field.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/json/reader.hpp"

namespace kelo::llm::detail {

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

inline std::size_t field_index(std::span<const std::string_view> names, std::string_view key) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return kNoField;
}

// The error for the value that starts at the next byte (after whitespace): "EOF while parsing a
// value" at the end, "expected value" for a byte that starts none, else the invalid-type error.
inline json::Error wrong_value_here(json::Reader& r, std::string_view expected) {
  if (r.peek_ws() < 0) return r.peek_error(json::Syntax::EofWhileParsingValue);
  return r.invalid_type_here(expected);
}

// Places an unpositioned error after the closing step for `close` (']' or '}').
inline json::Error close_and_place(json::Reader& r, json::Error e, int close) {
  if (!e.has_position()) {
    if (r.peek_ws() == close) r.bump();
    e = r.place(std::move(e));
  }
  return e;
}

// Object form of a record, the reader standing at (whitespace before) its '{'.
// read(i) reads the value of field i after its colon; finish(seen) runs at the closing brace
// (bit i of `seen` set for each field met) and reports missing fields. Unknown keys are skipped
// with their values; a repeated field fails with "duplicate field" before its colon is read.
template <class Read, class Finish>
json::Result<void> walk_object(json::Reader& r, std::span<const std::string_view> names, Read&& read,
                               Finish&& finish) {
  r.peek_ws();
  if (auto e = r.enter(); !e) return e;
  r.bump();
  std::uint64_t seen = 0;
  bool first = true;
  json::Result<void> res = [&]() -> json::Result<void> {
    for (;;) {
      auto more = r.next_key(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto key = r.read_key();
      if (!key) return std::unexpected(std::move(key.error()));
      std::size_t i = field_index(names, *key);
      if (i == kNoField) {
        if (auto c = r.parse_colon(); !c) return c;
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      if (seen & (std::uint64_t{1} << i)) return std::unexpected(json::Error::duplicate_field(names[i]));
      if (auto c = r.parse_colon(); !c) return c;
      if (auto v = read(i); !v) return v;
      seen |= std::uint64_t{1} << i;
    }
    return finish(seen);
  }();
  if (res) {
    r.bump();  // the '}' at which the walk stopped
  } else {
    res = std::unexpected(close_and_place(r, std::move(res.error()), '}'));
  }
  r.leave();
  return res;
}

// Array form of a record of `count` fields, the reader at (whitespace before) its '['. Fewer than
// `min_count` elements fail with "invalid length {n}, expected {description}"; after `count`
// elements the array must close ("trailing characters", "trailing comma").
template <class Read>
json::Result<void> walk_array(json::Reader& r, std::size_t count, std::size_t min_count,
                              std::string_view description, Read&& read) {
  r.peek_ws();
  if (auto e = r.enter(); !e) return e;
  r.bump();
  bool first = true;
  std::size_t n = 0;
  json::Result<void> res = [&]() -> json::Result<void> {
    for (; n < count; ++n) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (n < min_count) return std::unexpected(json::Error::invalid_length(n, description));
        r.bump();  // ']'
        return {};
      }
      if (auto v = read(n); !v) return v;
    }
    return r.end_seq();
  }();
  if (!res) res = std::unexpected(close_and_place(r, std::move(res.error()), ']'));
  r.leave();
  return res;
}

// Reads a JSON string into `out`.
inline json::Result<void> read_text(json::Reader& r, std::string& out, std::string_view expected = "a string") {
  auto s = r.read_string(expected);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

}  // namespace kelo::llm::detail
