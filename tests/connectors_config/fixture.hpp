#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/decode.hpp"
#include "platform/yaml/event.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::connectors::testing {

// The raw value of an entry as project loading keeps it (repeated keys refused, tags kept).
inline yaml::Value parse_yaml(std::string_view text) {
  yaml::Parser parser(text);
  auto doc = parser.next_document();
  EXPECT_TRUE(doc && !doc->error) << text;
  if (!doc || doc->error) return {};
  config::Reader reader(*doc);
  auto v = reader.read(config::raw_value(), 0);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().display());
  return v ? *v : yaml::Value();
}

// The error text of decoding `text` with `T::deserialize`, or "" when it decodes.
template <class T>
std::string error_of(std::string_view text) {
  auto got = T::deserialize(parse_yaml(text));
  return got ? std::string() : got.error().message();
}

}  // namespace kelo::connectors::testing
