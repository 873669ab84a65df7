// A small declarative command-line parser: command trees with flags, options, repeatable options,
// positionals and a trailing var-arg, global flags, generated help/usage/version texts and
// suggestions for mistyped names. Parsing never ends the process; it returns either the matches or
// an `Exit` describing what to print where and with which exit code.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelo::cliargs {

enum class ArgKind {
  Flag,            // no value; true when present
  Option,          // exactly one value, at most one occurrence
  RepeatOption,    // one value per occurrence, collected in order
  Positional,      // one word
  PositionalList,  // one or more words
};

enum class ValueType { Text, Path, U64 };

struct ArgDef {
  std::string id;
  char short_name = 0;     // 0: none
  std::string long_name;   // empty: none (positionals)
  std::string value_name;  // shown as <VALUE_NAME>
  ArgKind kind = ArgKind::Option;
  ValueType type = ValueType::Text;
  std::optional<std::string> default_value;
  bool required = false;
  std::vector<std::string> conflicts;  // ids
  bool global = false;
  // For a PositionalList: once its first word is read, every remaining word is its own, words
  // starting with '-' included, and a word starting with '-' that is no known option may start it.
  bool trailing = false;
  std::string help;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::optional<std::string> long_about;
  std::optional<std::string> version;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  bool help_when_empty = false;
};

// The values of one matched command level.
struct Matches {
  std::map<std::string, std::vector<std::string>> values;  // id -> values (defaults filled in)
  std::map<std::string, bool> flags;                       // id -> present
  std::string subcommand;                                  // empty when none
  std::unique_ptr<Matches> sub;

  bool flag(const std::string& id) const;
  // Single value of an option or positional, when present.
  std::optional<std::string> value(const std::string& id) const;
  std::vector<std::string> list(const std::string& id) const;
};

// An outcome that ends the command line: the text, where it goes and the exit code.
struct Exit {
  std::string text;
  bool to_stderr = false;
  int code = 0;
};

// `args[0]` is the program name; its last path component becomes the display name (when args is
// empty the root command's own name is used). Global flags are recorded in the root's matches.
std::variant<Matches, Exit> parse(const CommandDef& root, const std::vector<std::string>& args);

// Parses an unsigned decimal number with an optional leading '+'. Returns the error reason text.
std::variant<std::uint64_t, std::string> parse_u64(const std::string& text);

// The root command's usage line and help hint, laid out like a usage error of the parser: used for
// errors found after parsing.
std::string format_error(const CommandDef& root, const std::string& display_name, const std::string& message);

// Help text of a command (for tests and the `help` subcommand). `path` is the display name followed
// by the subcommand names; `long_form` selects the long help.
std::string render_help(const CommandDef& cmd, const std::vector<const CommandDef*>& ancestors,
                        const std::string& display_path, bool long_form);

// The candidate nearest to `word` by edit distance (an adjacent transposition is one edit), at most
// a third of its length (at least one) away; among equals the one sharing the longest prefix with
// `word`, then the first. Empty when nothing is close.
std::optional<std::string> suggest(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace kelo::cliargs
