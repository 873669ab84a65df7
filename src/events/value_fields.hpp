#pragma once
// Typed inserts into an in-memory JSON object under construction. Each copies the key, converts
// the value and inserts the pair, replacing an earlier value of that key. They cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace kelo::events {

inline void value_map_str_field(json::Value::Object& o, std::string_view key, std::string_view text) {
  o.insert_or_assign(std::string(key), json::Value(text));
}
inline void value_map_seq_field(json::Value::Object& o, std::string_view key, const std::vector<std::string>& list) {
  json::Value::Array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  o.insert_or_assign(std::string(key), json::Value(std::move(a)));
}
inline void value_map_u64_field(json::Value::Object& o, std::string_view key, std::uint64_t n) {
  o.insert_or_assign(std::string(key), json::Value(n));
}
inline void value_map_u32_field(json::Value::Object& o, std::string_view key, std::uint32_t n) {
  o.insert_or_assign(std::string(key), json::Value(n));
}
// null when absent; a negative number below zero, an unsigned one otherwise.
inline void value_map_int_field(json::Value::Object& o, std::string_view key, std::optional<std::int64_t> n) {
  o.insert_or_assign(std::string(key), n ? json::Value(*n) : json::Value());
}

}  // namespace kelo::events
