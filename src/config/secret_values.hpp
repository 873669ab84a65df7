// The secret values a project holds, which the loader registers with the process's masker
// (platform/text/secret_mask.hpp) so that no log, event, output or error text shows them.
//
// - An environment file: for each entry it holds that can be read as `KEY=VALUE` (also past one the
//   loader stops at, which another reader of the file may take) that holds a secret
//   (`is_secret_entry`), the value as the file gives it, and the value the environment holds for its
//   key (the environment wins over the file when kelo loads it). Other entries are ordinary
//   settings, shown as they are.
// - The process environment: the value of each variable that holds a secret (`is_secret_entry`).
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
// case one (case then ignored; trailing words of digits left out). It names a secret when any word
// is KEY, APIKEY, TOKEN, SECRET, PASSWORD, PASSWD, PASS, PWD, PAT, COOKIE, AUTH, CREDENTIAL(S) or
// PRIVATE, or ends with PASSWORD, PASSWD, SECRET, TOKEN or APIKEY, unless the last word names a
// setting about the secret (LIMIT, NAME, FILE, PATH, DIR, URL, PROVIDER, MODE, TYPE, SOCK, ENABLED,
// COUNT, SIZE, TIMEOUT, and ID but after a word that is or ends with SECRET). `OPENAI_API_KEY_PROD`,
// `PGPASSWORD`, `apiKey`, `GH_PAT`, `AUTH_HEADER` and `VAULT_SECRET_ID` do; `MONKEY`, `TOKEN_LIMIT`,
// `AUTH_PROVIDER`, `SSH_AUTH_SOCK`, `AWS_ACCESS_KEY_ID` and the shell's `PWD` do not.
bool is_secret_name(std::string_view name);

// Whether a value switches a setting (`true`, `false`, `yes`, `no`, `on`, `off`, `enabled`,
// `disabled`, `none`, in any case): data whatever its name.
bool is_switch_value(std::string_view value);

// Whether the entry `name=value` holds a secret: a name that marks one and a value that is no switch.
bool is_secret_entry(std::string_view name, std::string_view value);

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
