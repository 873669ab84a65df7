#include "config/secret_values.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <optional>
#include <unordered_map>

#include "platform/dotenv/dotenv.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/text/secret_mask.hpp"
#include "platform/yaml/event.hpp"

extern char** environ;

namespace kelo::config {

namespace {

// The environment as getenv answers it (the first entry of a name wins), read once: a getenv per
// name scans the whole environment, which made a long `.env` quadratic once it was loaded.
std::unordered_map<std::string, std::string> environment_map() {
  std::unordered_map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env.try_emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), eq + 1);
  }
  return env;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (ascii_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The words of a name: split at every character that is no ASCII letter or digit and where a lower
// case letter meets an upper case one (`apiKey`: API, KEY), in upper case; trailing parts of digits
// (`API_KEY_2`) are left out.
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && !ascii_alnum(name[i])) ++i;
    if (i == name.size()) break;
    std::size_t end = i + 1;
    while (end < name.size() && ascii_alnum(name[end]) && !(ascii_lower(name[end - 1]) && ascii_upper(name[end])))
      ++end;
    parts.push_back(upper(name.substr(i, end - i)));
    i = end;
  }
  while (!parts.empty() && std::all_of(parts.back().begin(), parts.back().end(), [](char c) { return c >= '0' && c <= '9'; }))
    parts.pop_back();
  return parts;
}

bool listed(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The words of names, and what each says of a value. A word that marks a secret does so wherever
// it stands (`OPENAI_API_KEY_PROD`, `AUTH_HEADER`), and some also at the end of a longer word
// (`PGPASSWORD`, `OPENAI_APIKEY`); a last word that names a setting about the secret, not the
// secret itself, makes the value data (`TOKEN_LIMIT`, `AUTH_PROVIDER`, `PRIVATE_KEY_PATH`),
// unless the word before it is or ends with `not_after` (a `SECRET_ID` is a credential, a
// `KEY_ID` names one).
enum NameWord : unsigned { kSecretWord = 1, kSecretEnding = 2, kSettingWord = 4 };
constexpr unsigned kWordOrEnding = kSecretWord | kSecretEnding;
struct NameWordRow {
  std::string_view word;
  unsigned role;
  std::string_view not_after = {};
};
constexpr NameWordRow kNameWords[] = {
    {"KEY", kSecretWord},         {"APIKEY", kWordOrEnding},   {"TOKEN", kWordOrEnding},
    {"SECRET", kWordOrEnding},    {"PASSWORD", kWordOrEnding}, {"PASSWD", kWordOrEnding},
    {"PASS", kSecretWord},        {"PWD", kSecretWord},        {"PAT", kSecretWord},
    {"COOKIE", kSecretWord},      {"AUTH", kSecretWord},       {"CREDENTIAL", kSecretWord},
    {"CREDENTIALS", kSecretWord}, {"PRIVATE", kSecretWord},
    {"LIMIT", kSettingWord},      {"NAME", kSettingWord},      {"FILE", kSettingWord},
    {"PATH", kSettingWord},       {"DIR", kSettingWord},       {"URL", kSettingWord},
    {"PROVIDER", kSettingWord},   {"MODE", kSettingWord},      {"TYPE", kSettingWord},
    {"SOCK", kSettingWord},       {"ENABLED", kSettingWord},   {"COUNT", kSettingWord},
    {"SIZE", kSettingWord},       {"TIMEOUT", kSettingWord},   {"ID", kSettingWord, "SECRET"},
};

bool has_role(std::string_view part, unsigned role) {
  for (const NameWordRow& row : kNameWords) {
    if ((row.role & role) == 0) continue;
    if (part == row.word || ((row.role & role & kSecretEnding) != 0 && part.ends_with(row.word)))
      return true;
  }
  return false;
}

// Whole names the shell gives other meanings: its working directories.
constexpr std::string_view kShellNames[] = {"PWD", "OLDPWD"};

// Values that switch a setting: data whatever the name says (`REQUIRE_AUTH=enabled`), or every
// "enabled" of every output would be masked.
constexpr std::string_view kSwitchValues[] = {"TRUE", "FALSE", "YES",     "NO",      "ON",
                                              "OFF",  "ENABLED", "DISABLED", "NONE"};

// Whether the last word names a setting about the secret, read after the word before it.
bool names_setting(const std::vector<std::string>& parts) {
  for (const NameWordRow& row : kNameWords) {
    if ((row.role & kSettingWord) == 0 || parts.back() != row.word) continue;
    return row.not_after.empty() || parts.size() < 2 || !parts[parts.size() - 2].ends_with(row.not_after);
  }
  return false;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  if (listed(kShellNames, name)) return false;
  const std::vector<std::string> parts = name_parts(name);
  if (parts.empty() || names_setting(parts)) return false;
  return std::any_of(parts.begin(), parts.end(),
                     [](const std::string& p) { return has_role(p, kSecretWord | kSecretEnding); });
}

bool is_switch_value(std::string_view value) {
  // No switch is longer than "disabled": a long value (a key of megabytes) is not copied to tell.
  return value.size() <= 8 && listed(kSwitchValues, upper(value));
}

bool is_secret_entry(std::string_view name, std::string_view value) {
  return is_secret_name(name) && !is_switch_value(value);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_digit(s[i + 1])) >= 0 && (lo = hex_digit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool scheme_char(char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::string> url_passwords(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    if (sep == 0 || !scheme_char(text[sep - 1])) continue;
    const std::size_t begin = sep + 3;
    std::size_t end = begin;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && !is_space(text[end]))
      ++end;
    const std::string_view authority = text.substr(begin, end - begin);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) continue;
    const std::string_view password = authority.substr(colon + 1, at - colon - 1);
    out.emplace_back(password);
    // A program that connects with the URL decodes it and may show the password so.
    if (std::string decoded = percent_decoded(password); decoded != password) out.push_back(std::move(decoded));
  }
  return out;
}

