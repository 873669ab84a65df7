// The JSON text reader: one cursor over the bytes of a JSON text, shared by every place that reads
// JSON text.
//
// Whitespace is space, tab, line feed and carriage return only. Positions are computed only when an
// error is made: the line is 1 plus the line feeds before the point, the column the number of bytes
// from the start of that line up to and including the point (a point on a line feed itself is
// reported as column 0 of the following line). Two kinds of point:
//   - peek_error: the next byte not yet consumed, or the last byte when the text has ended (syntax
//     errors met while looking ahead);
//   - error / place: the last byte consumed (content errors, and syntax errors found in a byte
//     already consumed, such as a bad letter in a literal).
// Nesting: every array or object entered takes one level of the budget (128 by default) and gives it
// back when left; when none is left, "recursion limit exceeded" is reported at the bracket, so 127
// levels pass. Skipping a value spends no budget and does not recurse.
// Numbers: an integer without fraction or exponent that fits u64 is unsigned, a negative one that
// fits i64 is signed, anything else (-0, 1.0, 1e3, 2^64) is a double; overflow to infinity is
// "number out of range", underflow gives ±0.0.
// Strings are checked as UTF-8 ("invalid unicode code point" at the closing quote); a string
// without escapes is returned as a view into the text, one with escapes as a view into the reader's
// scratch buffer, valid until the next string is read.
//
// The typed readers (read_str, read_bool, read_u64, ...) skip whitespace, read one value, and on a
// value of another kind read it whole and fail with "invalid type: {found}, expected {expected}"
// placed at its last byte (an array or object is not entered: the point is the byte before it).
// Every error they return is positioned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/buffered.hpp"
#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace kelo::json {

template <class T>
using Result = std::expected<T, Error>;

// A number as read, in its class.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;  // Kind::U64
  std::int64_t i = 0;   // Kind::I64 (always negative)
  double f = 0;         // Kind::F64
  // "integer `5`", "integer `-5`", "floating point `1.5`".
  std::string describe() const;
};

class Reader {
public:
  static constexpr int kDefaultDepth = 128;

  explicit Reader(std::string_view text, int depth = kDefaultDepth) noexcept : text_(text), depth_(depth) {}

