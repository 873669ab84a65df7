// The configuration record of a `file_append` output entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/decode_error.hpp"
#include "platform/yaml/value.hpp"

namespace kelo::connectors {

struct FileAppendConfig {
  std::optional<std::string> name;
  std::filesystem::path path;   // required; relative to the project directory at start
  std::vector<std::string> on;  // kind names or tags as written; empty: every kind
  std::string template_;        // key `template` (required)
  bool newline = true;          // add a line feed after a rendering that lacks one

  // Decodes one raw `outputs:` entry. Errors: "missing field `path`", then "missing field
  // `template`", "duplicate field `{}`", "invalid type: {}, expected {}" with "struct
  // FileAppendConfig", "field identifier", "a string", "path string", "a sequence" or "a boolean".
  friend bool operator==(const FileAppendConfig&, const FileAppendConfig&) = default;

  static config::Decoded<FileAppendConfig> deserialize(const yaml::Value& entry);
};

}  // namespace kelo::connectors
