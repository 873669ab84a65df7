#pragma once
// The configuration records of the two approval channel types, decoded from one raw `approvals:`
// entry. Unknown keys (`type` included) are skipped; tags are looked through everywhere.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/yaml/value.hpp"

namespace kelo::approval {

struct TerminalChannelConfig {
  std::optional<std::string> name;

  // Errors: "invalid type: {}, expected struct TerminalChannelConfig", "duplicate field `name`",
  // "invalid type: {}, expected a string", "invalid type: {}, expected field identifier".
  static std::expected<TerminalChannelConfig, std::string> deserialize(const yaml::Value& entry);
};

struct TelegramChannelConfig {
  std::optional<std::string> name;
  std::string bot_token;  // secret: never shown
  std::int64_t chat_id = 0;
  std::string bind;
  std::string callback_path = "/telegram/callback";
  std::optional<std::string> secret_token;  // secret: never shown

  // Errors as above with "struct TelegramChannelConfig", plus "missing field `{}`" (bot_token,
  // chat_id, bind in that order), "invalid value: integer `{}`, expected i64" and
  // "invalid type: {}, expected i64". Wrong-kind texts of the two secret fields name only the kind.
  static std::expected<TelegramChannelConfig, std::string> deserialize(const yaml::Value& entry);
};

}  // namespace kelo::approval
