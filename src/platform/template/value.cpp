/*
 * Converts template Values to and from other forms: parsed JSON, doubles, truthiness, printed
 * text, kind names for error texts, and equality. from_json recurses through arrays and objects
 * and sends unsigned numbers through from_u64, so small ones take the signed form. to_string
 * prints container elements through the file-local repr, so nested texts appear quoted and nested
 * undefined values stay visible.
 */
#include "platform/template/value.hpp"

#include <cmath>
#include <limits>

#include "platform/json/write.hpp"

namespace kelo::tmpl {

Value Value::from_u64(std::uint64_t u) {
  // Values up to INT64_MAX are kept signed, so the same number always gets the same kind and
  // operator== can compare integers by kind; 5 becomes Int, 2^63 stays UInt.
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Value(static_cast<std::int64_t>(u));
  return Value(Storage(std::in_place_index<4>, u));
}

Value Value::from_json(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null: return none();
    case json::Value::Type::Bool: return Value(*v.as_bool());
    case json::Value::Type::U64: return from_u64(*v.as_u64());
    case json::Value::Type::I64: return Value(*v.as_i64());
    case json::Value::Type::F64: return Value(*v.as_float());
    case json::Value::Type::String: return Value(*v.as_string());
    case json::Value::Type::Array: {
      Seq s;
      s.reserve(v.size());
      for (const auto& e : *v.as_array()) s.push_back(from_json(e));
      return Value(std::move(s));
    }
    case json::Value::Type::Object: {
      Map m;
      // If the object yields a key twice, std::map::emplace keeps the first value.
      for (const auto& [k, e] : *v.as_object()) m.emplace(k, from_json(e));
      return Value(std::move(m));
    }
  }
  return Value();
}

double Value::to_double() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Float: return as_float();
    case Kind::Bool: return as_bool() ? 1.0 : 0.0;
    // Texts, containers, none and undefined give 0.0 instead of failing.
    default: return 0.0;
  }
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Undefined:
    case Kind::None:
    case Kind::Invalid: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    // from_u64 stores only values above INT64_MAX in this form, so it is never zero.
    case Kind::UInt: return true;
    case Kind::Float: return as_float() != 0.0;
    case Kind::String: return !as_string().empty();
    case Kind::Seq: return !as_seq().empty();
    case Kind::Map: return !as_map().empty();
  }
  return false;
}

namespace {
// Texts are JSON-quoted and undefined is spelled out instead of to_string's empty text; [1, "a"]
// prints as `[1, "a"]`, not `[1, a]`.
void repr(std::string& out, const Value& v) {
  if (v.is_string()) {
    json::write_string(out, v.as_string());
  } else if (v.is_undefined()) {
    out += "undefined";
  } else {
    out += v.to_string();
  }
}
}  // namespace

std::string Value::to_string() const {
  switch (kind()) {
    case Kind::Undefined: return "";
    case Kind::None: return "none";
    case Kind::Bool: return as_bool() ? "true" : "false";
    case Kind::Int: return std::to_string(as_int());
    case Kind::UInt: return std::to_string(as_uint());
    case Kind::Float: {
      double d = as_float();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return json::format_f64(d);
    }
    case Kind::String: return as_string();
    case Kind::Seq: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : as_seq()) {
        if (!first) out += ", ";
        first = false;
        repr(out, e);
      }
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : as_map()) {
        if (!first) out += ", ";
        first = false;
        // Keys come out in the map's ascending order: {"b":1,"a":2} prints as {"a": 2, "b": 1}.
        json::write_string(out, k);
        out += ": ";
        repr(out, e);
      }
      return out + "}";
    }
    case Kind::Invalid: return "";
  }
  return "";
}

std::string_view Value::kind_name() const {
  switch (kind()) {
    case Kind::Undefined: return "undefined";
    case Kind::None: return "none";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float: return "number";
    case Kind::String: return "string";
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::Invalid: return "invalid value";
  }
  return "";
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.is_number() && b.is_number()) {
    // A mixed pair is compared through long double: Int 1 and Float 1.0 both become 1.0L and are
    // equal.
    if (a.kind() == K::Float || b.kind() == K::Float) {
      if (a.kind() == K::Float && b.kind() == K::Float) return a.as_float() == b.as_float();
      // Exact: long double holds every 64-bit integer.
      auto ld = [](const Value& v) -> long double {
        if (v.kind() == K::Int) return static_cast<long double>(v.as_int());
        if (v.kind() == K::UInt) return static_cast<long double>(v.as_uint());
        return static_cast<long double>(v.as_float());
      };
      return ld(a) == ld(b);
    }
    // Two integers must share a kind. Because from_u64 keeps UInt above INT64_MAX only, an Int and
    // a UInt never hold the same number, so a kind mismatch correctly gives false.
    return a.kind() == b.kind() && (a.kind() == K::Int ? a.as_int() == b.as_int() : a.as_uint() == b.as_uint());
  }
  // Non-numbers of different kinds are unequal: 1 == true and "1" == 1 are both false.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Undefined:
    case K::None: return true;
    case K::Bool: return a.as_bool() == b.as_bool();
    case K::String: return a.as_string() == b.as_string();
    case K::Seq: return a.as_seq() == b.as_seq();
    case K::Map: return a.as_map() == b.as_map();
    // Invalid values compare unequal, even to themselves.
    default: return false;
  }
}

}  // namespace kelo::tmpl
