#pragma once
// What the session shell a command runs in has defined that can run code or move the shell when
// the command runs, so that the gate does not judge such a command as if the shell were plain.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo::policy {

// A file the session's walls read as empty, and which file it was when they were made: another
// one put at its path since (by a rename over it) is not under them.
struct WalledFile {
  std::string path;  // physical
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const WalledFile&) const = default;
};

struct SessionState {
  // False when the session could not say what it has defined: every command asks.
  bool known = true;
  // The walls the command runs in (runtime/shell/shell_session.hpp): the files they read as
  // empty. Nothing where none stand; a read of what they hide does not ask.
  std::optional<std::vector<WalledFile>> walls;
  // A command word naming one of them asks (its body is code the gate does not read there).
  std::vector<std::string> functions;
  std::vector<std::string> aliases;  // only those the shell expands
  // Code the shell runs by itself ("a DEBUG trap", "PROMPT_COMMAND", …): every command asks.
  std::vector<std::string> hooks;
  // Options that move the shell on a word the gate cannot follow ("autocd", "cdable_vars"):
  // relative paths and governance names ask.
  std::vector<std::string> moves;
  // Whether the shell's globs match names that start with a dot (`shopt -s dotglob`).
  bool dotglob = false;
  bool operator==(const SessionState&) const = default;
};

}  // namespace kelo::policy
