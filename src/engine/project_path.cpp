/*
 * Resolves paths physically by walking their components and following symbolic links by hand,
 * checks that a path stays inside the project root, and finds governance entries. `governance_hit`
 * judges a path three ways: by its lexical form, by its physical resolution against both the
 * lexical and physical roots, and, when neither hits, by whether it is another hard link to a
 * governance file found by inode. `check_inside_root` and `governance_hit` refuse strings
 * containing NUL, because the C calls would see only the part before it.
 */
#include "engine/project_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "platform/task/task.hpp"

namespace kelo::engine {

namespace fs = std::filesystem;

namespace {

// Links followed in one resolution before it counts as a loop (as the kernel's limit).
constexpr int kMaxLinkHops = 40;

// The parts go in front of what is still to do, so a link's target is walked before the components
// that followed the link; `relative_path` drops a leading "/".
void push_components_front(std::deque<std::string>& todo, const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p.relative_path()) parts.push_back(c.string());
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

}  // namespace

// An absolute `path` replaces the root under `operator/`: "/proj" joined with "/etc/x" gives
// "/etc/x", which is why callers check containment afterwards.
fs::path join_project_path(std::string_view root, std::string_view path) { return fs::path(root) / fs::path(path); }

std::expected<fs::path, std::string> resolve_physical(const fs::path& p) {
  fs::path abs = p;
  if (!abs.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(task::os_error_text(ec.value()));
    abs = cwd / p;
  }
  std::deque<std::string> todo;
  push_components_front(todo, abs);
  fs::path out = "/";
  int hops = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    // Empty components come from doubled or trailing separators.
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // ".." applies to the already resolved prefix, so it climbs the physical parent of a
      // followed link; the parent of "/" stays "/".
      out = out.parent_path();
      continue;
    }
    fs::path cand = out / c;
    struct stat st{};
    if (::lstat(cand.c_str(), &st) != 0) {
      // A missing component and everything after it are kept literally, so "/proj/new/a.txt"
      // resolves even before "new" exists.
      if (errno == ENOENT || errno == ENOTDIR) {
        out = std::move(cand);  // does not exist (yet): kept as written
        continue;
      }
      return std::unexpected(task::os_error_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      out = std::move(cand);
      continue;
    }
    // The 41st link followed in one resolution fails with the ELOOP text.
    if (++hops > kMaxLinkHops) return std::unexpected(task::os_error_text(ELOOP));
    // The link size from lstat sizes the buffer, with 256 when it is reported as 0; a read that
    // fills the buffer may be cut, so it is doubled and read again.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      ssize_t n = ::readlink(cand.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(task::os_error_text(errno));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    fs::path t(target);
    // A relative target resolves against `out`, the link's directory, since the link's own name
    // was not appended; an absolute one restarts from "/".
    if (t.is_absolute()) out = "/";
    push_components_front(todo, t);
  }
  return out;
}

std::expected<void, std::string> check_inside_root(std::string_view root, const fs::path& full) {
  if (root.find('\0') != std::string_view::npos || full.native().find('\0') != std::string::npos)
    return std::unexpected(std::string(kNulPathText));
  // Both sides are resolved physically, so a link inside the root that points out of it is caught.
  auto r = resolve_physical(fs::path(root));
  if (!r) return std::unexpected(r.error());
  auto f = resolve_physical(full);
  if (!f) return std::unexpected(f.error());
  auto ri = r->begin();
  auto fi = f->begin();
  // Components are compared whole: root "/a/b" does not contain "/a/bc", and a path equal to the
  // root passes.
  for (; ri != r->end(); ++ri, ++fi) {
    if (fi == f->end() || *ri != *fi) return std::unexpected(std::string(kOutsideRootText));
  }
  return {};
}

