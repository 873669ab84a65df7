/*
 * Decodes a `file_append` output entry through a static table of keys, members and value decoders
 * passed to raw::record.
 */
#include "connectors/config/file_append_config.hpp"

#include "connectors/config/raw_decode.hpp"

namespace kelo::connectors {

config::Decoded<FileAppendConfig> FileAppendConfig::deserialize(const yaml::Value& entry) {
  using R = FileAppendConfig;
  static const std::vector<raw::Field<R>> fields = {
      raw::field("name", &R::name, raw::optional_text),
      raw::required("path", &R::path, raw::path),
      raw::field("on", &R::on, raw::text_list),
      raw::required("template", &R::template_, raw::text),
      raw::field("newline", &R::newline, raw::boolean),
  };
  return raw::record(entry, "struct FileAppendConfig", fields);
}

}  // namespace kelo::connectors
