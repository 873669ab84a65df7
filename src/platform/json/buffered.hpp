// BufferedValue: one whole JSON value held in memory before its meaning is known.
//
// Unlike Value it keeps the order of object members and repeated keys (a map is a list of
// (key, value) pairs in text order), and it holds texts either as views into the input text (a
// string without escapes) or as owned copies. A BufferedValue holding views must not outlive the
// text it was read from. Reader::read_buffered_value makes one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace kelo::json {

// A text that is either borrowed from the input or owned.
class BufferedText {
public:
  BufferedText() = default;
  static BufferedText borrowed(std::string_view s) noexcept {
    BufferedText t;
    t.view_ = s;
    return t;
  }
  static BufferedText owned(std::string s) noexcept {
    BufferedText t;
    t.owned_ = std::move(s);
    t.is_owned_ = true;
    return t;
  }
  std::string_view view() const noexcept { return is_owned_ ? std::string_view(owned_) : view_; }
  bool is_owned() const noexcept { return is_owned_; }
  // The text as an owned string (moved out when owned).
  std::string take() && { return is_owned_ ? std::move(owned_) : std::string(view_); }

  friend bool operator==(const BufferedText& a, const BufferedText& b) noexcept { return a.view() == b.view(); }

private:
  std::string owned_;
  std::string_view view_;
  bool is_owned_ = false;
};

class BufferedValue {
public:
  using Seq = std::vector<BufferedValue>;
  using Map = std::vector<std::pair<BufferedText, BufferedValue>>;
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, Text, Seq, Map };

  BufferedValue() noexcept = default;
  static BufferedValue null() noexcept { return BufferedValue(); }
  static BufferedValue boolean(bool b) noexcept { return BufferedValue(Storage(std::in_place_index<1>, b)); }
  static BufferedValue u64(std::uint64_t n) noexcept { return BufferedValue(Storage(std::in_place_index<2>, n)); }
  // A negative number; a non-negative one is stored as u64.
  static BufferedValue i64(std::int64_t n) noexcept {
    if (n >= 0) return u64(static_cast<std::uint64_t>(n));
    return BufferedValue(Storage(std::in_place_index<3>, n));
  }
  static BufferedValue f64(double d) noexcept { return BufferedValue(Storage(std::in_place_index<4>, d)); }
  static BufferedValue text(BufferedText t) noexcept { return BufferedValue(Storage(std::in_place_index<5>, std::move(t))); }
  static BufferedValue seq(Seq s) noexcept { return BufferedValue(Storage(std::in_place_index<6>, std::move(s))); }
  static BufferedValue map(Map m) noexcept { return BufferedValue(Storage(std::in_place_index<7>, std::move(m))); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  const bool* as_bool() const noexcept { return std::get_if<1>(&v_); }
  const std::uint64_t* as_u64() const noexcept { return std::get_if<2>(&v_); }
  const std::int64_t* as_i64() const noexcept { return std::get_if<3>(&v_); }
  const double* as_f64() const noexcept { return std::get_if<4>(&v_); }
  const BufferedText* as_text() const noexcept { return std::get_if<5>(&v_); }
  BufferedText* as_text() noexcept { return std::get_if<5>(&v_); }
  const Seq* as_seq() const noexcept { return std::get_if<6>(&v_); }
  Seq* as_seq() noexcept { return std::get_if<6>(&v_); }
  const Map* as_map() const noexcept { return std::get_if<7>(&v_); }
  Map* as_map() noexcept { return std::get_if<7>(&v_); }

  // The description of this value as found: "null", "boolean `true`", "integer `5`",
  // "floating point `1.0`", "string \"x\"", "sequence", "map".
  std::string describe() const;
  // invalid_type(describe(), expected), unpositioned.
  Error invalid_type(std::string_view expected) const { return Error::invalid_type(describe(), expected); }

  // The equivalent Value (objects keep the last of repeated keys; texts copied).
  Value to_value() const;

  friend bool operator==(const BufferedValue& a, const BufferedValue& b) noexcept { return a.v_ == b.v_; }

private:
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, BufferedText, Seq, Map>;
  explicit BufferedValue(Storage s) noexcept : v_(std::move(s)) {}
  Storage v_;
};

// The texts of a buffered sequence, taken over in order. Not a sequence: invalid type (found,
// "a sequence"); an element that is not a text: invalid type (found, "a string"). Errors are
// unpositioned.
std::expected<std::vector<std::string>, Error> read_buffered_strings(BufferedValue v);

}  // namespace kelo::json
