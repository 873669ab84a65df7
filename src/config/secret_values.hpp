// The secret values a project holds, which the loader registers with the process's masker
// (platform/text/secret_mask.hpp) so that no log, event, output or error text shows them.
//
// - An environment file: for each entry it holds that can be read as `KEY=VALUE` (also past one the
//   loader stops at, which another reader of the file may take) whose key marks a secret
//   (`is_secret_name`), the value as the file gives it, and the value the environment holds for its
//   key (the environment wins over the file when kelo loads it). Other entries are ordinary
//   settings, shown as they are.
// - The process environment: the value of each variable whose name marks a secret.
// - The password of every URL in those values, whatever the name (`postgres://app:pw@db/app`).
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

// Whether an environment variable's name marks its value as secret. The name is split into words
// at every character that is no ASCII letter or digit and where a lower case letter meets an upper
// case one (case then ignored; trailing words of digits left out). It names a secret when its last
// word is KEY, TOKEN, SECRET, PASSWORD, PASSWD, PASS, PWD, PAT, COOKIE, AUTH, CREDENTIAL or
// CREDENTIALS, or ends with PASSWORD, PASSWD, SECRET, TOKEN or APIKEY; or when an earlier word is
// SECRET, PASSWORD, PASSWD, TOKEN, CREDENTIAL(S) or PRIVATE and the last names no setting about it.
// `OPENAI_API_KEY`, `PGPASSWORD`, `apiKey`, `GH_PAT` and `SECRET_KEY_BASE` do; `MONKEY`,
// `TOKEN_LIMIT`, `SECRET_NAME`, `AUTH_PROVIDER`, `SSH_AUTH_SOCK` and the shell's `PWD` do not.
bool is_secret_name(std::string_view name);

// The password of each `scheme://user:password@host` URL in the text, as written and, when it
// differs, percent-decoded.
std::vector<std::string> url_passwords(std::string_view text);

// Nothing when the file is missing or not a regular file. The environment is read once, so the
// cost is linear in the sizes of the file and of the environment.
std::vector<std::string> env_file_secrets(const std::filesystem::path& file);

// The values of the environment's variables whose names mark a secret, and the URL passwords of all.
std::vector<std::string> environment_secrets();

// Whether a mapping key names a secret field.
bool is_secret_field(std::string_view key);

// Nothing when the text is no YAML (the decoder reports that).
std::vector<std::string> secret_field_values(std::string_view yaml_text);

// The values above, registered with the process's masker.
void register_env_file_secrets(const std::filesystem::path& file);
void register_environment_secrets();
void register_secret_fields(std::string_view yaml_text);

}  // namespace kelo::config
