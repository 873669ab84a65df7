// The configuration records of an `http_post` output entry: the entry and its `retry` mapping.
// `url`, header values and `body_template` are template sources, compiled by the output's factory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/decode_error.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::connectors {

struct RetryConfig {
  std::uint32_t attempts = 3;                          // requests per event, the first included
  std::vector<std::uint64_t> backoff_secs{1, 5, 30};  // pause after the n-th failure; last repeats

  // Decodes the value of `retry` (null reads as an empty mapping). Errors: "duplicate field `{}`",
  // "invalid type: {}, expected {}" with "struct RetryConfig", "field identifier", "u32", "u64" or
  // "a sequence", and "invalid value: {}, expected u32|u64" for integers out of range.
  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;

  static config::Decoded<RetryConfig> deserialize(const yaml::Value& value);
};

struct HttpPostConfig {
  std::optional<std::string> name;
  std::string url;                             // template of the request URL (required)
  std::string method = "POST";                 // as written; upper-cased by the output
  std::vector<std::string> on;                 // kind names or tags as written; empty: every kind
  std::map<std::string, std::string> headers;  // header name to the template of its value
  std::optional<std::string> body_template;    // unset: no body
  RetryConfig retry;

  // Decodes one raw `outputs:` entry. Errors: "missing field `url`", "duplicate field `{}`",
  // "invalid type: {}, expected {}" with "struct HttpPostConfig", "field identifier", "a string",
  // "a sequence" or "a map", and the errors of `RetryConfig`. Header values may hold credentials:
  // a wrong-kind header value is described by its kind only.
  friend bool operator==(const HttpPostConfig&, const HttpPostConfig&) = default;

  static config::Decoded<HttpPostConfig> deserialize(const yaml::Value& entry);
};

}  // namespace kelo::connectors
