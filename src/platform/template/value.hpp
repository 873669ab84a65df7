// Values of the template engine.
//
// A Value is undefined, none, a boolean, an integer (signed 64-bit, or unsigned 64-bit above the
// signed range), a float, a text (optionally marked safe: never escaped), a sequence, a map with
// text keys kept in ascending byte order (inserting a present key replaces its value), or an
// invalid value that carries an error text and fails the render where it is used.
//
//   Value::from_json(doc)       // null -> none, arrays -> sequences, objects -> maps
//   Value::map({{"event", v}})
//
// Texts, sequences and maps are shared and immutable: copying a Value is cheap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"

namespace kelo::tmpl {

class Value;
using Seq = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
public:
  enum class Kind : std::uint8_t { Undefined, None, Bool, Int, UInt, Float, String, Seq, Map, Invalid };

  Value() = default;  // undefined
  static Value none() { return Value(Storage(std::in_place_index<1>, Nothing{})); }
  Value(bool b) : v_(std::in_place_index<2>, b) {}
  Value(std::int64_t i) : v_(std::in_place_index<3>, i) {}
  Value(int i) : v_(std::in_place_index<3>, static_cast<std::int64_t>(i)) {}
  // Values above INT64_MAX keep the unsigned form; the rest become signed.
  static Value from_u64(std::uint64_t u);
  Value(double d) : v_(std::in_place_index<5>, d) {}
  Value(std::string s) : v_(std::in_place_index<6>, Text{std::make_shared<const std::string>(std::move(s)), false}) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  static Value safe(std::string s) {
    return Value(Storage(std::in_place_index<6>, Text{std::make_shared<const std::string>(std::move(s)), true}));
  }
  Value(Seq s) : v_(std::in_place_index<7>, std::make_shared<const Seq>(std::move(s))) {}
  Value(Map m) : v_(std::in_place_index<8>, std::make_shared<const Map>(std::move(m))) {}
  static Value invalid(std::string error) { return Value(Storage(std::in_place_index<9>, Invalid{std::move(error)})); }

  static Value from_json(const json::Value& v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_none() const { return kind() == Kind::None; }
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_number() const { return is_integer() || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_safe() const { return is_string() && std::get<6>(v_).safe; }

  bool as_bool() const { return std::get<2>(v_); }
  std::int64_t as_int() const { return std::get<3>(v_); }
  std::uint64_t as_uint() const { return std::get<4>(v_); }
  double as_float() const { return std::get<5>(v_); }
  // Any number as a double.
  double to_double() const;
  const std::string& as_string() const { return *std::get<6>(v_).s; }
  const Seq& as_seq() const { return *std::get<7>(v_); }
  const Map& as_map() const { return *std::get<8>(v_); }
  const std::string& invalid_error() const { return std::get<9>(v_).error; }

  // Truthiness: undefined, none, false, 0, 0.0, "" and empty containers are false.
  bool truthy() const;
  // The printed form: "" for undefined, "none", "true"/"false", numbers as written, texts as they
  // are, sequences and maps as `[1, "a"]` and `{"k": 1}`.
  std::string to_string() const;
  // The kind as named in error texts: "undefined", "none", "bool", "number", "string", "sequence", "map".
  std::string_view kind_name() const;

  // Equality: numbers by value (1 == 1.0), containers deeply, texts by bytes.
  friend bool operator==(const Value& a, const Value& b);

private:
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  struct Text {
    std::shared_ptr<const std::string> s;
    bool safe;
  };
  struct Invalid {
    std::string error;
  };
  using Storage = std::variant<std::monostate, Nothing, bool, std::int64_t, std::uint64_t, double, Text,
                               std::shared_ptr<const Seq>, std::shared_ptr<const Map>, Invalid>;
  explicit Value(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

}  // namespace kelo::tmpl
