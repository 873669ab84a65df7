// Draft-07 JSON Schema generation for configuration records.
//
// One generator per root schema: nested records and closed sets become definitions under
// "#/definitions/", built once on first reference; optional values add "null" to their type (or
// take `anyOf` with {"type": "null"} when they have none). After the root is complete, a `$ref`
// that has sibling keywords is moved into `allOf`.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace kelo::config {

inline constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

class SchemaGenerator {
public:
  using Builder = std::function<json::Value(SchemaGenerator&)>;

  // {"$ref": "#/definitions/<name>"}: the definition of `identity` is built by `build` the first
  // time; a name already taken by another identity gets the first free number from 2 upward.
  json::Value reference(const void* identity, std::string_view name, const Builder& build);

  // The root schema: the fragment with `title`, `$schema` and `definitions`, siblings rewritten.
  json::Value root(std::string_view title, json::Value fragment);

  const std::map<std::string, json::Value>& definitions() const noexcept { return definitions_; }

private:
  std::map<std::string, json::Value> definitions_;
  std::map<const void*, std::string> names_;
};

// Moves `$ref` into `allOf` wherever it has sibling keywords, at every level.
void rewrite_ref_siblings(json::Value& v);

// The schema of an optional value of the given schema.
json::Value optional_schema(json::Value inner);

// {"type": "integer", "format": <format>, "minimum": 0.0}
json::Value unsigned_schema(std::string_view format);

}  // namespace kelo::config
