/*
 * Decides which of this process's environment variables a command shell may inherit, using three
 * fixed name lists and a list from the caller. shell_environment walks environ once, in its order.
 * It always drops start-up and session-server names, and drops withheld names unless they are
 * basic ones.
 */
#include "platform/process/shell_env.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

extern char** environ;

namespace kelo::process {

bool is_shell_startup_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"BASH_ENV", "ENV",  "PROMPT_COMMAND", "SHELLOPTS", "BASHOPTS",
                                                "PS0",      "PS1",  "PS2",            "PS4",       "IFS",
                                                "ZDOTDIR"};
  // The prefix catches every exported bash function, whatever its name, e.g. BASH_FUNC_echo%%.
  if (name.starts_with("BASH_FUNC_")) return true;
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

bool is_session_server_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      // terminal multiplexers
      "TMUX", "TMUX_PANE", "STY",
      // agents that sign or decrypt as the user
      "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO",
      // message buses
      "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
      // display and sound servers, and the directory of the session's sockets
      "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XAUTHORITY", "XDG_RUNTIME_DIR", "PULSE_SERVER",
      "PIPEWIRE_REMOTE", "SWAYSOCK", "I3SOCK",
      // editors and terminals that take commands from outside
      "NVIM", "NVIM_LISTEN_ADDRESS", "VSCODE_IPC_HOOK_CLI", "KITTY_LISTEN_ON", "WEZTERM_UNIX_SOCKET",
      // container engines
      "DOCKER_HOST", "CONTAINER_HOST",
  };
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

bool is_shell_basic_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"PATH", "HOME",     "USER", "LOGNAME", "SHELL", "TERM",
                                                "LANG", "LANGUAGE", "TZ",   "TMPDIR",  "PWD"};
  // Every locale category, such as LC_ALL or LC_TIME, counts through the prefix.
  if (name.starts_with("LC_")) return true;
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

Env shell_environment(const std::vector<std::string>& withheld) {
  Env out;
  std::unordered_set<std::string_view> seen;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // An entry with no '=' or with '=' as its first character has no usable name and is left out.
    if (eq == nullptr || eq == *e) continue;
    std::string_view name(*e, static_cast<std::size_t>(eq - *e));
    // A repeated name is skipped before the other tests, so only the first entry of a name is ever
    // considered.
    if (!seen.insert(name).second || is_shell_startup_variable(name) || is_session_server_variable(name)) continue;
    // A basic name outranks withholding, e.g. withheld {"PATH", "TOKEN"} still passes PATH but
    // drops TOKEN.
    if (!is_shell_basic_variable(name) && std::find(withheld.begin(), withheld.end(), name) != withheld.end()) {
      continue;
    }
    out.emplace_back(std::string(name), std::string(eq + 1));
  }
  return out;
}

}  // namespace kelo::process
