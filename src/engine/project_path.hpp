// Paths of the file tools, kept inside the project root.
//
// A tool's path is joined onto the root (an absolute path replaces it). Before anything is read or
// written, both the root and the joined path are resolved: made absolute, "." and ".." applied,
// and every symbolic link along the way followed, a dangling one included (a write through it would
// land at its target). The resolved path must then equal the resolved root or lie below it, compared
// component by component (so "/proj-evil" is not inside "/proj").
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kelo::engine {

inline constexpr std::string_view kOutsideRootText = "path is outside the project root";
// The OS would read such a path only up to the NUL, which is another path than the one asked for.
inline constexpr std::string_view kNulPathText = "path contains a NUL byte";
// A write whose path leads to the project's governance only through a symbolic link.
inline constexpr std::string_view kGovernanceLinkText =
    "the path reaches the project's governance ({}) through a symbolic link";
// A write to another name (a hard link) of a file of the governance: it would change that file.
inline constexpr std::string_view kGovernanceHardLinkText =
    "the path is a hard link to a file of the project's governance ({}): writing it would change that file";

// `root / path` with the platform's rules, not normalised (the form shown in error texts).
std::filesystem::path join_project_path(std::string_view root, std::string_view path);

// The physical form of `p`: absolute, without "." or "..", every symbolic link followed (missing
// components are kept as written). Error: the OS error text (for a symlink loop, for instance).
std::expected<std::filesystem::path, std::string> resolve_physical(const std::filesystem::path& p);

// Whether `full` stays inside `root` once both are resolved. Error: kNulPathText when either holds
// a NUL byte, kOutsideRootText, or the OS error text when a path cannot be resolved.
std::expected<void, std::string> check_inside_root(std::string_view root, const std::filesystem::path& full);

// The project's own governance: what decides what kelo runs and what it may do. These entries
// directly under the project root: project.yml, every .env* file, and the directories .kelo/,
// .venv/ (the program that runs the gate), agents/, pipelines/ and tools/ with everything below
// them. A model's command or tool never writes them without a human's approval, whatever the
// policy and the file-write contract allow.
//
// `governance_hit` tells whether writing `path` (relative to `root` unless absolute) touches
// them: read lexically ("./", "..", "//" applied), with its symbolic links followed (a link
// named notes.txt that points at project.yml is project.yml), or as an existing file with more
// than one link whose inode is a governance file's (a hard link x to project.yml is
// project.yml). With `tree`, a write that may create, replace or remove a whole tree at `path`,
// the root itself and the directories above it count too. Never fails: a path that cannot be
// resolved is judged by its lexical form.
struct GovernanceHit {
  // "project.yml", ".env…", ".kelo", ".venv", "agents", "pipelines", "tools", "." (the root), or
  // for a hard link the governance file's path below the root (".kelo/events.db").
  std::string entry;
  bool lexical = false;    // the path as written names it
  bool resolved = false;   // the path with its links followed names it
  bool hard_link = false;  // the path is another name of a governance file's inode
};
std::optional<GovernanceHit> governance_hit(std::string_view root, std::string_view path, bool tree = false);

// The governance file (its path below the root) whose inode is `device`/`inode`, searched among
// the regular files of the governance; nothing when none is.
std::optional<std::string> governance_file_with_inode(std::string_view root, dev_t device, ino_t inode);

// The governance entry a path names when the directory it is relative to is not known (after a
// `cd`): one of its components is a governance directory's name, or its last one is project.yml
// or a .env* file.
std::optional<std::string> governance_name_in(std::string_view path);

}  // namespace kelo::engine
