/*
 * Decodes one raw `approvals:` entry into the terminal or Telegram channel config. Each
 * deserialize hands the walker its list of known keys and a callback that routes each key to a
 * typed reader. The walker rejects entries that are not mappings, keys that are not strings and
 * repeated known keys. The readers turn a wrong kind into an "invalid type" text. Required
 * Telegram fields are collected into optionals during the walk and checked only after it, so a
 * missing field is reported only when the walk itself succeeded.
 */
#include "approval/channel_config.hpp"

#include <functional>
#include <limits>
#include <set>

#include "platform/text/quote.hpp"

namespace kelo::approval {

namespace {

// What an invalid-type error says it found; for secrets only the kind, never the value.
std::string describe(const yaml::Value& v, bool secret = false) {
  // Tags are looked through by recursion. With `secret` set, only the kind is named, so a
  // wrong-kind token never shows its text. Example: integer 42 gives "integer `42`", or just
  // "integer" when secret.
  switch (v.kind()) {
    case yaml::Value::Kind::Null:
      return "unit value";
    case yaml::Value::Kind::Bool:
      return secret ? "boolean" : std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case yaml::Value::Kind::Int:
      return secret ? "integer" : "integer `" + v.as_integer().text + "`";
    case yaml::Value::Kind::Float:
      return secret ? "floating point" : "floating point `" + yaml::float_text(v.as_float()) + "`";
    case yaml::Value::Kind::String:
      return secret ? "string" : "string " + text::quote(v.text());
    case yaml::Value::Kind::Sequence:
      return "sequence";
    case yaml::Value::Kind::Mapping:
      return "map";
    case yaml::Value::Kind::Tagged:
      return describe(v.untagged(), secret);
  }
  // Reached only if the kind holds a value outside the enumerators.
  return "value";
}

std::string invalid_type(const yaml::Value& v, std::string_view expected, bool secret = false) {
  // Example: a sequence where a string belongs gives "invalid type: sequence, expected a string".
  return "invalid type: " + describe(v, secret) + ", expected " + std::string(expected);
}

using FieldReader = std::function<std::expected<bool, std::string>(std::string_view key, const yaml::Value& value)>;

// Walks the entry's mapping, handing each key of `fields` to `read`; other keys are skipped.
std::expected<void, std::string> walk(const yaml::Value& entry, std::string_view record,
                                      std::initializer_list<std::string_view> fields, const FieldReader& read) {
  const yaml::Value& e = entry.untagged();
  // A null entry, such as a bare list item, decodes to all defaults; the caller then reports any
  // required field as missing.
  if (e.is_null()) return {};
  if (!e.is_mapping()) return std::unexpected(invalid_type(e, record));
  std::set<std::string, std::less<>> seen;
  for (const auto& [k, v] : e.entries()) {
    const yaml::Value& key = k.untagged();
    // Key kinds are checked before the known-field test, so even an unknown non-string key fails
    // the entry.
    if (!key.is_string()) return std::unexpected(invalid_type(key, "field identifier"));
    bool known = false;
    for (const auto f : fields) known = known || f == key.text();
    if (!known) continue;
    // Only known fields are tracked, so a repeated unknown key such as `type` passes.
    if (!seen.insert(key.text()).second) return std::unexpected("duplicate field `" + key.text() + "`");
    // Values reach the reader untagged. Its bool answer is ignored; only its error stops the walk.
    auto read_ok = read(key.text(), v.untagged());
    if (!read_ok) return std::unexpected(std::move(read_ok.error()));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> optional_text(const yaml::Value& v, bool secret = false) {
  // Null means absent here, unlike in required_text, where null is an invalid type.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string", secret));
  return std::optional<std::string>(v.text());
}

std::expected<std::string, std::string> required_text(const yaml::Value& v, bool secret = false) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string", secret));
  return v.text();
}

std::expected<std::int64_t, std::string> signed64(const yaml::Value& v) {
  if (v.kind() != yaml::Value::Kind::Int) return std::unexpected(invalid_type(v, "i64"));
  const yaml::Integer& n = v.as_integer();
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Sign and magnitude are held apart, so the negative bound is one larger: -9223372036854775808
  // fits, 9223372036854775808 does not.
  if (n.overflow || (!n.negative && n.magnitude > kMax) || (n.negative && n.magnitude > kMax + 1)) {
    return std::unexpected("invalid value: integer `" + n.text + "`, expected i64");
  }
  if (!n.negative) return static_cast<std::int64_t>(n.magnitude);
  // The minimum is returned directly because negating its magnitude as int64 would overflow.
  return n.magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n.magnitude);
}

// A field assignment that turns a decoded value or its error into the walker's answer.
template <class T, class Field>
std::expected<bool, std::string> assign(std::expected<T, std::string> got, Field& field) {
  if (!got) return std::unexpected(std::move(got.error()));
  field = std::move(*got);
  return true;
}

}  // namespace

std::expected<TerminalChannelConfig, std::string> TerminalChannelConfig::deserialize(const yaml::Value& entry) {
  TerminalChannelConfig out;
  auto walked = walk(entry, "struct TerminalChannelConfig", {"name"}, [&](std::string_view key, const yaml::Value& v) -> std::expected<bool, std::string> {
    if (key == "name") return assign(optional_text(v), out.name);
    // Unreached: walk hands over only the listed keys.
    return false;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

std::expected<TelegramChannelConfig, std::string> TelegramChannelConfig::deserialize(const yaml::Value& entry) {
  TelegramChannelConfig out;
  // Required fields start as empty optionals, so their absence can be told apart from a decoded
  // value.
  std::optional<std::string> bot_token, bind, callback_path;
  std::optional<std::int64_t> chat_id;
  auto walked = walk(entry, "struct TelegramChannelConfig",
                     {"name", "bot_token", "chat_id", "bind", "callback_path", "secret_token"}, [&](std::string_view key, const yaml::Value& v) -> std::expected<bool, std::string> {
    if (key == "name") return assign(optional_text(v), out.name);
    if (key == "bot_token") return assign(required_text(v, true), bot_token);
    if (key == "chat_id") return assign(signed64(v), chat_id);
    if (key == "bind") return assign(required_text(v), bind);
    if (key == "callback_path") return assign(required_text(v), callback_path);
    if (key == "secret_token") return assign(optional_text(v, true), out.secret_token);
    return false;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Missing fields are reported in the order bot_token, chat_id, bind, and only after the walk's
  // own errors.
  if (!bot_token) return std::unexpected(std::string("missing field `bot_token`"));
  if (!chat_id) return std::unexpected(std::string("missing field `chat_id`"));
  if (!bind) return std::unexpected(std::string("missing field `bind`"));
  out.bot_token = std::move(*bot_token);
  out.chat_id = *chat_id;
  out.bind = std::move(*bind);
  // Without the key, the default "/telegram/callback" stays.
  if (callback_path) out.callback_path = std::move(*callback_path);
  return out;
}

}  // namespace kelo::approval
