// Decoding errors of the JSON text reader and of the typed readers built on it.
//
// An Error carries a message and, once positioned, the line (from 1) and the column (the 1-based
// byte position within that line) of the point it concerns. to_string() gives the message followed
// by " at line {} column {}" when positioned. The constructors produce the standard texts:
//   invalid_type        "invalid type: {found}, expected {expected}"
//   invalid_value       "invalid value: {found}, expected {expected}"
//   invalid_length      "invalid length {len}, expected {expected}"
//   missing_field       "missing field `{name}`"
//   duplicate_field     "duplicate field `{name}`"
//   unknown_variant     "unknown variant `{name}`, expected {list}"
//   unknown_field       "unknown field `{name}`, expected {list}"
// and the found_* helpers the descriptions of a value found: "null", "boolean `true`",
// "integer `-5`", "floating point `1.5`", "string \"x\"" (the quoted form), "sequence", "map".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelo::json {

// Syntax errors of the text reader.
enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// "EOF while parsing a list", "expected `:`", "control character (\u0000-\u001F) found while
// parsing a string", ...
std::string_view syntax_text(Syntax s) noexcept;

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Position pos) : message_(std::move(message)), position_(pos) {}

  static Error syntax(Syntax s, Position pos);
  static Error custom(std::string message) { return Error(std::move(message)); }
  static Error invalid_type(std::string_view found, std::string_view expected);
  static Error invalid_value(std::string_view found, std::string_view expected);
  static Error invalid_length(std::size_t len, std::string_view expected);
  static Error missing_field(std::string_view name);
  static Error duplicate_field(std::string_view name);
  // The expected names, each in backticks: one alone, two joined by " or ", more after "one of "
  // separated by ", "; none gives "there are no variants".
  static Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
  static Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
    return unknown_variant(name, std::span<const std::string_view>(expected.begin(), expected.size()));
  }
  // As unknown_variant; none gives "there are no fields".
  static Error unknown_field(std::string_view name, std::span<const std::string_view> expected);

  const std::string& message() const noexcept { return message_; }
  const std::optional<Position>& position() const noexcept { return position_; }
  bool has_position() const noexcept { return position_.has_value(); }
  // The syntax code when this is a syntax error of the text reader.
  std::optional<Syntax> syntax_code() const noexcept { return syntax_; }
  // Places an unpositioned error; a positioned one keeps its position.
  Error& place(Position pos) noexcept {
    if (!position_) position_ = pos;
    return *this;
  }
  // The message, then " at line {} column {}" when positioned.
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

private:
  std::string message_;
  std::optional<Position> position_;
  std::optional<Syntax> syntax_;
};

// Descriptions of the value found, for invalid_type / invalid_value.
std::string found_null();
std::string found_bool(bool b);
std::string found_unsigned(std::uint64_t n);
std::string found_signed(std::int64_t n);
std::string found_float(double d);
std::string found_string(std::string_view s);
std::string found_sequence();
std::string found_map();

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none` when the list is empty.
std::string expected_one_of(std::span<const std::string_view> names, std::string_view none);

}  // namespace kelo::json
