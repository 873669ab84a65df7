// The secret values a project holds, which the loader registers with the process's masker
// (platform/text/secret_mask.hpp) so that no log, event, output or error text shows them.
//
// - An environment file: the value of each entry as the file gives it, and the value the
//   environment holds for its key (the environment wins over the file when kelo loads it).
// - A configuration text (after interpolation): the text values of secret fields, that is of keys
//   whose last word is `token`, `password`, `passwd` or `secret`, or `key` after another word
//   (`api_key`, `secret_key`, `bot_token`, `secret_token`, `password`). A value that still holds a
//   `${…}` placeholder is a template resolved at run time, not a secret.
// Values shorter than the masker's minimum are dropped by the masker itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::config {

// Nothing when the file is missing or not a regular file.
std::vector<std::string> env_file_secrets(const std::filesystem::path& file);

// Whether a mapping key names a secret field.
bool is_secret_field(std::string_view key);

// Nothing when the text is no YAML (the decoder reports that).
std::vector<std::string> secret_field_values(std::string_view yaml_text);

// The values above, registered with the process's masker.
void register_env_file_secrets(const std::filesystem::path& file);
void register_secret_fields(std::string_view yaml_text);

}  // namespace kelo::config
