/*
 * Decodes a `file_read` connector entry with a static field table passed to raw::record, where the
 * `mode` key goes through decode_file_read_mode. That decoder accepts a plain text or a local tag,
 * and both routes end in mode_named, which maps the name onto FileReadMode.
 */
#include "connectors/config/file_read_config.hpp"

#include "connectors/config/raw_decode.hpp"

namespace kelo::connectors {

namespace {

// The names offered by the unknown-variant error.
const std::vector<std::string_view> kModeNames = {"lines", "whole"};

config::Decoded<FileReadMode> mode_named(std::string_view name) {
  if (name == "lines") return FileReadMode::Lines;
  if (name == "whole") return FileReadMode::Whole;
  return std::unexpected(config::unknown_variant(name, kModeNames));
}

}  // namespace

// Any mode other than Whole yields `lines`.
std::string_view file_read_mode_name(FileReadMode m) noexcept { return m == FileReadMode::Whole ? "whole" : "lines"; }

config::Decoded<FileReadMode> decode_file_read_mode(const yaml::Value& value) {
  // A local tag names the value (`!whole`), as the decoder reads enumerations; the tagged value
  // must then be empty.
  if (value.is_tagged() && yaml::is_local_tag(value.tag())) {
    const yaml::Value& inner = value.inner().untagged();
    if (!inner.is_null()) return std::unexpected(raw::invalid_type(inner, "unit variant"));
    // substr(1) drops the leading `!`, so `!whole` looks up `whole`.
    return mode_named(std::string_view(value.tag()).substr(1));
  }
  const yaml::Value& v = value.untagged();
  if (!v.is_string()) return std::unexpected(raw::invalid_type(v, "a YAML tag starting with '!'"));
  return mode_named(v.text());
}

config::Decoded<FileReadConfig> FileReadConfig::deserialize(const yaml::Value& entry) {
  using R = FileReadConfig;
  static const std::vector<raw::Field<R>> fields = {
      raw::field("name", &R::name, raw::optional_text),
      raw::required("path", &R::path, raw::path),
      raw::field("mode", &R::mode, decode_file_read_mode),
      raw::field("stream_id", &R::stream_id, raw::optional_text),
      raw::field("pipeline", &R::pipeline, raw::optional_text),
      raw::field("pipeline_input", &R::pipeline_input, raw::text),
  };
  return raw::record(entry, "struct FileReadConfig", fields);
}

}  // namespace kelo::connectors
