#pragma once
// The file-write contract: where a step may write files without asking a human, and which paths
// are always refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/project.hpp"
#include "platform/json/value.hpp"
#include "platform/regex/regex.hpp"
#include "policy/session_state.hpp"

namespace kelo::vuve {

// `contracts.file_write` and `contracts.rate_limit` of project.yml (decoded by the configuration
// model; `rate_limit` is described but read by nothing at run time).
using FileWriteContract = config::FileWriteContract;
using RateLimitConfig = config::RateLimitConfig;

// {"allowed_dirs":[…],"deny_patterns":[…]}
json::Value to_json(const FileWriteContract& contract);
// {"shell_commands_per_minute":N,"web_requests_per_minute":N}
json::Value to_json(const RateLimitConfig& limits);

// The regular-expression text of one deny glob: metacharacters escaped, `*` → ".*", `?` → ".",
// wrapped in "^…$" (case-sensitive; `*` and `?` cross `/`, never a line feed).
std::string file_glob_to_regex_text(std::string_view glob);

// The compiled deny rules, in input order; a pattern that does not compile is left out silently.
std::vector<regex::Regex> glob_list_to_regexes(const std::vector<std::string>& patterns);

// The contract as the gate uses it. `project_root` anchors relative paths and relative
// `allowed_dirs` entries.
struct CompiledFileWriteContract {
  std::vector<std::string> allowed_dirs;
  std::vector<std::string> deny_patterns;
  std::vector<regex::Regex> deny_regexes;
  std::string project_root;

  static CompiledFileWriteContract compile(const FileWriteContract& contract, std::string project_root);
};

struct FileWriteCheck {
  enum class Kind { Allowed, RequiresApproval, Denied };
  Kind kind = Kind::RequiresApproval;
  std::string reason;  // empty for Allowed
  bool operator==(const FileWriteCheck&) const = default;
};

// Judges one write. Deny globs match the path as given; `allowed_dirs` cover whole path components
// of the normalised path (relative paths against the project root, symlinks of the existing prefix
// resolved), so "./output" does not cover "./output_evil/x"; the empty entry covers every path. A
// path with a ".." component always asks. Reasons quote the path as given.
FileWriteCheck check_file_write(const CompiledFileWriteContract& contract, std::string_view path);

// `check_file_write`, then the project's governance (engine/project_path.hpp): a write there
// that the contract does not deny always needs a human's approval. `tree` for a write that may
// create, replace or remove a whole directory tree at `path`.
FileWriteCheck check_project_write(const CompiledFileWriteContract& contract, std::string_view path,
                                   bool tree = false);

// A path a shell command names (or links to) without being known to only read it: a path of the
// governance needs a human's approval, any other is Allowed (it is no write the contract judges).
// `unanchored`: the directory the path is relative to is not known (after a `cd`), so a governance
// name among its components counts too.
FileWriteCheck check_project_name(const CompiledFileWriteContract& contract, std::string_view path, bool tree,
                                  bool unanchored);

// A path a tool or a command reads: the project's secrets (its .env* files, read by any name or
// link, and any process's environment, /proc/*/environ, into which kelo loads them) need a
// human's approval, as governance writes do; any other is Allowed. `unanchored`: relative to a
// directory the gate does not know, so a last component .env* counts too. `tree`: the whole tree
// at `path` is read, which asks when it holds an entry named .env* (or a link to one, or a
// process's environment) or is larger than the gate looks at (its reason then says so). `glob`:
// `path` is a glob, judged by what it matches on the file system now, its wildcards matching a
// leading dot under `dotglob` only. `staged`: a copy into git's index, which takes links as links
// and leaves out what .gitignore excludes. `walls`: the read runs inside the session's walls, and
// what they read as empty (the root's .env* files, still the files they were made with) is no
// secret.
FileWriteCheck check_project_read(const CompiledFileWriteContract& contract, std::string_view path,
                                  bool unanchored = false, bool tree = false, bool glob = false, bool dotglob = true,
                                  bool staged = false, const std::vector<policy::WalledFile>* walls = nullptr);
// How the reason of a read of secrets starts (the path follows).
inline constexpr std::string_view kReadingSecrets = "Reading the project's secrets requires approval: ";

// A write_file path that leaves the project root (the tool refuses it): the reason it is denied
// with, without asking anyone. Nothing for a path inside the root.
std::optional<std::string> write_outside_project(const CompiledFileWriteContract& contract, std::string_view path);

// The absolute, lexically normal form of `path` (relative to `root` unless absolute) with the
// symlinks of its longest existing prefix resolved; no trailing separator except for "/".
std::string normalize_project_path(std::string_view root, std::string_view path);

// True when `path` equals `dir` or lies below it, component by component (both normalised).
bool path_within(std::string_view dir, std::string_view path);

}  // namespace kelo::vuve
