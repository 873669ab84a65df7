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

void push_components_front(std::deque<std::string>& todo, const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p.relative_path()) parts.push_back(c.string());
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

}  // namespace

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
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path cand = out / c;
    struct stat st{};
    if (::lstat(cand.c_str(), &st) != 0) {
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
    if (++hops > kMaxLinkHops) return std::unexpected(task::os_error_text(ELOOP));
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
    if (t.is_absolute()) out = "/";
    push_components_front(todo, t);
  }
  return out;
}

std::expected<void, std::string> check_inside_root(std::string_view root, const fs::path& full) {
  if (root.find('\0') != std::string_view::npos || full.native().find('\0') != std::string::npos)
    return std::unexpected(std::string(kNulPathText));
  auto r = resolve_physical(fs::path(root));
  if (!r) return std::unexpected(r.error());
  auto f = resolve_physical(full);
  if (!f) return std::unexpected(f.error());
  auto ri = r->begin();
  auto fi = f->begin();
  for (; ri != r->end(); ++ri, ++fi) {
    if (fi == f->end() || *ri != *fi) return std::unexpected(std::string(kOutsideRootText));
  }
  return {};
}

}  // namespace kelo::engine
