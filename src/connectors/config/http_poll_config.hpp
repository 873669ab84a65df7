// The configuration records of an `http_poll` connector entry: the entry, its `extract` and
// `cursor` mappings and the rules of its `filter` mapping. JSONPath expressions pass as texts and
// are compiled by the connector's factory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/decode_error.hpp"
#include "platform/json/value.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::connectors {

struct PollExtract {
  std::string items;      // path to the items of an answer (required)
  std::string stream_id;  // path within an item (required)
  std::string content;    // path within an item (required)
  std::optional<std::string> user;

  // Decodes the value of `extract` (null reads as an empty mapping). Errors: "missing field `{}`"
  // (items, stream_id, content in that order), "duplicate field `{}`", "invalid type: {}, expected
  // {}" with "struct PollExtract", "field identifier" or "a string".
  friend bool operator==(const PollExtract&, const PollExtract&) = default;

  static config::Decoded<PollExtract> deserialize(const yaml::Value& value);
};

struct CursorConfig {
  std::string param;      // query parameter that carries the cursor (required)
  std::string from_item;  // path within an item to its cursor value (required)
  bool plus_one = false;  // the next cursor is the item's value plus one
  bool persist = true;    // kept in the cursor store between runs

  // Decodes the value of `cursor` (a mapping; null is handled by the entry: no cursor). Errors:
  // "missing field `{}`" (param before from_item), "duplicate field `{}`", "invalid type: {},
  // expected {}" with "struct CursorConfig", "field identifier", "a string" or "a boolean".
  friend bool operator==(const CursorConfig&, const CursorConfig&) = default;

  static config::Decoded<CursorConfig> deserialize(const yaml::Value& value);
};

// A condition on an item's value: equal to one of a list of JSON values, or to one JSON value.
struct FilterRule {
  struct OneOf {
    std::vector<json::Value> one_of;
    friend bool operator==(const OneOf&, const OneOf&) = default;
  };
  struct Equals {
    json::Value equals;
    friend bool operator==(const Equals&, const Equals&) = default;
  };
  std::variant<OneOf, Equals> rule;
  friend bool operator==(const FilterRule&, const FilterRule&) = default;

  // Decodes the whole `filter` mapping (null reads as empty): JSONPath text to rule. Errors:
  // "invalid type: {}, expected a map", "invalid type: {}, expected a string" (a key), and
  // "data did not match any variant of untagged enum FilterRule".
  static config::Decoded<std::map<std::string, FilterRule>> deserialize(const yaml::Value& filter);
  // One rule: a mapping with a `one_of` list, else a mapping with `equals` (other keys ignored).
  // Values become JSON as the JSON reader would read them; `.inf` and `.nan` have no JSON form, so
  // a rule holding one fits neither variant.
  static config::Decoded<FilterRule> deserialize_rule(const yaml::Value& value);
};

struct HttpPollConfig {
  std::optional<std::string> name;
  std::string url;                             // required
  std::string method = "GET";                  // as written; upper-cased by the connector
  std::map<std::string, std::string> headers;  // request headers of each poll
  std::uint64_t interval_secs = 5;             // seconds between polls (zero passes here)
  PollExtract extract;                         // required
  std::optional<CursorConfig> cursor;
  std::map<std::string, FilterRule> filter;    // JSONPath text to rule
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";

  // Decodes one raw `connectors:` entry. Errors: "missing field `url`", then "missing field
  // `extract`", "duplicate field `{}`", "invalid type: {}, expected {}" with "struct
  // HttpPollConfig", "field identifier", "a string", "u64" or "a map", "invalid value: {}, expected
  // u64" for a negative interval, and the errors of the nested records. A wrong-kind header value
  // is described by its kind only (it may hold a credential).
  friend bool operator==(const HttpPollConfig&, const HttpPollConfig&) = default;

  static config::Decoded<HttpPollConfig> deserialize(const yaml::Value& entry);
};

}  // namespace kelo::connectors
