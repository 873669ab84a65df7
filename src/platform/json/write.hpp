// Compact and pretty JSON writers.
//
// Compact form: no whitespace, strings escaped byte-wise (`\"`, `\\`, `\b`, `\t`, `\n`, `\f`, `\r`,
// other bytes below 0x20 as `\u00xx` in lowercase hex; "/", 0x7F and non-ASCII bytes copied raw),
// integers in plain decimal, doubles as the shortest digits that read back to the same value, laid
// out plain with at least one fraction digit when the decimal exponent of the first digit is in
// -5..15 (1.0, 0.00001, 1000000000000000.0) and in exponent form otherwise (1e+16, 1.5e-7, 5e-324).
// Objects of a Value are written in key order.
//
// The record steps (`json_begin_object` … `json_end_object`) write an object member by member
// straight into the caller's buffer, in the order the caller writes them; they cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace kelo::json {

// ---- scalar forms (append to `out`) ----

// The text escaped, without quotes.
void write_escaped(std::string& out, std::string_view s);
// The text escaped, between double quotes.
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
// A finite double in the layout above. A non-finite one (which a Value never holds) writes "null".
void write_f64(std::string& out, double d);
// A 16-byte UUID as a quoted 36-character lowercase hyphenated text.
void write_uuid(std::string& out, const std::array<std::uint8_t, 16>& bytes);

// The float layout alone, e.g. for "floating point `{}`" descriptions.
std::string format_f64(double d);

// ---- whole values ----

void write_compact(std::string& out, const Value& v);
std::string to_compact(const Value& v);
// Two-space indentation, `"key": value`, one member or element per line, `[]`/`{}` for empty
// containers, numbers and strings as in the compact form, no final newline.
void write_pretty(std::string& out, const Value& v);
std::string to_pretty(const Value& v);

// ---- record steps ----

// An object being written: the output and the member state.
struct JsonObjectWriter {
  enum class State : std::uint8_t {
    Empty,  // written as "{}" when opened; nothing more is written for it
    First,  // "{" written, no member yet
    Rest,   // at least one member written
  };
  std::string* out;
  State state;
};

// "{" (state first).
JsonObjectWriter json_begin_object(std::string& out);
// "{}" in one go, for a record without fields (state empty; json_end_object then writes nothing).
JsonObjectWriter json_begin_empty_object(std::string& out);
// "," unless first, then the quoted key (no colon); sets the state to rest.
void json_write_key(JsonObjectWriter& w, std::string_view key);
// json_write_key followed by ":"; the caller then appends the value (e.g. a nested object).
void json_write_member_key(JsonObjectWriter& w, std::string_view key);
void json_write_str_field(JsonObjectWriter& w, std::string_view key, std::string_view value);
void json_write_opt_str_field(JsonObjectWriter& w, std::string_view key, std::optional<std::string_view> value);
void json_write_bool_field(JsonObjectWriter& w, std::string_view key, bool value);
void json_write_u32_field(JsonObjectWriter& w, std::string_view key, std::uint32_t value);
void json_write_u64_field(JsonObjectWriter& w, std::string_view key, std::uint64_t value);
void json_write_i64_field(JsonObjectWriter& w, std::string_view key, std::int64_t value);
void json_write_opt_u64_field(JsonObjectWriter& w, std::string_view key, std::optional<std::uint64_t> value);
// nullptr writes null.
void json_write_opt_uuid_field(JsonObjectWriter& w, std::string_view key, const std::array<std::uint8_t, 16>* value);
void json_write_uuid_field(JsonObjectWriter& w, std::string_view key, const std::array<std::uint8_t, 16>& value);
// nullptr writes null; a present Value is written compactly.
void json_write_value_field(JsonObjectWriter& w, std::string_view key, const Value* value);
// The member "type" with the variant name.
void json_write_variant_tag(JsonObjectWriter& w, std::string_view name);
// A member with a caller-given tag key ("form", "type") and the tag text.
void json_write_internal_tag(JsonObjectWriter& w, std::string_view tag_key, std::string_view tag);
// "}" unless the state is empty.
void json_end_object(JsonObjectWriter& w);
// The text escaped, without quotes (the body of every string above).
inline void json_write_escaped(std::string& out, std::string_view s) { write_escaped(out, s); }

}  // namespace kelo::json
