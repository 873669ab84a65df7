/*
 * Implements the readers behind the descriptor tables. Each reader looks through tags, checks the
 * value's kind, and returns either the typed value or a `DecodeError` whose found-part comes from
 * `describe`. The header's `record` and `record_from` rely on `match_key` and `mapping_entries`.
 * `to_json` maps YAML values onto the JSON reader's number classes and turns overflowing integers
 * into doubles through `big_integer_value`.
 */
#include "connectors/config/raw_decode.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/text/quote.hpp"

namespace kelo::connectors::raw {

namespace {

std::string integer_text(const yaml::Integer& n) {
  // An overflowing integer is shown as written. Any other is reprinted in decimal from its sign
  // and magnitude, so `-0` shows as `0`.
  if (n.overflow) return n.text;
  return fmt::format("{}{}", n.negative && n.magnitude != 0 ? "-" : "", n.magnitude);
}

// The double the JSON reader makes of an integer beyond the 64-bit ranges.
double big_integer_value(const yaml::Integer& n) {
  std::string_view s = n.text;
  bool negative = false;
  // The sign is stripped first, then an optional `0x`, `0o` or `0b` prefix. For example, `-0b101`
  // leaves base 2 and the digits `101`, and returns -5.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  double d = 0;
  if (base == 10) {
    // `from_chars` gives the nearest double for the decimal digits.
    std::from_chars(s.data(), s.data() + s.size(), d);
  } else {
    for (char c : s) {
      // `c | 0x20` lowercases a hex letter, so `A` and `a` both give 10. Digits accumulate left to
      // right, multiplying by the base at each step.
      int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      d = d * base + digit;
    }
  }
  return negative ? -d : d;
}

}  // namespace

std::string describe(const yaml::Value& value, bool secret) {
  const yaml::Value& v = value.untagged();
  switch (v.kind()) {
    case yaml::Value::Kind::Null: return "unit value";
    case yaml::Value::Kind::Bool:
      // With `secret` set, each scalar is named by its kind only, so a credential written as a
      // number or boolean never reaches an error text.
      if (secret) return "boolean";
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case yaml::Value::Kind::Int:
      if (secret) return "integer";
      return "integer `" + integer_text(v.as_integer()) + "`";
    case yaml::Value::Kind::Float:
      if (secret) return "floating point";
      return "floating point `" + yaml::float_text(v.as_float()) + "`";
    case yaml::Value::Kind::String:
      if (secret) return "string";
      return "string " + text::quote(v.text());
    case yaml::Value::Kind::Sequence: return "sequence";
    case yaml::Value::Kind::Mapping: return "map";
    case yaml::Value::Kind::Tagged: break;  // untagged() never leaves one
  }
  return "value";
}

DecodeError invalid_type(const yaml::Value& v, std::string_view expected, bool secret) {
  return config::invalid_type(describe(v, secret), expected);
}

Decoded<std::string> text(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.text();
}

Decoded<std::optional<std::string>> optional_text(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>(v.text());
}

Decoded<config::Secret> secret_text(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string", true));
  return config::Secret(v.text());
}

Decoded<std::filesystem::path> path(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  if (!v.is_string()) return std::unexpected(invalid_type(v, "path string"));
  return std::filesystem::path(v.text());
}

Decoded<bool> boolean(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  if (v.kind() != yaml::Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Decoded<std::uint64_t> unsigned_integer(const yaml::Value& value, std::uint64_t max, std::string_view name) {
  const yaml::Value& v = value.untagged();
  // Only the integer kind passes; a float like `8080.0` or the text "8080" fails as an invalid
  // type.
  if (v.kind() != yaml::Value::Kind::Int) return std::unexpected(invalid_type(v, name));
  const yaml::Integer& n = v.as_integer();
  // With max 65535, `-1`, `65536` and any overflowing literal fail as invalid values, while `-0`
  // reads as 0.
  if (n.overflow || (n.negative && n.magnitude != 0) || n.magnitude > max)
    return std::unexpected(config::invalid_value(describe(v), name));
  return n.magnitude;
}

Decoded<std::vector<std::string>> text_list(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_sequence()) return std::unexpected(invalid_type(v, "a sequence"));
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto t = text(item);
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

Decoded<std::map<std::string, std::string>> text_map(const yaml::Value& value, bool secret_values) {
  const yaml::Value& v = value.untagged();
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_mapping()) return std::unexpected(invalid_type(v, "a map"));
  for (const auto& [k, val] : v.entries()) {
    auto key = text(k);
    if (!key) return std::unexpected(std::move(key.error()));
    const yaml::Value& u = val.untagged();
    // Only values follow `secret_values`; keys are always described in full.
    if (!u.is_string()) return std::unexpected(invalid_type(u, "a string", secret_values));
    out.insert_or_assign(std::move(*key), u.text());
  }
  return out;
}

Decoded<json::Value> to_json(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  switch (v.kind()) {
    case yaml::Value::Kind::Null: return json::Value();
    case yaml::Value::Kind::Bool: return json::Value(v.as_bool());
    case yaml::Value::Kind::Int: {
      const yaml::Integer& n = v.as_integer();
      constexpr std::uint64_t kI64MinMagnitude = std::uint64_t{1} << 63;
      if (n.overflow) return json::Value(big_integer_value(n));
      // The JSON reader reads "-0" as a double, and anything below the i64 range.
      if (n.magnitude == 0 && !n.text.empty() && n.text.front() == '-') return json::Value(-0.0);
      if (!n.negative) return json::Value(n.magnitude);
      // Magnitudes above 2^63 leave the i64 range and become doubles. Exactly 2^63 is returned as
      // the i64 minimum directly, because negating it as i64 would overflow.
      if (n.magnitude > kI64MinMagnitude) return json::Value(-static_cast<double>(n.magnitude));
      if (n.magnitude == kI64MinMagnitude) return json::Value(std::numeric_limits<std::int64_t>::min());
      return json::Value(-static_cast<std::int64_t>(n.magnitude));
    }
    case yaml::Value::Kind::Float: {
      // This also fails any sequence or mapping that contains such a float.
      if (!std::isfinite(v.as_float())) return std::unexpected(invalid_type(v, "a finite number"));
      return json::Value(v.as_float());
    }
    case yaml::Value::Kind::String: return json::Value(v.text());
    case yaml::Value::Kind::Sequence: {
      json::Value::Array arr;
      arr.reserve(v.items().size());
      for (const auto& item : v.items()) {
        auto j = to_json(item);
        if (!j) return j;
        arr.push_back(std::move(*j));
      }
      return json::Value(std::move(arr));
    }
    case yaml::Value::Kind::Mapping: {
      json::Value::Object obj;
      for (const auto& [k, val] : v.entries()) {
        const yaml::Value& key = k.untagged();
        if (!key.is_string()) return std::unexpected(invalid_type(key, "a string key"));
        auto j = to_json(val);
        if (!j) return j;
        // A key given twice keeps its last value.
        obj.insert_or_assign(key.text(), std::move(*j));
      }
      return json::Value(std::move(obj));
    }
    case yaml::Value::Kind::Tagged: break;
  }
  return json::Value();
}

Decoded<std::size_t> match_key(const yaml::Value& key, const std::vector<std::string_view>& names) {
  const yaml::Value& k = key.untagged();
  if (!k.is_string()) return std::unexpected(invalid_type(k, "field identifier"));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == k.text()) return i;
  // `npos` marks a text key that no field names; `record_from` skips it instead of failing.
  return yaml::npos;
}

Decoded<const std::vector<yaml::Value::Entry>*> mapping_entries(const yaml::Value& value, std::string_view expecting) {
  // A static empty list gives null a lasting address to return, so a null record reads as a
  // mapping with no entries.
  static const std::vector<yaml::Value::Entry> kEmpty;
  const yaml::Value& v = value.untagged();
  if (v.is_null()) return &kEmpty;
  if (!v.is_mapping()) return std::unexpected(invalid_type(v, expecting));
  return &v.entries();
}

}  // namespace kelo::connectors::raw
