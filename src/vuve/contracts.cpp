#include "vuve/contracts.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "engine/project_path.hpp"
#include "policy/file_writes.hpp"
#include "vuve/git_ignore.hpp"

namespace kelo::vuve {

namespace {

json::Value string_array(const std::vector<std::string>& items) {
  json::Value::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return json::Value(std::move(out));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool has_upward_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

json::Value to_json(const FileWriteContract& contract) {
  json::Value v = json::Value::object();
  v.set("allowed_dirs", string_array(contract.allowed_dirs));
  v.set("deny_patterns", string_array(contract.deny_patterns));
  return v;
}

json::Value to_json(const RateLimitConfig& limits) {
  json::Value v = json::Value::object();
  v.set("shell_commands_per_minute", json::Value(limits.shell_commands_per_minute));
  v.set("web_requests_per_minute", json::Value(limits.web_requests_per_minute));
  return v;
}

std::string file_glob_to_regex_text(std::string_view glob) {
  std::string escaped;
  escaped.reserve(glob.size() * 2);
  for (const char c : glob) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|': case '[':
      case ']': case '{': case '}': case '^': case '$': case '#': case '&': case '-': case '~':
        escaped += '\\';
        break;
      default:
        break;
    }
    escaped += c;
  }
  replace_all(escaped, "\\*", ".*");
  replace_all(escaped, "\\?", ".");
  return "^" + escaped + "$";
}

std::vector<regex::Regex> glob_list_to_regexes(const std::vector<std::string>& patterns) {
  std::vector<regex::Regex> out;
  for (const auto& p : patterns) {
    if (auto re = regex::Regex::compile(file_glob_to_regex_text(p))) out.push_back(std::move(*re));
  }
  return out;
}

CompiledFileWriteContract CompiledFileWriteContract::compile(const FileWriteContract& contract,
                                                             std::string project_root) {
  return CompiledFileWriteContract{contract.allowed_dirs, contract.deny_patterns,
                                   glob_list_to_regexes(contract.deny_patterns), std::move(project_root)};
}

std::string normalize_project_path(std::string_view root, std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base(root);
  if (base.is_relative()) {
    const fs::path abs = fs::absolute(base, ec);
    if (!ec) base = abs;
  }
  fs::path p(path);
  if (p.is_relative()) p = base / p;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  std::string out = resolved.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool path_within(std::string_view dir, std::string_view path) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (path.size() < dir.size() || path.substr(0, dir.size()) != dir) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

FileWriteCheck check_file_write(const CompiledFileWriteContract& contract, std::string_view path) {
  using Kind = FileWriteCheck::Kind;
  for (const auto& re : contract.deny_regexes) {
    if (re.is_match(path)) return {Kind::Denied, "File write denied by pattern: " + std::string(path)};
  }
  if (contract.allowed_dirs.empty()) {
    return {Kind::RequiresApproval, "No allowed_dirs configured, file write requires approval: " + std::string(path)};
  }
  if (!has_upward_component(path)) {
    const std::string target = normalize_project_path(contract.project_root, path);
    for (const auto& dir : contract.allowed_dirs) {
      if (dir.empty()) return {Kind::Allowed, {}};  // the empty entry covers every path
      if (path_within(normalize_project_path(contract.project_root, dir), target)) return {Kind::Allowed, {}};
    }
  }
  return {Kind::RequiresApproval, "File write outside allowed directories: " + std::string(path)};
}

FileWriteCheck check_project_write(const CompiledFileWriteContract& contract, std::string_view path, bool tree) {
  FileWriteCheck check = check_file_write(contract, path);
  if (check.kind == FileWriteCheck::Kind::Denied) return check;
  if (engine::governance_hit(contract.project_root, path, tree)) {
    return {FileWriteCheck::Kind::RequiresApproval,
            "File write to the project's governance requires approval: " + std::string(path)};
  }
  return check;
}

namespace {

// How many directory entries the gate looks at for one read of a tree or a glob; past them the
// read asks.
constexpr std::size_t kReadWalkEntries = 20000;

struct ReadWalk {
  std::size_t left = kReadWalkEntries;
  bool cut = false;  // the budget was spent
  // Counts one entry; false once the budget is spent.
  bool step() {
    if (left > 0 && --left > 0) return true;
    cut = true;
    return false;
  }
};

using Walls = std::vector<policy::WalledFile>;

// Whether inside the walls the file at `physical` holds nothing to read: there is none, or it is
// one they read as empty, still the same file (another put there since is not under them).
bool walls_hide(const Walls* walls, const std::string& physical) {
  if (walls == nullptr) return false;
  struct stat st{};
  if (::stat(physical.c_str(), &st) != 0) return true;
  return std::any_of(walls->begin(), walls->end(), [&](const policy::WalledFile& f) {
    return f.path == physical && st.st_dev == f.device && st.st_ino == f.inode;
  });
}

// Whether reading the file `path` reads secrets, by its name and through its links. Relative to a
// directory the gate does not know (`unanchored`), it may be a .env* anywhere or a process's
// environment (`cd /proc/self && cat environ`).
bool reads_secret_file(const CompiledFileWriteContract& contract, std::string_view path, bool unanchored,
                       const Walls* walls) {
  if (policy::names_process_environment(path)) return true;
  if (unanchored) {
    const std::string last = std::filesystem::path(path).lexically_normal().filename().string();
    if (last.starts_with(".env") || last == "environ") return true;
  }
  // Through links: /proc/self/cwd/.env, a link named notes.txt to .env, /proc/1/root/…
  const std::string resolved = normalize_project_path(contract.project_root, path);
  if (policy::names_process_environment(resolved)) return true;
  const auto hit = engine::governance_hit(contract.project_root, path);
  if (!hit || !hit->entry.starts_with(".env") || hit->entry.starts_with(".env/")) return false;
  // Another name of it (a hard link) is no file the walls were made with.
  return !walls_hide(walls, resolved);
}

// How a tree is read: inside the walls, or copied into git's index (links taken as links, what
// .gitignore excludes left out, .git itself never).
struct TreeReading {
  const Walls* walls = nullptr;
  GitIgnore* staged = nullptr;
};

// Whether the tree at `path` holds secrets: an entry whose name starts with .env, a link to one
// or to a tree that holds one, another name of a .env* file, or a process's environment. Links
// are followed, as a reader told to follow them would. Past the budget: taken to hold them.
bool tree_holds_secrets(const CompiledFileWriteContract& contract, std::string_view path, ReadWalk& walk,
                        const TreeReading& reading = {}) {
  namespace fs = std::filesystem;
  const std::string start = normalize_project_path(contract.project_root, path);
  if (policy::names_process_environment(start, true)) return true;
  std::error_code ec;
  if (!fs::is_directory(start, ec)) return false;
  if (reading.staged && reading.staged->excludes(start, true)) return false;
  std::vector<std::string> queue{start};
  std::set<std::string> seen{start};
  for (std::size_t next = 0; next < queue.size(); ++next) {
    fs::directory_iterator it(queue[next], fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec || !walk.step()) return true;
      const fs::path& entry = it->path();
      struct stat st{};
      const bool stated = ::lstat(entry.c_str(), &st) == 0;
      if (reading.staged && (!stated || reading.staged->excludes(entry.string(), S_ISDIR(st.st_mode)) ||
                             S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && entry.filename() == ".git"))) {
        continue;
      }
      if (entry.filename().string().starts_with(".env")) {
        if (stated && walls_hide(reading.walls, normalize_project_path(contract.project_root, entry.string()))) continue;
        return true;
      }
      if (!stated) continue;
      if (S_ISLNK(st.st_mode)) {
        const std::string target = normalize_project_path(contract.project_root, entry.string());
        if (policy::names_process_environment(target, true)) return true;
        if (fs::path(target).filename().string().starts_with(".env") && !walls_hide(reading.walls, target)) return true;
        if (fs::is_directory(target, ec) && seen.insert(target).second) queue.push_back(target);
      } else if (S_ISDIR(st.st_mode)) {
        if (seen.insert(entry.string()).second) queue.push_back(entry.string());
      } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        const auto name = engine::governance_file_with_inode(contract.project_root, st.st_dev, st.st_ino);
        if (name && name->starts_with(".env")) return true;
      }
    }
  }
  return false;
}

// The paths the glob `pattern` matches (relative ones below the project root), each with
// whether a `**` made it stand for its whole tree. Nothing once the budget is spent. A wildcard
// matches a leading dot under `dotglob` only (policy::glob_matches_dotfiles), and a component
// that starts with a dot matches `.` and `..`.
std::optional<std::vector<std::pair<std::string, bool>>> glob_matches(const CompiledFileWriteContract& contract,
                                                                        std::string_view pattern, bool dotglob,
                                                                        ReadWalk& walk) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, bool>> paths;
  paths.emplace_back(pattern.starts_with('/') ? "/" : normalize_project_path(contract.project_root, "."), false);
  std::size_t from = 0;
  while (from <= pattern.size()) {
    std::size_t slash = pattern.find('/', from);
    if (slash == std::string_view::npos) slash = pattern.size();
    const std::string part(pattern.substr(from, slash - from));
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    std::vector<std::pair<std::string, bool>> next;
    for (const auto& [dir, below] : paths) {
      if (below) {
        next.emplace_back(dir, true);
      } else if (part == "**") {
        next.emplace_back(dir, true);
      } else if (!policy::has_glob_characters(part)) {
        next.emplace_back((fs::path(dir) / part).string(), false);
      } else {
        std::vector<std::string> names;
        if (part.starts_with('.')) names = {".", ".."};
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
          if (!walk.step()) return std::nullopt;
          names.push_back(it->path().filename().string());
        }
        const int flags = FNM_EXTMATCH | (policy::glob_matches_dotfiles(part, dotglob) ? 0 : FNM_PERIOD);
        for (const std::string& name : names) {
          if (::fnmatch(part.c_str(), name.c_str(), flags) == 0) next.emplace_back((fs::path(dir) / name).string(), false);
        }
      }
      if (next.size() > kReadWalkEntries) {
        walk.cut = true;
        return std::nullopt;
      }
    }
    paths = std::move(next);
  }
  return paths;
}

}  // namespace

