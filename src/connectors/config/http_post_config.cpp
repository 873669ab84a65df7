/*
 * Decodes an `http_post` output entry and its `retry` mapping from raw YAML through descriptor
 * tables given to `raw::record`. The entry's table hands `retry` to `RetryConfig::deserialize`, so
 * any bad retry value fails the whole entry.
 */
#include "connectors/config/http_post_config.hpp"

#include <limits>

#include "connectors/config/raw_decode.hpp"

namespace kelo::connectors {

config::Decoded<RetryConfig> RetryConfig::deserialize(const yaml::Value& value) {
  using R = RetryConfig;
  static const std::vector<raw::Field<R>> fields = {
      raw::field("attempts", &R::attempts,
                 [](const yaml::Value& v) -> config::Decoded<std::uint32_t> {
                   auto n = raw::unsigned_integer(v, std::numeric_limits<std::uint32_t>::max(), "u32");
                   if (!n) return std::unexpected(std::move(n.error()));
                   // The value is bounded by the u32 maximum before narrowing, so the cast keeps
                   // it whole; for example, 4294967296 fails as an invalid value.
                   return static_cast<std::uint32_t>(*n);
                 }),
      raw::field("backoff_secs", &R::backoff_secs,
                 [](const yaml::Value& value) -> config::Decoded<std::vector<std::uint64_t>> {
                   const yaml::Value& v = value.untagged();
                   std::vector<std::uint64_t> out;
                   // A null list yields an empty vector, which replaces the default 1, 5, 30
                   // rather than keeping it.
                   if (v.is_null()) return out;
                   if (!v.is_sequence()) return std::unexpected(raw::invalid_type(v, "a sequence"));
                   for (const auto& item : v.items()) {
                     auto n = raw::unsigned_integer(item, std::numeric_limits<std::uint64_t>::max(), "u64");
                     if (!n) return std::unexpected(std::move(n.error()));
                     // Each pause is range-checked on its own; the first failing element ends the
                     // decode.
                     out.push_back(*n);
                   }
                   return out;
                 }),
  };
  return raw::record(value, "struct RetryConfig", fields);
}

config::Decoded<HttpPostConfig> HttpPostConfig::deserialize(const yaml::Value& entry) {
  using R = HttpPostConfig;
  static const std::vector<raw::Field<R>> fields = {
      raw::field("name", &R::name, raw::optional_text),
      raw::required("url", &R::url, raw::text),
      raw::field("method", &R::method, raw::text),
      raw::field("on", &R::on, raw::text_list),
      raw::field("headers", &R::headers, [](const yaml::Value& v) { return raw::text_map(v, true); }),
      raw::field("body_template", &R::body_template, raw::optional_text),
      raw::field("retry", &R::retry, RetryConfig::deserialize),
  };
  return raw::record(entry, "struct HttpPostConfig", fields);
}

}  // namespace kelo::connectors