namespace {

// `p` without "." and ".." components and without a trailing separator.
fs::path normal_form(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

fs::path absolute_form(const fs::path& p) {
  if (p.is_absolute()) return normal_form(p);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // When the working directory cannot be read, a relative path is taken from "/".
  return normal_form(ec ? fs::path("/") / p : cwd / p);
}

bool is_governance_dir(std::string_view name) {
  return name == ".kelo" || name == ".venv" || name == "agents" || name == "pipelines" || name == "tools";
}

// The prefix test also matches names such as ".env.local" and ".envrc".
bool is_governance_file(std::string_view name) { return name == "project.yml" || name.starts_with(".env"); }

// The governance entry `path` names relative to `root`, if any.
std::optional<std::string> entry_of(const fs::path& root, const fs::path& path, bool tree) {
  // Walks root and path together; any differing component means the path is not under this root.
  auto ri = root.begin();
  auto pi = path.begin();
  for (; ri != root.end() && pi != path.end(); ++ri, ++pi) {
    if (*ri != *pi) return std::nullopt;
  }
  if (ri != root.end()) {
    // `path` lies above the root.
    return tree ? std::optional<std::string>(".") : std::nullopt;
  }
  // With `tree` set, the root itself or anything above it counts as the entry "." since it
  // contains all of the governance.
  if (pi == path.end()) return tree ? std::optional<std::string>(".") : std::nullopt;
  const std::string first = pi->string();
  const bool last = std::next(pi) == path.end();
  // Only the first component below the root counts: "agents/x/y" gives "agents", while
  // "sub/project.yml" gives nothing, and a governance file name must also be the last component.
  if (is_governance_dir(first)) return first;
  if (last && is_governance_file(first)) return first;
  return std::nullopt;
}

// The regular files of the governance: project.yml and the .env* files of the root, and every
// file below its directories (a directory that is a link is followed, links below it are not).
template <class Visit>
bool any_governance_file(const fs::path& root, Visit&& visit) {
  std::error_code ec;
  std::vector<fs::path> dirs;
  // A listing error ends the walk quietly, and a `visit` that returns true stops it at once.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_governance_file(name)) {
      if (visit(it->path())) return true;
    } else if (is_governance_dir(name)) {
      dirs.push_back(it->path());
    }
  }
  for (const fs::path& d : dirs) {
    std::error_code walk;
    // The iterator is not told to follow links, so links below a governance directory are not
    // entered, while `d` itself is opened even when it is a link.
    fs::recursive_directory_iterator it(d, fs::directory_options::skip_permission_denied, walk);
    for (fs::recursive_directory_iterator end; !walk && it != end; it.increment(walk)) {
      if (visit(it->path())) return true;
    }
  }
  return false;
}

}  // namespace

// Returns the root-relative name of the first regular governance file with this device and inode,
// e.g. "agents/a.yml".
std::optional<std::string> governance_file_with_inode(std::string_view root, dev_t device, ino_t inode) {
  if (root.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path base = absolute_form(fs::path(root));
  std::optional<std::string> found;
  any_governance_file(base, [&](const fs::path& p) {
    struct stat st{};
    // lstat keeps links from matching: only a file whose own inode is the one sought counts.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_dev != device || st.st_ino != inode) return false;
    found = p.lexically_relative(base).string();
    return true;
  });
  return found;
}

// Any governance directory name anywhere in the path counts ("x/tools/a" gives "tools"), while a
// file name counts only as the last non-empty component.
std::optional<std::string> governance_name_in(std::string_view path) {
  const fs::path p = fs::path(path).lexically_normal();
  std::string last;
  for (const auto& c : p) {
    const std::string name = c.string();
    if (is_governance_dir(name)) return name;
    if (!name.empty()) last = name;
  }
  if (is_governance_file(last)) return last;
  return std::nullopt;
}

std::optional<GovernanceHit> governance_hit(std::string_view root, std::string_view path, bool tree) {
  if (root.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path root_lexical = absolute_form(fs::path(root));
  // The physical form of the root is added when it differs, so a path given through either
  // spelling of the root is recognised.
  std::vector<fs::path> roots{root_lexical};
  if (auto r = resolve_physical(root_lexical); r && normal_form(*r) != root_lexical) roots.push_back(normal_form(*r));
  fs::path given(path);
  const fs::path lexical = normal_form(given.is_absolute() ? given : root_lexical / given);
  std::optional<fs::path> resolved;
  // When resolution fails, `resolved` stays empty and only the lexical form is judged.
  if (auto r = resolve_physical(lexical)) resolved = normal_form(*r);
  GovernanceHit hit;
  for (const fs::path& r : roots) {
    if (auto e = entry_of(r, lexical, tree)) {
      hit.entry = *e;
      hit.lexical = true;
    }
    if (resolved) {
      if (auto e = entry_of(r, *resolved, tree)) {
        // A lexical entry takes precedence; the resolved one fills the name only when the lexical
        // check found none.
        if (hit.entry.empty()) hit.entry = *e;
        hit.resolved = true;
      }
    }
  }
  if (hit.lexical || hit.resolved) return hit;
  // Another name of a governance file: one inode, more than one link.
  struct stat st{};
  // stat follows links, and a missing path, a non-regular file or a file with a single link ends
  // the check with no hit.
  if (::stat(lexical.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
  if (auto file = governance_file_with_inode(root_lexical.string(), st.st_dev, st.st_ino)) {
    hit.entry = *file;
    hit.hard_link = true;
    return hit;
  }
  return std::nullopt;
}

}  // namespace kelo::engine