FileWriteCheck check_project_read(const CompiledFileWriteContract& contract, std::string_view path, bool unanchored,
                                  bool tree, bool glob, bool dotglob, bool staged,
                                  const std::vector<policy::WalledFile>* walls) {
  const bool relative = !path.starts_with('/');
  ReadWalk walk;
  std::optional<GitIgnore> ignore;
  if (staged) ignore.emplace(normalize_project_path(contract.project_root, "."));
  const TreeReading reading{walls, ignore ? &*ignore : nullptr};
  // A file a copy into the index leaves out is read by nobody.
  auto left_out = [&](std::string_view file) {
    if (!ignore) return false;
    std::error_code ec;
    const std::string at = normalize_project_path(contract.project_root, file);
    return ignore->excludes(at, std::filesystem::is_directory(at, ec));
  };
  auto secret = [&]() -> bool {
    if (policy::names_process_environment(path, tree)) return true;
    if (!glob) {
      if (!left_out(path) && reads_secret_file(contract, path, unanchored, walls)) return true;
      // Relative to a directory the gate does not know: no tree there can be looked at.
      if (tree) return (unanchored && relative) || tree_holds_secrets(contract, path, walk, reading);
      return false;
    }
    if (unanchored && relative) {
      const std::string last = std::filesystem::path(path).filename().string();
      return tree || path.find("**") != std::string_view::npos || policy::may_match_secret_name(last, dotglob) ||
             policy::may_match_environment_name(last);
    }
    const auto matches = glob_matches(contract, path, dotglob, walk);
    if (!matches) return true;
    for (const auto& [match, below] : *matches) {
      if (!left_out(match) && reads_secret_file(contract, match, false, walls)) return true;
      if ((tree || below) && tree_holds_secrets(contract, match, walk, reading)) return true;
    }
    return false;
  };
  if (secret()) {
    if (walk.cut) {
      return {FileWriteCheck::Kind::RequiresApproval,
              "too many entries to check for the project's secrets: more than " + std::to_string(kReadWalkEntries)};
    }
    return {FileWriteCheck::Kind::RequiresApproval, std::string(kReadingSecrets) + std::string(path)};
  }
  return {FileWriteCheck::Kind::Allowed, {}};
}

