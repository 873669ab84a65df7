// In-memory JSON value.
//
// A Value is one of: null, bool, unsigned 64-bit integer, negative signed 64-bit integer, finite
// double, string, array or object. Number classes stay apart: a non-negative integer is always held
// as u64, a negative one as i64, so Value(1) == Value(1u) but Value(1) != Value(1.0).
// Objects are std::map: members are ordered by the bytes of their keys (a key that is a prefix of
// another comes first) and inserting a present key replaces its value.
// A double that is not finite (NaN, infinities) cannot be held and becomes null.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelo::json {

class Value {
public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  // Order of the alternatives; Type values index the variant.
  enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  // Every integer type: non-negative values become u64, negative ones i64.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0)
        v_.template emplace<std::int64_t>(static_cast<std::int64_t>(n));
      else
        v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(n));
    } else {
      v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(n));
    }
  }
  // Non-finite doubles become null.
  template <std::floating_point T>
  Value(T d) noexcept {
    double x = static_cast<double>(d);
    if (x - x == 0.0) v_.template emplace<double>(x);
  }
  // A char is neither a number nor a text here; say which.
  Value(char) = delete;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_u64() const noexcept { return type() == Type::U64; }
  bool is_i64() const noexcept { return type() == Type::I64; }
  bool is_f64() const noexcept { return type() == Type::F64; }
  bool is_integer() const noexcept { return is_u64() || is_i64(); }
  bool is_number() const noexcept { return is_integer() || is_f64(); }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  // Scalar accessors: a value only when the Value holds that kind.
  std::optional<bool> as_bool() const noexcept;
  // The u64 class only.
  std::optional<std::uint64_t> as_u64() const noexcept;
  // Any integer that fits in i64 (u64 up to INT64_MAX, or a negative value).
  std::optional<std::int64_t> as_i64() const noexcept;
  // Any number, integers converted to double.
  std::optional<double> as_f64() const noexcept;
  // The double class only (no integer conversion).
  std::optional<double> as_float() const noexcept;

  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* as_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  // Object member lookup; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // Array element; nullptr when out of range or when this is not an array.
  const Value* at(std::size_t index) const noexcept;

  // Object member insertion (replaces a present key). A Value that is not an object (null
  // included) becomes an empty object first.
  Value& set(std::string key, Value v);
  // Object member access, inserting null when absent; converts a non-object like `set`.
  Value& operator[](std::string_view key);
  // Appends to an array; a Value that is not an array (null included) becomes an empty array first.
  Value& push(Value v);

  // Number of elements or members; 0 for scalars.
  std::size_t size() const noexcept;

  // Structural equality; number classes are compared apart (1 != 1.0).
  friend bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

  // Direct access to the representation for visitors.
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  const Storage& storage() const noexcept { return v_; }

private:
  Storage v_;
};

using Array = Value::Array;
using Object = Value::Object;

// Name of a value type for diagnostics: "null", "boolean", "integer", "float", "string", "array", "object".
std::string_view type_name(Value::Type t) noexcept;

}  // namespace kelo::json
