/*
 * Implements the core-schema scalar readings: word tests for null and booleans, parsers for
 * integers and floats, and type_plain, which tries them in the order null, bool, int, float and
 * leaves String when none fit. type_scalar chooses between type_plain and the single reading a
 * core tag names. float_text formats doubles for messages.
 */
#include "platform/yaml/scalar.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kelo::yaml {

namespace {

constexpr std::string_view kCore = "tag:yaml.org,2002:";

// Empty text fails, and so does any character that is not a digit of `base`: "1F" passes for base
// 16 but fails for base 10.
bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
  }
  return true;
}

}  // namespace

bool is_null_word(std::string_view s) noexcept {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(std::string_view s) noexcept {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<Integer> parse_integer(std::string_view s) {
  Integer out;
  out.text = std::string(s);
  std::string_view rest = s;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    out.negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  // A prefix is taken only with at least one digit after it: "0x1F" becomes base 16 with rest
  // "1F". A bare "0x" has size 2, so it falls to the leading-zero branch below and is rejected.
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
    base = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : 2;
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && rest[0] == '0') {
    return std::nullopt;  // `007`: digits, but not a number
  }
  if (!all_digits(rest, base)) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v, base);
  // Out-of-range text is still an integer, marked overflow with magnitude left at 0 and the text
  // kept for messages.
  if (ec == std::errc::result_out_of_range) {
    out.overflow = true;
  } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
    return std::nullopt;
  } else {
    out.magnitude = v;
    // A negative magnitude of up to 2^63 fits in int64: "-9223372036854775808" is fine, but one
    // more overflows.
    if (out.negative && v > (std::uint64_t{1} << 63)) out.overflow = true;
    // Clearing the sign makes "-0" equal to "0" under Integer's operator==.
    if (out.negative && v == 0) out.negative = false;  // -0 is 0
  }
  return out;
}

std::optional<double> parse_float(std::string_view s) {
  std::string_view r = s;
  bool neg = false;
  if (!r.empty() && (r.front() == '+' || r.front() == '-')) {
    neg = r.front() == '-';
    r.remove_prefix(1);
  }
  if (r == ".inf" || r == ".Inf" || r == ".INF") return neg ? -INFINITY : INFINITY;
  // `.nan` is compared with the whole text, so a signed form goes on to the digit rules and is
  // rejected there.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one mantissa digit
  std::size_t i = 0, digits = 0;
  while (i < r.size() && r[i] >= '0' && r[i] <= '9') ++i, ++digits;
  std::size_t int_digits = digits;
  if (i < r.size() && r[i] == '.') {
    ++i;
    while (i < r.size() && r[i] >= '0' && r[i] <= '9') ++i, ++digits;
  } else if (int_digits >= 2 && r[0] == '0' && i == r.size()) {
    return std::nullopt;  // `007`
  }
  // Rejects "." and ".e5", which have no mantissa digit.
  if (digits == 0) return std::nullopt;
  if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
    ++i;
    if (i < r.size() && (r[i] == '+' || r[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < r.size() && r[i] >= '0' && r[i] <= '9') ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  if (i != r.size()) return std::nullopt;
  // strtod needs a NUL-terminated string; the grammar check above means it consumes the whole
  // text, sign included.
  std::string tmp(s);
  return std::strtod(tmp.c_str(), nullptr);
}

Typed type_plain(std::string_view s) {
  Typed t;
  // The order decides overlaps: "" is null, and "1" reads as Int before the float parser could
  // take it, whereas "1.0" is a Float.
  if (is_null_word(s)) {
    t.type = CoreType::Null;
  } else if (auto b = bool_word(s)) {
    t.type = CoreType::Bool;
    t.boolean = *b;
  } else if (auto i = parse_integer(s)) {
    t.type = CoreType::Int;
    t.integer = std::move(*i);
  } else if (auto f = parse_float(s)) {
    t.type = CoreType::Float;
    t.number = *f;
  }
  return t;
}

bool is_core_tag(std::string_view tag) noexcept { return tag.starts_with(kCore); }

Typed type_scalar(const Event& e) {
  if (e.tag.empty()) {
    // An untagged quoted or block scalar stays text, so "\"1\"" is the string 1.
    if (e.style == ScalarStyle::Plain) return type_plain(e.value);
    return Typed{};
  }
  if (!is_core_tag(e.tag)) {
    // A local tag types the value under it as if it were untagged.
    if (e.style == ScalarStyle::Plain) return type_plain(e.value);
    return Typed{};
  }
  std::string_view kind = std::string_view(e.tag).substr(kCore.size());
  Typed t;
  // A `null` tag over text that is not a null word, and a `str` tag or any other core kind, all
  // leave the String default.
  if (kind == "null" && is_null_word(e.value)) {
    t.type = CoreType::Null;
  } else if (kind == "bool") {
    if (auto b = bool_word(e.value)) {
      t.type = CoreType::Bool;
      t.boolean = *b;
    }
  } else if (kind == "int") {
    if (auto i = parse_integer(e.value)) {
      t.type = CoreType::Int;
      t.integer = std::move(*i);
    }
  } else if (kind == "float") {
    // A float tag accepts integer text too: "3" becomes 3.0 through strtod on the kept text.
    if (auto i = parse_integer(e.value)) {
      t.type = CoreType::Float;
      t.number = std::strtod(i->text.c_str(), nullptr);
    } else if (auto f = parse_float(e.value)) {
      t.type = CoreType::Float;
      t.number = *f;
    }
  }
  return t;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // to_chars gives the shortest text that reads back to the same double. 1000.0 prints as "1000"
  // and gets ".0" appended, while 1e+20 already has an 'e' and is left alone.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, p);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace kelo::yaml
