/*
 * Decodes a `cron` connector entry by handing a table of keys, members and value decoders to
 * raw::record, and separately checks how the decoded keys combine.
 */
#include "connectors/config/cron_config.hpp"

#include "connectors/config/raw_decode.hpp"

namespace kelo::connectors {

config::Decoded<CronConfig> CronConfig::deserialize(const yaml::Value& entry) {
  using R = CronConfig;
  // Built once on the first call and reused afterwards.
  static const std::vector<raw::Field<R>> fields = {
      raw::field("name", &R::name, raw::optional_text),
      raw::required("cron", &R::cron, raw::text),
      raw::field("stream_id", &R::stream_id, raw::optional_text),
      raw::field("inputs", &R::inputs, [](const yaml::Value& v) { return raw::text_map(v); }),
      raw::field("content", &R::content, raw::optional_text),
      raw::field("pipeline_input", &R::pipeline_input, raw::optional_text),
      raw::field("pipeline", &R::pipeline, raw::optional_text),
  };
  return raw::record(entry, "struct CronConfig", fields);
}

std::expected<void, std::string> CronConfig::check_combination() const {
  // An empty `inputs:` map beside `content` passes; only one with entries conflicts.
  if (!inputs.empty() && content)
    return std::unexpected(std::string("cron: set either 'inputs:' or legacy 'content:', not both"));
  // `pipeline: p` alone is refused; without `pipeline` both sources may be absent.
  if (pipeline && inputs.empty() && !content)
    return std::unexpected(std::string("cron: when 'pipeline:' is set, provide 'inputs:' (preferred) or 'content:'"));
  return {};
}

}  // namespace kelo::connectors
