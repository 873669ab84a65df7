// The configuration records of an `http_inbound` connector entry: the entry, its `extract`
// mapping and its `auth` union. JSONPath expressions pass as texts and are compiled by the
// connector's factory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "config/decode_error.hpp"
#include "config/secret.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::connectors {

struct ExtractConfig {
  std::string stream_id;  // path to the request's stream id (required)
  std::string content;    // path to the content (required)
  std::optional<std::string> user;
  std::optional<std::string> correlation_id;

  // Decodes the value of `extract` (null reads as an empty mapping). Errors: "missing field `{}`"
  // (stream_id before content), "duplicate field `{}`", "invalid type: {}, expected {}" with
  // "struct ExtractConfig", "field identifier" or "a string".
  friend bool operator==(const ExtractConfig&, const ExtractConfig&) = default;

  static config::Decoded<ExtractConfig> deserialize(const yaml::Value& value);
};

// How a request proves where it comes from; the variant is named by the key `type` beside the
// variant's own keys. Credentials are `Secret`s: shown as "***", reached through `expose()`.
struct AuthConfig {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Bearer {
    config::Secret token;  // the request's Authorization must be "Bearer " + token
    friend bool operator==(const Bearer&, const Bearer&) = default;
  };
  struct Hmac {
    std::string header;                 // request header carrying the signature
    config::Secret secret;              // the HMAC-SHA-256 key
    std::optional<std::string> prefix;  // text before the lowercase hex signature
    friend bool operator==(const Hmac&, const Hmac&) = default;
  };
  std::variant<None, Bearer, Hmac> variant;
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;

  // Decodes the value of `auth`: a mapping (null and scalars fail with "invalid type: {}, expected
  // internally tagged enum AuthConfig"). Its `type` is taken aside: "duplicate field `type`",
  // "missing field `type`", "invalid type: {}, expected variant identifier" (not text), "unknown
  // variant `{}`, expected one of `none`, `bearer`, `hmac`". "none" ignores the other keys; bearer
  // and hmac read theirs ("missing field `token`"; `header` before `secret`). A wrong-kind
  // `token` or `secret` is described by its kind only.
  static config::Decoded<AuthConfig> deserialize(const yaml::Value& value);
};

struct HttpInboundConfig {
  std::optional<std::string> name;
  std::string host = "127.0.0.1";  // address the server binds to, joined with `port` at start
  std::uint16_t port = 0;          // required
  std::string path = "/";          // the one POST route
  AuthConfig auth;                 // absent: none
  ExtractConfig extract;           // required
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";

  // Decodes one raw `connectors:` entry. Errors: "missing field `port`", then "missing field
  // `extract`", "duplicate field `{}`", "invalid type: {}, expected {}" with "struct
  // HttpInboundConfig", "field identifier", "a string" or "u16", "invalid value: {}, expected u16"
  // for integers outside 0..65535, and the errors of the nested records.
  friend bool operator==(const HttpInboundConfig&, const HttpInboundConfig&) = default;

  static config::Decoded<HttpInboundConfig> deserialize(const yaml::Value& entry);
};

}  // namespace kelo::connectors
