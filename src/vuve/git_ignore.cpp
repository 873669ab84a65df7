/*
 * Decides whether git's ignore files leave a path out of a copy into the index. The constructor
 * reads .git/info/exclude; `excludes` cuts the path into components below the root, decides each
 * ancestor directory first, then the path itself, with `decides_excluded`. That applies the
 * exclude patterns, then the .gitignore of the root and of each ancestor, the last match winning.
 * Both the parsed .gitignore files and the directory verdicts are cached by root-relative
 * directory, so the file system state is read once per instance.
 */
#include "vuve/git_ignore.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace kelo::vuve {

namespace {

// What the gate reads of one ignore file, and of one pattern: past them the rest is not read
// (what it would exclude counts as taken in).
constexpr std::size_t kIgnoreFileBytes = 1 << 16;
// A pattern of more than this many components is dropped, as if unwritten.
constexpr std::size_t kPatternParts = 32;

// Empty components are dropped, so "/a//b/" gives {"a","b"}.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t slash = text.find('/', from);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > from) parts.emplace_back(text.substr(from, slash - from));
    from = slash + 1;
  }
  return parts;
}

// Whether `parts` (a `**` matching any number of components) match components[from…] whole.
bool parts_match(const std::vector<std::string>& parts, std::size_t i, const std::vector<std::string>& components,
                 std::size_t from) {
  if (i == parts.size()) return from == components.size();
  if (parts[i] == "**") {
    for (std::size_t k = from; k <= components.size(); ++k) {
      if (parts_match(parts, i + 1, components, k)) return true;
    }
    return false;
  }
  return from < components.size() && ::fnmatch(parts[i].c_str(), components[from].c_str(), 0) == 0 &&
         parts_match(parts, i + 1, components, from + 1);
}

}  // namespace

GitIgnore::GitIgnore(std::string root) : root_(std::move(root)) {
  exclude_ = read_file(root_ + "/.git/info/exclude");
}

std::vector<GitIgnore::Pattern> GitIgnore::read_file(const std::string& path) {
  std::vector<Pattern> out;
  struct stat st{};
  // lstat, so a symlinked or non-regular ignore file yields no patterns.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  std::ifstream in(path, std::ios::binary);
  // Only the first 64 KiB are read; lines past that are lost.
  std::string text(kIgnoreFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing blanks go, unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() > 1 && line[line.size() - 2] == '\\')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Pattern p;
    if (line[0] == '!') {
      p.negated = true;
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      p.directory_only = true;
      line.pop_back();
    }
    // A slash left after the trailing one is cut anchors the pattern: "build/" matches any
    // directory named build, "/build" only at its file's level.
    p.anchored = line.find('/') != std::string::npos;
    p.parts = split(line);
    // A line such as "/" or "!" splits to nothing and is skipped.
    if (p.parts.empty() || p.parts.size() > kPatternParts) continue;
    out.push_back(std::move(p));
  }
  return out;
}

const std::vector<GitIgnore::Pattern>& GitIgnore::patterns_in(const std::vector<std::string>& components,
                                                              std::size_t depth) {
  std::string dir;
  for (std::size_t i = 0; i < depth; ++i) dir += (i ? "/" : "") + components[i];
  auto it = files_.find(dir);
  if (it == files_.end()) {
    it = files_.emplace(dir, read_file(root_ + (dir.empty() ? "" : "/" + dir) + "/.gitignore")).first;
  }
  return it->second;
}

bool GitIgnore::decides_excluded(const std::vector<std::string>& components, bool directory) {
  std::optional<bool> excluded;
  auto apply = [&](const std::vector<Pattern>& patterns, std::size_t base) {
    // Anchored patterns match the path relative to their file's directory; unanchored ones hold
    // one part and match the last component only.
    const std::vector<std::string> below(components.begin() + static_cast<std::ptrdiff_t>(base), components.end());
    for (const Pattern& p : patterns) {
      if (p.directory_only && !directory) continue;
      const bool match = p.anchored ? parts_match(p.parts, 0, below, 0)
                                    : ::fnmatch(p.parts[0].c_str(), below.back().c_str(), 0) == 0;
      if (match) excluded = !p.negated;
    }
  };
  apply(exclude_, 0);
  // The path's own directory is not read here; only the root's and each ancestor's .gitignore.
  for (std::size_t depth = 0; depth < components.size(); ++depth) apply(patterns_in(components, depth), depth);
  return excluded.value_or(false);
}

bool GitIgnore::excludes(const std::string& path, bool directory) {
  // A path outside the root gives "..", the root itself ".", neither excluded.
  const std::filesystem::path rel = std::filesystem::path(path).lexically_relative(root_);
  std::vector<std::string> components;
  for (const auto& c : rel) components.push_back(c.string());
  if (components.empty() || components[0] == ".." || components[0] == ".") return false;
  // Nothing below an excluded directory is taken in, whatever a pattern says of it.
  for (std::size_t n = 1; n < components.size(); ++n) {
    std::string key;
    for (std::size_t i = 0; i < n; ++i) key += (i ? "/" : "") + components[i];
    auto it = directories_.find(key);
    if (it == directories_.end()) {
      const std::vector<std::string> ancestor(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(n));
      it = directories_.emplace(key, decides_excluded(ancestor, true)).first;
    }
    if (it->second) return true;
  }
  return decides_excluded(components, directory);
}

}  // namespace kelo::vuve
