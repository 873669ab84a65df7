/*
 * Implements the out-of-line accessors and mutators of Value over its variant. Typed reads return
 * an empty optional or nullptr when a different alternative is held. set, operator[] and push
 * first replace any other alternative with an empty container, then insert. Integer reads follow
 * the u64/i64 split, so as_i64 takes a u64 only up to INT64_MAX, and as_f64 widens either integer
 * class to double.
 */
#include "platform/json/value.hpp"

#include <limits>

namespace kelo::json {

std::optional<bool> Value::as_bool() const noexcept {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  // A non-negative integer is always stored as u64, so it is range-checked here; e.g. 2^63 exceeds
  // INT64_MAX and gives nullopt.
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  switch (type()) {
    // Integers above 2^53 may round when converted to double.
    case Type::U64: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Type::I64: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::F64: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

std::optional<double> Value::as_float() const noexcept {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
  auto* o = as_object();
  if (!o) return nullptr;
  // std::map is keyed by std::string with the default comparator, so the view is copied into a
  // string to search.
  auto it = o->find(std::string(key));
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) noexcept {
  auto* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(std::string(key));
  return it == o->end() ? nullptr : &it->second;
}

const Value* Value::at(std::size_t index) const noexcept {
  auto* a = as_array();
  if (!a || index >= a->size()) return nullptr;
  return &(*a)[index];
}

Value& Value::set(std::string key, Value v) {
  // emplace discards whatever was held, e.g. a string or an array, not only null.
  if (!is_object()) v_.emplace<Object>();
  auto& o = std::get<Object>(v_);
  // insert_or_assign yields an iterator to the member, whether it is new or replaced.
  return o.insert_or_assign(std::move(key), std::move(v)).first->second;
}

Value& Value::operator[](std::string_view key) {
  if (!is_object()) v_.emplace<Object>();
  auto& o = std::get<Object>(v_);
  auto it = o.find(std::string(key));
  // Looking up first avoids building a Value for a present key; an absent key gets null.
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

Value& Value::push(Value v) {
  if (!is_array()) v_.emplace<Array>();
  auto& a = std::get<Array>(v_);
  a.push_back(std::move(v));
  // The reference stays valid only until the array next reallocates.
  return a.back();
}

std::size_t Value::size() const noexcept {
  if (auto* a = as_array()) return a->size();
  if (auto* o = as_object()) return o->size();
  return 0;
}

std::string_view type_name(Value::Type t) noexcept {
  switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "boolean";
    // Both integer classes report the same name.
    case Value::Type::U64:
    case Value::Type::I64: return "integer";
    case Value::Type::F64: return "float";
    case Value::Type::String: return "string";
    case Value::Type::Array: return "array";
    case Value::Type::Object: return "object";
  }
  // Reached only for a Type value outside the enumerators.
  return "null";
}

}  // namespace kelo::json
