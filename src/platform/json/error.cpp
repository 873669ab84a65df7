/*
 * Builds the message texts of JSON decoding errors. syntax_text maps each Syntax code to a fixed
 * message, and Error::syntax pairs that message with a position and records the code. The other
 * Error constructors format found and expected descriptions without a position, to be placed
 * later. The found_* helpers and expected_one_of produce the pieces those constructors take.
 */
#include "platform/json/error.hpp"

#include <fmt/format.h>

#include "platform/json/write.hpp"
#include "platform/text/quote.hpp"

namespace kelo::json {

std::string_view syntax_text(Syntax s) noexcept {
  switch (s) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Only a value outside the enumerators reaches here, and it gets an empty message.
  return "";
}

Error Error::syntax(Syntax s, Position pos) {
  Error e(std::string(syntax_text(s)), pos);
  // Keeping the code lets syntax_code() tell the reader's syntax errors from typed errors, which
  // carry no code.
  e.syntax_ = s;
  return e;
}

Error Error::invalid_type(std::string_view found, std::string_view expected) {
  // Unpositioned: a caller attaches the position with place, which leaves an already positioned
  // error alone.
  return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error Error::invalid_value(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error Error::invalid_length(std::size_t len, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", len, expected));
}

Error Error::missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error Error::duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

Error Error::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  // Only the text for an empty list differs from unknown_field. Example: name "x" with {"a", "b"}
  // gives "unknown variant `x`, expected `a` or `b`".
  return Error(fmt::format("unknown variant `{}`, expected {}", name, expected_one_of(expected, "there are no variants")));
}

Error Error::unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return Error(fmt::format("unknown field `{}`, expected {}", name, expected_one_of(expected, "there are no fields")));
}

std::string Error::to_string() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

std::string found_null() { return "null"; }
std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t n) { return fmt::format("integer `{}`", n); }
std::string found_signed(std::int64_t n) { return fmt::format("integer `{}`", n); }
// The number is written through format_f64, not through fmt's own float formatting.
std::string found_float(double d) { return fmt::format("floating point `{}`", format_f64(d)); }
std::string found_string(std::string_view s) {
  std::string out = "string ";
  // The text is added in the quoted form that append_quoted produces.
  text::append_quoted(out, s);
  return out;
}
std::string found_sequence() { return "sequence"; }
std::string found_map() { return "map"; }

// Each name is wrapped in backticks. Worked cases: an empty list gives `none` as passed;
// {"a","b","c","d"} gives one of `a`, `b`, `c`, `d`.
std::string expected_one_of(std::span<const std::string_view> names, std::string_view none) {
  switch (names.size()) {
    case 0: return std::string(none);
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before every name but the first, so none is left trailing.
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

}  // namespace kelo::json
