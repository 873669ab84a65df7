// The configuration record of a `cron` connector entry.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "config/decode_error.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::connectors {

struct CronConfig {
  std::optional<std::string> name;
  std::string cron;                           // the schedule expression (required)
  std::optional<std::string> stream_id;       // unset: the connector's name
  std::map<std::string, std::string> inputs;  // the inputs of each pipeline request
  std::optional<std::string> content;         // legacy: the message text of each tick
  std::optional<std::string> pipeline_input;  // legacy: input name of `content`; unset means "message"
  std::optional<std::string> pipeline;

  // Decodes one raw `connectors:` entry. Errors: "missing field `cron`", "duplicate field `{}`",
  // "invalid type: {}, expected {}" with "struct CronConfig", "field identifier", "a string" or
  // "a map".
  friend bool operator==(const CronConfig&, const CronConfig&) = default;

  static config::Decoded<CronConfig> deserialize(const yaml::Value& entry);

  // The rules on combining the keys, checked by the factory after decoding: `inputs` with entries
  // beside `content` is refused, and so is `pipeline` with neither. Returns the refusal's text.
  std::expected<void, std::string> check_combination() const;
};

}  // namespace kelo::connectors
