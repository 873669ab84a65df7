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
#include <string>
#include <string_view>

namespace kelo::engine {

inline constexpr std::string_view kOutsideRootText = "path is outside the project root";
// The OS would read such a path only up to the NUL, which is another path than the one asked for.
inline constexpr std::string_view kNulPathText = "path contains a NUL byte";

// `root / path` with the platform's rules, not normalised (the form shown in error texts).
std::filesystem::path join_project_path(std::string_view root, std::string_view path);

// The physical form of `p`: absolute, without "." or "..", every symbolic link followed (missing
// components are kept as written). Error: the OS error text (for a symlink loop, for instance).
std::expected<std::filesystem::path, std::string> resolve_physical(const std::filesystem::path& p);

// Whether `full` stays inside `root` once both are resolved. Error: kNulPathText when either holds
// a NUL byte, kOutsideRootText, or the OS error text when a path cannot be resolved.
std::expected<void, std::string> check_inside_root(std::string_view root, const std::filesystem::path& full);

}  // namespace kelo::engine
