/*
 * Decodes the records of an `http_inbound` entry from raw YAML. The entry and `extract` go through
 * descriptor tables handed to `raw::record`. `auth` is split by hand, because its variant is
 * chosen by a `type` key that sits among the variant's own keys. Each table is a function-local
 * static, built on the first call and shared by every later decode.
 */
#include "connectors/config/http_inbound_config.hpp"

#include <limits>
#include <vector>

#include "connectors/config/raw_decode.hpp"

namespace kelo::connectors {

config::Decoded<ExtractConfig> ExtractConfig::deserialize(const yaml::Value& value) {
  using R = ExtractConfig;
  static const std::vector<raw::Field<R>> fields = {
      raw::required("stream_id", &R::stream_id, raw::text),
      raw::required("content", &R::content, raw::text),
      raw::field("user", &R::user, raw::optional_text),
      raw::field("correlation_id", &R::correlation_id, raw::optional_text),
  };
  return raw::record(value, "struct ExtractConfig", fields);
}

config::Decoded<AuthConfig> AuthConfig::deserialize(const yaml::Value& value) {
  static const std::vector<std::string_view> kTags = {"none", "bearer", "hmac"};
  static const std::vector<raw::Field<Bearer>> bearer_fields = {
      raw::required("token", &Bearer::token, raw::secret_text),
  };
  static const std::vector<raw::Field<Hmac>> hmac_fields = {
      raw::required("header", &Hmac::header, raw::text),
      raw::required("secret", &Hmac::secret, raw::secret_text),
      raw::field("prefix", &Hmac::prefix, raw::optional_text),
  };
  const yaml::Value& v = value.untagged();
  if (!v.is_mapping()) return std::unexpected(raw::invalid_type(v, "internally tagged enum AuthConfig"));
  // One pass: the tag is judged where it stands; the other entries wait for the variant.
  std::optional<std::string> tag;
  // Every non-`type` entry, kept in order with its key as written, so the chosen variant's table
  // reads them as if `type` were absent.
  std::vector<yaml::Value::Entry> held;
  for (const auto& [k, val] : v.entries()) {
    const yaml::Value& key = k.untagged();
    // A key matches only when it is text after looking through tags. A non-text key is held and
    // later refused as a field identifier by a variant's table, but never for `none`.
    if (key.is_string() && key.text() == "type") {
      // A second `type` fails as a duplicate before its value is looked at.
      if (tag) return std::unexpected(config::duplicate_field("type"));
      const yaml::Value& t = val.untagged();
      if (!t.is_string()) return std::unexpected(raw::invalid_type(t, "variant identifier"));
      bool known = false;
      for (auto name : kTags) known = known || name == t.text();
      if (!known) return std::unexpected(config::unknown_variant(t.text(), kTags));
      tag = t.text();
      continue;
    }
    held.emplace_back(k, val);
  }
  // Checked only after the whole mapping is scanned, so no variant field is read without a tag.
  if (!tag) return std::unexpected(config::missing_field("type"));
  if (*tag == "bearer") {
    auto b = raw::record_from(held, bearer_fields);
    if (!b) return std::unexpected(std::move(b.error()));
    return AuthConfig{std::move(*b)};
  }
  if (*tag == "hmac") {
    auto h = raw::record_from(held, hmac_fields);
    if (!h) return std::unexpected(std::move(h.error()));
    return AuthConfig{std::move(*h)};
  }
  // Only `none` reaches here. Its held entries are dropped unread, so even ill-typed keys beside
  // `type: none` pass.
  return AuthConfig{None{}};
}

config::Decoded<HttpInboundConfig> HttpInboundConfig::deserialize(const yaml::Value& entry) {
  using R = HttpInboundConfig;
  static const std::vector<raw::Field<R>> fields = {
      raw::field("name", &R::name, raw::optional_text),
      raw::field("host", &R::host, raw::text),
      raw::required("port", &R::port,
                    [](const yaml::Value& v) -> config::Decoded<std::uint16_t> {
                      // The integer is read as u64 bounded by 65535, which makes the narrowing
                      // cast lossless: 8080 passes, while 70000 fails as an invalid value.
                      auto n = raw::unsigned_integer(v, std::numeric_limits<std::uint16_t>::max(), "u16");
                      if (!n) return std::unexpected(std::move(n.error()));
                      return static_cast<std::uint16_t>(*n);
                    }),
      raw::field("path", &R::path, raw::text),
      raw::field("auth", &R::auth, AuthConfig::deserialize),
      raw::required("extract", &R::extract, ExtractConfig::deserialize),
      raw::field("pipeline", &R::pipeline, raw::optional_text),
      raw::field("pipeline_input", &R::pipeline_input, raw::text),
  };
  return raw::record(entry, "struct HttpInboundConfig", fields);
}

}  // namespace kelo::connectors
