// The configuration records of the standard stream entries: a `stdin` connector and a `stdout`
// output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/decode_error.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::connectors {

struct StdinConfig {
  std::optional<std::string> name;
  std::optional<std::string> stream_id;  // unset: the connector's name
  std::optional<std::string> pipeline;   // unset: only the message event is published
  std::string pipeline_input = "message";

  // Decodes one raw `connectors:` entry. Errors: "duplicate field `{}`", "invalid type: {}, expected
  // {}" with "struct StdinConfig", "field identifier" or "a string".
  friend bool operator==(const StdinConfig&, const StdinConfig&) = default;

  static config::Decoded<StdinConfig> deserialize(const yaml::Value& entry);
};

struct StdoutConfig {
  std::optional<std::string> name;
  std::vector<std::string> on;  // kind names or tags as written; empty: every event
  std::string template_;        // key `template` (required)
  bool newline = true;          // add a line feed after a rendering that lacks one

  // Decodes one raw `outputs:` entry. Errors: "missing field `template`", "duplicate field `{}`",
  // "invalid type: {}, expected {}" with "struct StdoutConfig", "field identifier", "a string",
  // "a sequence" or "a boolean".
  friend bool operator==(const StdoutConfig&, const StdoutConfig&) = default;

  static config::Decoded<StdoutConfig> deserialize(const yaml::Value& entry);
};

}  // namespace kelo::connectors
