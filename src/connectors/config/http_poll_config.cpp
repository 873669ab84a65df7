/*
 * Decodes the records of an `http_poll` entry from raw YAML through descriptor tables given to
 * `raw::record`. The entry's table calls the nested decoders for `extract`, `cursor` and `filter`.
 * Filter rules are untagged: each rule is tried first as the `one_of` shape and then as the
 * `equals` shape, and when neither fits only a fixed error remains. The tables are function-local
 * statics built on first use.
 */
#include "connectors/config/http_poll_config.hpp"

#include <limits>

#include "connectors/config/raw_decode.hpp"

namespace kelo::connectors {

config::Decoded<PollExtract> PollExtract::deserialize(const yaml::Value& value) {
  using R = PollExtract;
  static const std::vector<raw::Field<R>> fields = {
      raw::required("items", &R::items, raw::text),
      raw::required("stream_id", &R::stream_id, raw::text),
      raw::required("content", &R::content, raw::text),
      raw::field("user", &R::user, raw::optional_text),
  };
  return raw::record(value, "struct PollExtract", fields);
}

config::Decoded<CursorConfig> CursorConfig::deserialize(const yaml::Value& value) {
  using R = CursorConfig;
  static const std::vector<raw::Field<R>> fields = {
      raw::required("param", &R::param, raw::text),
      raw::required("from_item", &R::from_item, raw::text),
      raw::field("plus_one", &R::plus_one, raw::boolean),
      raw::field("persist", &R::persist, raw::boolean),
  };
  return raw::record(value, "struct CursorConfig", fields);
}

config::Decoded<FilterRule> FilterRule::deserialize_rule(const yaml::Value& value) {
  // Tried in order, each on the value as it stands; why an attempt failed is not reported.
  static const std::vector<raw::Field<OneOf>> one_of_fields = {
      raw::required("one_of", &OneOf::one_of,
                    [](const yaml::Value& list) -> config::Decoded<std::vector<json::Value>> {
                      const yaml::Value& v = list.untagged();
                      // A `one_of` that is not a list fails only this attempt; the rule then falls
                      // through to the `equals` attempt.
                      if (!v.is_sequence()) return std::unexpected(raw::invalid_type(v, "a sequence"));
                      std::vector<json::Value> out;
                      out.reserve(v.items().size());
                      for (const auto& item : v.items()) {
                        // A single non-finite float, such as `.nan`, fails the whole list.
                        auto j = raw::to_json(item);
                        if (!j) return std::unexpected(std::move(j.error()));
                        out.push_back(std::move(*j));
                      }
                      return out;
                    }),
  };
  static const std::vector<raw::Field<Equals>> equals_fields = {
      raw::required("equals", &Equals::equals, raw::to_json),
  };
  const yaml::Value& v = value.untagged();
  if (v.is_mapping()) {
    // Both attempts read the same entries. A mapping holding both keys yields `OneOf`, since it is
    // tried first, while a bad `one_of` beside a valid `equals` still yields `Equals`.
    if (auto r = raw::record_from(v.entries(), one_of_fields)) return FilterRule{std::move(*r)};
    if (auto r = raw::record_from(v.entries(), equals_fields)) return FilterRule{std::move(*r)};
  }
  // Reached by any non-mapping rule, null included, and by a mapping that fits neither shape, such
  // as one with a non-text key.
  return std::unexpected(config::DecodeError::custom("data did not match any variant of untagged enum FilterRule"));
}

config::Decoded<std::map<std::string, FilterRule>> FilterRule::deserialize(const yaml::Value& filter) {
  const yaml::Value& v = filter.untagged();
  std::map<std::string, FilterRule> out;
  // Null leaves the rule set empty, the same result as an absent `filter`.
  if (v.is_null()) return out;
  if (!v.is_mapping()) return std::unexpected(raw::invalid_type(v, "a map"));
  for (const auto& [k, rule] : v.entries()) {
    auto key = raw::text(k);
    if (!key) return std::unexpected(std::move(key.error()));
    auto r = deserialize_rule(rule);
    if (!r) return std::unexpected(std::move(r.error()));
    // A key given twice keeps its last rule.
    out.insert_or_assign(std::move(*key), std::move(*r));
  }
  return out;
}

config::Decoded<HttpPollConfig> HttpPollConfig::deserialize(const yaml::Value& entry) {
  using R = HttpPollConfig;
  static const std::vector<raw::Field<R>> fields = {
      raw::field("name", &R::name, raw::optional_text),
      raw::required("url", &R::url, raw::text),
      raw::field("method", &R::method, raw::text),
      raw::field("headers", &R::headers, [](const yaml::Value& v) { return raw::text_map(v, true); }),
      raw::field("interval_secs", &R::interval_secs,
                 [](const yaml::Value& v) {
                   // The bound is the full u64 range, so only non-integers, negatives and
                   // overflowing literals fail; zero is accepted.
                   return raw::unsigned_integer(v, std::numeric_limits<std::uint64_t>::max(), "u64");
                 }),
      raw::required("extract", &R::extract, PollExtract::deserialize),
      raw::field("cursor", &R::cursor,
                 [](const yaml::Value& v) -> config::Decoded<std::optional<CursorConfig>> {
                   // Here null means no cursor. `CursorConfig::deserialize` would instead read
                   // null as an empty mapping and then fail on the missing `param`.
                   if (v.untagged().is_null()) return std::optional<CursorConfig>();
                   auto c = CursorConfig::deserialize(v);
                   if (!c) return std::unexpected(std::move(c.error()));
                   return std::optional<CursorConfig>(std::move(*c));
                 }),
      raw::field("filter", &R::filter, FilterRule::deserialize),
      raw::field("pipeline", &R::pipeline, raw::optional_text),
      raw::field("pipeline_input", &R::pipeline_input, raw::text),
  };
  return raw::record(entry, "struct HttpPollConfig", fields);
}

}  // namespace kelo::connectors
