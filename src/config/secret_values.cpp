#include "config/secret_values.hpp"

#include <cstring>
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

}  // namespace

bool is_secret_name(std::string_view name) {
  static constexpr std::string_view kParts[] = {"KEY",        "TOKEN",       "SECRET", "PASSWORD", "PASSWD", "PASS",
                                                "CREDENTIAL", "CREDENTIALS", "AUTH",   "PRIVATE",  "COOKIE"};
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && !ascii_alnum(name[i])) ++i;
    std::size_t end = i;
    while (end < name.size() && ascii_alnum(name[end])) ++end;
    std::string part;
    for (char c : name.substr(i, end - i)) part += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    for (std::string_view p : kParts)
      if (part == p) return true;
    i = end;
  }
  return false;
}

std::vector<std::string> env_file_secrets(const std::filesystem::path& file) {
  std::vector<std::string> out;
  auto text = fs::read_regular_file(file);
  if (!text) return out;
  const auto env = environment_map();
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
  dotenv::ParseResult parsed = dotenv::parse(*text, lookup);
  for (dotenv::Entry& e : parsed.entries) {
    if (!is_secret_name(e.key)) continue;
    if (auto it = env.find(e.key); it != env.end() && e.value != it->second) out.push_back(it->second);
    out.push_back(std::move(e.value));
  }
  return out;
}

std::vector<std::string> environment_secrets() {
  std::vector<std::string> out;
  for (auto& [name, value] : environment_map())
    if (is_secret_name(name)) out.push_back(std::move(value));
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
