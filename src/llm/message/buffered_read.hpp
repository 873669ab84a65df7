#pragma once
// Small readers over already-parsed values (BufferedValue), shared by the message readers and the
// event payload readers. Their errors carry no position; the reader of the enclosing text adds it.

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "platform/json/buffered.hpp"
#include "platform/json/error.hpp"

namespace kelo::llm {

// An integer 0..max of either class; a negative or larger integer: "invalid value: integer `n`,
// expected {expected}"; anything else: invalid type.
inline std::expected<std::uint64_t, json::Error> read_unsigned_from_buffered(const json::BufferedValue& v,
                                                                             std::uint64_t max,
                                                                             std::string_view expected) {
  if (const std::uint64_t* u = v.as_u64()) {
    if (*u > max) return std::unexpected(json::Error::invalid_value(json::found_unsigned(*u), expected));
    return *u;
  }
  if (const std::int64_t* i = v.as_i64())
    return std::unexpected(json::Error::invalid_value(json::found_signed(*i), expected));
  return std::unexpected(v.invalid_type(expected));
}

inline std::expected<std::uint32_t, json::Error> read_u32_from_buffered(json::BufferedValue v) {
  auto n = read_unsigned_from_buffered(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

// A text, taken over; anything else: invalid type (found, expected).
inline std::expected<std::string, json::Error> read_text_from_buffered(json::BufferedValue&& v,
                                                                       std::string_view expected = "a string") {
  if (json::BufferedText* t = v.as_text()) return std::move(*t).take();
  return std::unexpected(v.invalid_type(expected));
}

// "1 element in sequence", "{n} elements in sequence".
inline std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

}  // namespace kelo::llm