std::vector<std::string> env_file_secrets(const std::filesystem::path& file) {
  std::vector<std::string> out;
  auto text = fs::read_regular_file(file);
  if (!text) return out;
  const auto env = environment_map();
  // References resolve as the loader resolves them (the environment first, then the file's own
  // earlier entries), also past a line the loader stopped at.
  std::unordered_map<std::string, std::string> from_file;
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    if (auto it = from_file.find(name); it != from_file.end()) return it->second;
    return std::nullopt;
  };
  auto add_urls = [&](std::string_view value) {
    for (std::string& p : url_passwords(value)) out.push_back(std::move(p));
  };
  dotenv::parse_readable(*text, lookup, [&](const dotenv::Entry& e) {
    from_file.try_emplace(e.key, e.value);
    const auto held = env.find(e.key);
    const bool differs = held != env.end() && e.value != held->second;
    if (differs) add_urls(held->second);
    add_urls(e.value);
    if (differs && is_secret_entry(e.key, held->second)) out.push_back(held->second);
    if (is_secret_entry(e.key, e.value)) out.push_back(e.value);
  });
  return out;
}

std::vector<std::string> environment_secrets() {
  std::vector<std::string> out;
  for (auto& [name, value] : environment_map()) {
    for (std::string& p : url_passwords(value)) out.push_back(std::move(p));
    if (is_secret_entry(name, value)) out.push_back(std::move(value));
  }
  return out;
}

bool is_secret_field(std::string_view key) {
  std::string lower;
  for (char c : key) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t cut = lower.find_last_of("_-");
  const std::string_view last = cut == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(cut + 1);
  if (last == "token" || last == "password" || last == "passwd" || last == "secret") return true;
  return last == "key" && cut != std::string::npos && cut > 0;
}

std::vector<std::string> secret_field_values(std::string_view yaml_text) {
  std::vector<std::string> out;
  // Each open collection: whether it is a mapping, whether its next node is a key, and whether
  // the key just read names a secret field.
  struct Open {
    bool mapping;
    bool key_next;
    bool secret_key;
  };
  yaml::Parser parser(yaml_text, 128);
  for (auto doc = parser.next_document(); doc; doc = parser.next_document()) {
    std::vector<Open> open;
    for (const yaml::Event& e : doc->events) {
      // The node is a key, or a value of a secret field, in the mapping around it.
      bool is_key = false, secret_value = false;
      if (!open.empty() && open.back().mapping) {
        Open& m = open.back();
        is_key = m.key_next;
        secret_value = !m.key_next && m.secret_key;
        if (e.type != yaml::EventType::MappingEnd && e.type != yaml::EventType::SequenceEnd) m.key_next = !m.key_next;
      }
      switch (e.type) {
        case yaml::EventType::Scalar:
          if (is_key) open.back().secret_key = is_secret_field(e.value);
          if (secret_value && e.value.find("${") == std::string::npos) out.push_back(e.value);
          break;
        case yaml::EventType::Alias:
          if (is_key) open.back().secret_key = false;
          break;
        case yaml::EventType::MappingStart:
        case yaml::EventType::SequenceStart:
          if (is_key) open.back().secret_key = false;
          open.push_back(Open{e.type == yaml::EventType::MappingStart, true, false});
          break;
        case yaml::EventType::MappingEnd:
        case yaml::EventType::SequenceEnd:
          if (!open.empty()) open.pop_back();
          break;
      }
    }
    if (doc->error) break;
  }
  return out;
}

void register_env_file_secrets(const std::filesystem::path& file) { text::register_secrets(env_file_secrets(file)); }

void register_environment_secrets() { text::register_secrets(environment_secrets()); }

void register_secret_fields(std::string_view yaml_text) { text::register_secrets(secret_field_values(yaml_text)); }

}  // namespace kelo::config
