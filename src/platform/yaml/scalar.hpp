// Typing of YAML scalars by the YAML 1.2 core schema, with these readings:
// - null: an empty text, `~`, `null`, `Null`, `NULL`;
// - booleans: `true`, `True`, `TRUE`, `false`, `False`, `FALSE` (`yes`, `on`, `off` are text);
// - integers: optional sign, decimal digits, or `0x`/`0o`/`0b` followed by digits of that base;
//   a decimal of two or more digits starting with `0` (`007`) is text;
// - floats: decimal fractions and exponents, `.inf`, `-.inf`, `.nan` in the three letter cases.
// Only plain scalars are typed this way; quoted and block scalars are text unless an explicit core
// tag (`!!int`, `!!bool`, ...) says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/yaml/event.hpp"

namespace kelo::yaml {

struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;  // absolute value, valid when !overflow
  bool overflow = false;        // does not fit in 64 bits (u64 for positive, i64 for negative)
  std::string text;             // the digits as written, sign included (for messages)
  friend bool operator==(const Integer& a, const Integer& b) noexcept {
    if (a.overflow || b.overflow) return a.overflow == b.overflow && a.text == b.text;
    return a.negative == b.negative && a.magnitude == b.magnitude;
  }
};

enum class CoreType { Null, Bool, Int, Float, String };

struct Typed {
  CoreType type = CoreType::String;
  bool boolean = false;
  Integer integer;
  double number = 0;
};

bool is_null_word(std::string_view s) noexcept;
std::optional<bool> bool_word(std::string_view s) noexcept;
std::optional<Integer> parse_integer(std::string_view s);
std::optional<double> parse_float(std::string_view s);

// The core-schema reading of a plain scalar's text.
Typed type_plain(std::string_view s);

// The reading of a scalar event: plain untagged scalars by their text; an explicit core tag
// (`tag:yaml.org,2002:null|bool|int|float|str`) selects that reading of the text (falling back to
// text when the text does not fit the tag); everything else is text.
Typed type_scalar(const Event& e);

// Whether a tag is a core-schema tag (`tag:yaml.org,2002:...`).
bool is_core_tag(std::string_view tag) noexcept;
// A local tag (`!name`), which names a value or variant.
inline bool is_local_tag(std::string_view tag) noexcept { return !tag.empty() && tag.front() == '!'; }

// Shortest text of a float for messages: `1.5`, `1000.0`, `inf`, `-inf`, `NaN`.
std::string float_text(double d);

}  // namespace kelo::yaml
