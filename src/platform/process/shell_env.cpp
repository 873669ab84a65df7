#include "platform/process/shell_env.hpp"

#include <cstring>
#include <string>
#include <unordered_set>

extern char** environ;

namespace kelo::process {

bool is_shell_startup_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"BASH_ENV", "ENV",  "PROMPT_COMMAND", "SHELLOPTS", "BASHOPTS",
                                                "PS0",      "PS1",  "PS2",            "PS4",       "IFS",
                                                "ZDOTDIR"};
  if (name.starts_with("BASH_FUNC_")) return true;
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

Env shell_environment() {
  Env out;
  std::unordered_set<std::string_view> seen;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr || eq == *e) continue;
    std::string_view name(*e, static_cast<std::size_t>(eq - *e));
    if (!seen.insert(name).second || is_shell_startup_variable(name)) continue;
    out.emplace_back(std::string(name), std::string(eq + 1));
  }
  return out;
}

}  // namespace kelo::process
