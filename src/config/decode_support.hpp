// Internal to the decoder's sources: small schema pieces more than one of them builds.
#pragma once

#include "platform/json/value.hpp"

namespace kelo::config::detail {

// {"type": <type>}
inline json::Value type_schema(const char* type) {
  json::Value v = json::Value::object();
  v.set("type", type);
  return v;
}

}  // namespace kelo::config::detail