  std::string_view text() const noexcept { return text_; }
  std::size_t offset() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  // The next byte (0..255) or -1 at the end, without consuming.
  int peek() const noexcept { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  // Skips whitespace, then as peek().
  int peek_ws() noexcept {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  // Consumes one byte (no-op at the end).
  void bump() noexcept {
    if (pos_ < text_.size()) ++pos_;
  }

  // ---- positions and errors ----
  Position position() const noexcept { return position_at(pos_); }
  Position peek_position() const noexcept { return position_at(pos_ + 1 < text_.size() ? pos_ + 1 : text_.size()); }
  Error error(Syntax s) const { return Error::syntax(s, position()); }
  Error peek_error(Syntax s) const { return Error::syntax(s, peek_position()); }
  // Places an unpositioned error at the last consumed byte.
  Error place(Error e) const {
    e.place(position());
    return e;
  }

  // ---- nesting budget ----
  // Takes one level; "recursion limit exceeded" (at the next byte) when none is left.
  Result<void> enter();
  void leave() noexcept { ++depth_; }
  int remaining_depth() const noexcept { return depth_; }

  // ---- typed values ----
  // For optional values: when the next value starts with 'n' it must be null, which is consumed
  // (true); otherwise, the end of the text included, nothing but whitespace is consumed (false) and
  // the caller reads the value.
  Result<bool> read_null_if_present();
  Result<bool> read_bool(std::string_view expected = "a boolean");
  // View valid until the next string is read.
  Result<std::string_view> read_str(std::string_view expected = "a string");
  // The same string owned (a text with escapes is handed over without a second copy).
  Result<std::string> read_string(std::string_view expected = "a string");
  // An integer 0..max. A negative integer, or one above max: invalid value (found, expected);
  // a float or another kind: invalid type.
  Result<std::uint64_t> read_u64(std::string_view expected = "u64",
                                 std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  Result<std::uint32_t> read_u32(std::string_view expected = "u32");
  // An integer in i64 range; an unsigned one above it: invalid value; a float: invalid type.
  Result<std::int64_t> read_i64(std::string_view expected = "i64");
  // Any number, converted to double.
  Result<double> read_f64(std::string_view expected = "f64");
  // Any number in its class; other kinds: invalid type.
  Result<Number> read_number(std::string_view expected = "a number");

  // Reads the next value whole (literal, number, string) or looks at the bracket of an array or
  // object without entering it, and returns the invalid-type error describing it, placed; a
  // syntax error met while reading it is returned instead.
  Error invalid_type_here(std::string_view expected);

  // ---- whole values ----
  // Skips one well-formed value of any depth without spending budget.
  Result<void> skip_value();
  // One value as a Value (objects: a repeated key replaces the earlier value).
  Result<Value> read_value();
  // One value read exactly as read_value reads it (the same errors at the same points, the nesting
  // budget spent alike), but building nothing: no allocation beyond the scratch buffer.
  Result<void> check_value();
  // One value as a BufferedValue (member order and repeated keys kept; texts without escapes are
  // views into the text).
  Result<BufferedValue> read_buffered_value();
  // The elements of an array whose '[' was consumed, `first` telling whether the first element is
  // still to come; stops at ']' without consuming it.
  Result<BufferedValue::Seq> read_buffered_elements(bool& first);

  // ---- structure ----
  // Array: whether an element follows (the reader then stands before it); false at ']', which is
  // not consumed. `first` starts true and is cleared by the call.
  Result<bool> next_element(bool& first);
  // Object: whether a key follows (the reader then stands at its opening quote); false at '}',
  // which is not consumed.
  Result<bool> next_key(bool& first);
  // After next_key() returned true: the key, escapes decoded (view valid until the next string).
  Result<std::string_view> read_key();
  // next_key + read_key with a copy of the key; nullopt at '}' (not consumed).
  Result<std::optional<std::string>> read_owned_key(bool& first);
  // Whitespace, then ':' ("expected `:`", "EOF while parsing an object").
  Result<void> parse_colon();
  // Closes an array: ']' is consumed; a ',' is consumed and then "trailing comma" (before ']') or
  // "trailing characters"; another byte "trailing characters"; the end "EOF while parsing a list".
  // Also called after a failed element read, only to place that error (keep the first error).
  Result<void> end_seq();
  // Closes an object: '}' consumed; ',' "trailing comma"; other "trailing characters"; end "EOF
  // while parsing an object".
  Result<void> end_map();
  // Nothing but whitespace may remain ("trailing characters").
  Result<void> end();

  // ---- tokens ----
  // After the opening quote was consumed: the string up to and including its closing quote.
  Result<std::string_view> parse_str();
  // After the first letter was consumed: the remaining letters of null/true/false.
  Result<void> parse_ident(std::string_view rest);
  // At '-' or a digit: one number.
  Result<Number> parse_number();

private:
  Position position_at(std::size_t end) const noexcept;
  Result<Number> parse_integer(bool positive);
  Result<void> parse_escape();
  Result<std::uint16_t> decode_hex_escape();
  Result<void> ignore_str();
  Result<void> ignore_number();
  // The offset of the closing quote of the string whose body starts at `body`, looking from `from`
  // on (the text's end when it has none): the first quote not escaped by an odd run of backslashes.
  std::size_t raw_string_end(std::size_t body, std::size_t from) const noexcept;
  // The last string read, owned: a copy of a view into the text, or the scratch buffer moved out.
  std::string take_str(std::string_view s);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_;
  std::string scratch_;
  bool last_str_borrowed_ = false;  // whether the last parse_str result is a view into the text
};

// One whole JSON text as a Value (nesting budget 128, only whitespace after the value).
Result<Value> parse(std::string_view text);

// A few members of a JSON text that should be an object, without the rest built: a tool call's
// `command` beside a large array costs one pass over the text and no copy of it.
struct Members {
  // Whether the text is an object; when it is not, every value is absent.
  bool object = false;
  // Per name asked for, in that order: its value (of a repeated key, the last), or nullopt.
  std::vector<std::optional<Value>> values;
};
// The whole text is read as `parse` reads it: it fails exactly when `parse` fails, with the same
// error, and each value found equals what `parse(text)->find(name)` gives.
Result<Members> parse_members(std::string_view text, std::initializer_list<std::string_view> names);

}  // namespace kelo::json
