// The configuration record of a `file_read` connector entry and its cutting mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/decode_error.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::connectors {

// How the file's content is cut into texts: every non-empty line, or the whole content.
enum class FileReadMode { Lines, Whole };

// "lines" / "whole".
std::string_view file_read_mode_name(FileReadMode m) noexcept;

// Reads a mode: the text "lines" or "whole", or a local tag `!lines` / `!whole` on an empty value.
// Errors: "unknown variant `{}`, expected `lines` or `whole`"; "invalid type: {}, expected unit
// variant" for a tag on a value; "invalid type: {}, expected a YAML tag starting with '!'" for any
// other kind.
config::Decoded<FileReadMode> decode_file_read_mode(const yaml::Value& value);

struct FileReadConfig {
  std::optional<std::string> name;
  std::filesystem::path path;            // required; relative to the project root at start
  FileReadMode mode = FileReadMode::Lines;
  std::optional<std::string> stream_id;  // unset: the connector's name
  std::optional<std::string> pipeline;   // unset: no pipeline request
  std::string pipeline_input = "message";

  // Decodes one raw `connectors:` entry. Errors: "missing field `path`", "duplicate field `{}`",
  // "invalid type: {}, expected {}" with "struct FileReadConfig", "field identifier", "a string" or
  // "path string", and the errors of `decode_file_read_mode`.
  friend bool operator==(const FileReadConfig&, const FileReadConfig&) = default;

  static config::Decoded<FileReadConfig> deserialize(const yaml::Value& entry);
};

}  // namespace kelo::connectors