std::optional<std::string> write_outside_project(const CompiledFileWriteContract& contract, std::string_view path) {
  auto inside = engine::check_inside_root(contract.project_root, engine::join_project_path(contract.project_root, path));
  if (inside) return std::nullopt;
  // The contract's own reason for such a path, then why the tool could never write it.
  FileWriteCheck check = check_file_write(contract, path);
  if (check.kind == FileWriteCheck::Kind::Denied) return std::move(check.reason);
  if (check.kind == FileWriteCheck::Kind::RequiresApproval) return check.reason + " (" + inside.error() + ")";
  // `allowed_dirs` lists it (through a link that leaves the root, or an entry outside it): only the
  // root stands in the way.
  if (inside.error() == engine::kOutsideRootText) return "File write outside the project root: " + std::string(path);
  return "File write outside the project root: " + std::string(path) + " (" + inside.error() + ")";
}

FileWriteCheck check_project_name(const CompiledFileWriteContract& contract, std::string_view path, bool tree,
                                  bool unanchored) {
  if (engine::governance_hit(contract.project_root, path, tree) || (unanchored && engine::governance_name_in(path))) {
    return {FileWriteCheck::Kind::RequiresApproval,
            "Command names the project's governance, approval required: " + std::string(path)};
  }
  return {FileWriteCheck::Kind::Allowed, {}};
}

}  // namespace kelo::vuve
