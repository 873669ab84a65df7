/*
 * Decodes raw YAML entries into StdinConfig and StdoutConfig. Each function lists every key with
 * its member and value decoder and hands that list to raw::record, passing the record's name for
 * use in its errors.
 */
#include "connectors/config/stdio_config.hpp"

#include "connectors/config/raw_decode.hpp"

namespace kelo::connectors {

config::Decoded<StdinConfig> StdinConfig::deserialize(const yaml::Value& entry) {
  using R = StdinConfig;
  static const std::vector<raw::Field<R>> fields = {
      raw::field("name", &R::name, raw::optional_text),
      raw::field("stream_id", &R::stream_id, raw::optional_text),
      raw::field("pipeline", &R::pipeline, raw::optional_text),
      raw::field("pipeline_input", &R::pipeline_input, raw::text),
  };
  return raw::record(entry, "struct StdinConfig", fields);
}

config::Decoded<StdoutConfig> StdoutConfig::deserialize(const yaml::Value& entry) {
  using R = StdoutConfig;
  static const std::vector<raw::Field<R>> fields = {
      raw::field("name", &R::name, raw::optional_text),
      raw::field("on", &R::on, raw::text_list),
      raw::required("template", &R::template_, raw::text),
      raw::field("newline", &R::newline, raw::boolean),
  };
  return raw::record(entry, "struct StdoutConfig", fields);
}

}  // namespace kelo::connectors
