#include "runtime/shell/shell_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <fmt/format.h>

#include "platform/process/sandbox_refusal.hpp"
#include "platform/process/shell_env.hpp"
#include "platform/uuid/uuid.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/visible.hpp"
#include "platform/text/whitespace.hpp"
#include "runtime/shell/root_share.hpp"

namespace kelo::runtime {

namespace {

constexpr std::size_t kReadChunk = 65536;
// Past this the report is not read: its session's definitions are unknown.
constexpr std::size_t kMaxReport = 1 << 20;

// Length of the prefix of `s` that does not end inside an incomplete UTF-8 sequence.
std::size_t complete_prefix(std::string_view s) {
  std::size_t n = s.size();
  for (std::size_t i = 1; i <= 4 && i <= n; ++i) {
    auto c = static_cast<unsigned char>(s[n - i]);
    if ((c & 0xC0) == 0x80) continue;
    if (c >= 0xC0) {
      std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return need > i ? n - i : n;
    }
    return n;
  }
  return n;
}

void append_bounded(std::string& text, bool& cut, std::string_view s, std::size_t max) {
  if (cut) return;
  if (text.size() + s.size() <= max) {
    text.append(s);
    return;
  }
  text.append(text::truncate_utf8(s, max - text.size()));
  cut = true;
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What keeps a shell that is not interactive from reading a start-up file of its own, by its
// name. The others (sh, dash, ksh, …) read one only when interactive or as a login shell, besides
// `ENV`, which a session's environment never carries (process::shell_environment); zsh still
// reads /etc/zshenv.
struct NoStartupFiles {
  std::string_view shell;
  std::array<std::string_view, 2> arguments;
};
constexpr NoStartupFiles kNoStartupFiles[] = {
    {"bash", {"--norc", "--noprofile"}},
    {"zsh", {"-f"}},
    {"fish", {"--no-config"}},
    {"tcsh", {"-f"}},
    {"csh", {"-f"}},
};

std::vector<std::string> no_startup_arguments(std::string_view shell_path) {
  std::vector<std::string> out;
  for (const auto& row : kNoStartupFiles) {
    if (row.shell != last_component(shell_path)) continue;
    for (std::string_view a : row.arguments) {
      if (!a.empty()) out.emplace_back(a);
    }
  }
  return out;
}

std::string finish_text(std::string& text, bool cut) {
  std::string out(text::trim_end(text));
  if (cut) out += kTruncatedNote;
  return out;
}

// Bash's report of what it has defined, after the command's status. Each builtin that fails says
// so ("@!"), so that a disabled one (`enable -n`) cannot pass for an empty list; errexit spares a
// group on the left of `||`; stderr (xtrace) is kept out of it.
constexpr std::string_view kReportFrame =
    "{ \\builtin declare -F || \\builtin printf '@!\\n'; \\builtin printf '@t\\n'; "
    "\\builtin trap -p || \\builtin printf '@!\\n'; \\builtin printf '@o\\n'; "
    "\\builtin shopt -p autocd cdable_vars expand_aliases dotglob; \\builtin printf '@a\\n'; "
    "\\builtin alias -p || \\builtin printf '@!\\n'; "
    "\\builtin printf '@p%s\\n' \"${PROMPT_COMMAND[*]:+1}\"; } 2>/dev/null || \\builtin :;";

// The entries of the governance the walls make read-only (engine/project_path.hpp lists the same).
constexpr std::string_view kGovernanceEntries[] = {"project.yml", "agents", "pipelines", "tools", ".kelo", ".venv"};

std::mutex g_walls_mutex;
std::optional<std::string> g_walls_cause;
bool g_walls_stood = false;  // once a session stood in its walls, a later refusal is that session's

}  // namespace

std::string walls_warning(std::string_view cause) {
  const process::SandboxRefusal why = process::explain_sandbox_refusal(cause);
  return fmt::format(
      "warning: the shell sandbox is unavailable ({}): only the gate guards the project's files\n"
      "hint: {}{}see docs/approvals.md#the-sessions-walls\n",
      text::visible_line(why.cause), why.way_out, why.way_out.empty() ? "" : "; ");
}

namespace {

void walls_cannot_stand(const std::string& cause) {
  std::lock_guard<std::mutex> g(g_walls_mutex);
  if (g_walls_cause) return;
  g_walls_cause = cause;
  const std::string line = walls_warning(cause);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

task::Deadline deadline_in(std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds kFar = std::chrono::hours(24 * 365 * 30);
  return task::deadline_after(std::min(d, kFar));
}

// How long a sandbox may take to start before the console is told it is slow.
constexpr std::chrono::seconds kSlowStart{5};
std::once_flag g_slow_said;

// While it lives, a start of the walls that goes on past kSlowStart is said once per process.
class SlowStartNote {
 public:
  SlowStartNote() {
    auto t = task::Task::spawn(
        [stop = stop_] {
          if (stop.wait_for(kSlowStart)) return;
          std::call_once(g_slow_said, [] {
            const std::string line = fmt::format("note: the shell sandbox is slow to start (no answer from bwrap after {})\n",
                                                 format_duration_compact(kSlowStart));
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
          });
        },
        "kelo-walls-slow");
    // Without a thread the start goes on unsaid.
    if (t) task_ = std::move(*t);
  }
  ~SlowStartNote() {
    stop_.cancel();
    if (task_.joinable()) (void)task_.join();
  }
  SlowStartNote(const SlowStartNote&) = delete;
  SlowStartNote& operator=(const SlowStartNote&) = delete;

 private:
  task::CancelToken stop_;
  task::Task task_;
};

// Why the walls are given up on when their start outlasted `bound`.
std::string start_outlasted(std::chrono::nanoseconds bound) {
  return fmt::format("bwrap did not answer within {}", format_duration_compact(bound));
}

}  // namespace

std::string ShellError::message() const {
  switch (kind) {
    case Kind::Spawn:
      return fmt::format("failed to spawn shell: {}", detail);
    case Kind::StdinWrite:
      return fmt::format("failed to write to shell stdin: {}", detail);
    case Kind::Died:
      return "shell session died unexpectedly";
    case Kind::Timeout:
      return fmt::format("command timed out after {}", format_duration_compact(timeout));
    case Kind::SentinelParse:
      return fmt::format("sentinel parse error: {}", detail);
    case Kind::Interrupted:
      return "command interrupted";
    case Kind::Moved:
      return fmt::format("the session's directory changed after the command was judged: {}", detail);
    case Kind::NotRun:
      return "the command was not run: its run cannot go on";
  }
  return "shell error";
}

std::string format_duration_compact(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns <= 0) return "0ns";
  uint64_t total = static_cast<uint64_t>(ns);
  // Integer part in the largest unit that fits, then the remainder as a decimal fraction without
  // trailing zeros.
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\u00b5s"}, {1, "ns"}};
  for (const auto& u : kUnits) {
    if (total < u.size && u.size != 1) continue;
    uint64_t whole = total / u.size;
    uint64_t frac = total % u.size;
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      std::size_t width = std::to_string(u.size).size() - 1;
      digits.insert(0, width - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    out += u.name;
    return out;
  }
  return "0ns";
}

bool governance_in_place(const std::string& project_root) {
  struct stat st{};
  auto there = [&](std::string_view name) {
    return ::lstat((project_root + "/" + std::string(name)).c_str(), &st) == 0;
  };
  return std::all_of(std::begin(kGovernanceEntries), std::end(kGovernanceEntries), there) && there(".env");
}

namespace {

namespace fs = std::filesystem;

// The most entries of the writable roots looked at for other names of a held file, and the most
// such names held.
constexpr std::size_t kLinkWalkEntries = 50000;
constexpr std::size_t kMostLinksHeld = 64;
// The most entries of a writable root whose absent governance keeps the root itself read-only.
constexpr std::size_t kMostRootEntries = 1024;

// The sandbox has a /proc, /sys and /dev of its own: nothing there is the project's.
bool own_to_the_sandbox(const fs::path& resolved) {
  auto first = resolved.begin();
  if (first != resolved.end()) ++first;
  const std::string top = first != resolved.end() ? first->string() : "";
  return top == "proc" || top == "sys" || top == "dev";
}

bool within(const std::string& dir, const std::string& path) {
  if (dir == "/") return true;
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

struct Inode {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const Inode&) const = default;
};

// A bounded walk of the regular files with more than one name below `top` (or `top` itself), the
// directories of `skip` left out; false once the budget is spent.
template <class Note>
bool walk_linked(const std::string& top, const std::set<std::string>& skip, std::size_t& left, Note note) {
  std::error_code ec;
  auto look = [&](const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) note(path, Inode{st.st_dev, st.st_ino});
  };
  if (!fs::is_directory(fs::symlink_status(top, ec))) {
    look(top);
    return true;
  }
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    if (left == 0) return false;
    --left;
    const std::string path = it->path().string();
    if (skip.contains(path)) {
      it.disable_recursion_pending();
      continue;
    }
    look(path);
  }
  return true;
}

// Holds the other names, within the writable roots, of the held files with more than one name, as
// those files are held. Error: why that cannot be told or done.
std::expected<void, std::string> hold_other_names(process::SandboxLayout& layout) {
  std::set<std::string> held(layout.read_only.begin(), layout.read_only.end());
  held.insert(layout.empty_files.begin(), layout.empty_files.end());
  held.insert(layout.hidden.begin(), layout.hidden.end());
  // What is writable and has other names (usually nothing), then which of those the walls hold.
  std::map<Inode, std::vector<std::string>> linked;
  std::size_t left = kLinkWalkEntries;
  bool cut = false;
  for (const auto& b : layout.binds) {
    if (b.writable && !walk_linked(b.path, held, left, [&](const std::string& p, Inode i) { linked[i].push_back(p); })) {
      cut = true;
    }
  }
  if (linked.empty() && !cut) return {};
  bool governance_cut = false;
  std::map<Inode, bool> governed;  // the held file's inode, whether it reads as empty
  left = kLinkWalkEntries;
  for (const std::string& f : layout.empty_files) {
    walk_linked(f, {}, left, [&](const std::string&, Inode i) { governed[i] = true; });
  }
  for (const auto* tops : {&layout.read_only, &layout.hidden}) {
    for (const std::string& top : *tops) {
      if (!walk_linked(top, {}, left, [&](const std::string&, Inode i) { governed.emplace(i, false); })) {
        governance_cut = true;
      }
    }
  }
  if (governed.empty() && !governance_cut) return {};
  if (cut || governance_cut) {
    return std::unexpected(fmt::format("a file of the governance may have other names, and there are more than {} "
                                       "entries to look at for them",
                                       kLinkWalkEntries));
  }
  std::vector<std::pair<std::string, bool>> found;
  for (const auto& [inode, paths] : linked) {
    if (auto g = governed.find(inode); g != governed.end()) {
      for (const std::string& p : paths) found.emplace_back(p, g->second);
    }
  }
  if (found.size() > kMostLinksHeld) {
    return std::unexpected(
        fmt::format("files of the governance have more than {} other names in the writable directories", kMostLinksHeld));
  }
  for (auto& [path, empty] : found) (empty ? layout.empty_files : layout.read_only).push_back(path);
  return {};
}

// The writable roots of `walls` (absolute, each made where it is not yet, since writes there need
// no question; none within another) and the project's root, as bound inside.
struct WritableRoots {
  fs::path root;
  std::vector<std::string> dirs;
  bool root_writable = false;
};

WritableRoots writable_roots(const ShellWalls& walls) {
  WritableRoots out;
  std::error_code ec;
  out.root = fs::canonical(walls.project_root, ec);
  if (ec) out.root = fs::path(walls.project_root);
  const std::string root_text = out.root.string();
  for (const std::string& dir : walls.writable) {
    std::error_code e;
    fs::create_directories(dir, e);
    const fs::path resolved = fs::canonical(dir, e);
    if (e || !fs::is_directory(resolved, e) || own_to_the_sandbox(resolved)) continue;
    out.dirs.push_back(resolved.string());
  }
  std::sort(out.dirs.begin(), out.dirs.end());
  // One within another is written through the outer one.
  std::erase_if(out.dirs, [&](const std::string& w) {
    return std::any_of(out.dirs.begin(), out.dirs.end(), [&](const std::string& o) { return o != w && within(o, w); });
  });
  out.root_writable = walls.project_writable || std::any_of(out.dirs.begin(), out.dirs.end(), [&](const auto& w) {
                        return within(w, root_text);
                      });
  return out;
}

// Whether a path `layout` binds is no longer there.
bool layout_path_gone(const process::SandboxLayout& layout) {
  struct stat st{};
  auto gone = [&](const std::string& path) { return ::lstat(path.c_str(), &st) != 0; };
  return std::any_of(layout.binds.begin(), layout.binds.end(), [&](const auto& b) { return gone(b.path); }) ||
         std::any_of(layout.read_only.begin(), layout.read_only.end(), gone) ||
         std::any_of(layout.empty_files.begin(), layout.empty_files.end(), gone) ||
         std::any_of(layout.hidden.begin(), layout.hidden.end(), gone);
}

// The shell in its walls; nothing when they cannot be made here (said once, then never tried again).
// `emptied` gets the files that read as empty inside, as they were before the walls were made;
// `kept` the share of the project's root the walls rely on.
std::expected<std::optional<process::Sandbox>, ShellError> start_walled(const std::vector<std::string>& argv,
                                                                        const std::string& dir,
                                                                        const process::Env& env,
                                                                        const ShellWalls& walls,
                                                                        std::vector<EmptiedFile>& emptied,
                                                                        std::vector<EmptiedFile>& held,
                                                                        process::SandboxLayout& made,
                                                                        std::optional<RootShare>& kept) {
  // A share of the project's root before its layout is read: the mount points the walls hold
  // there stay until the sandbox has ended.
  std::optional<RootShare> share;
  if (const WritableRoots roots = writable_roots(walls); roots.root != "/") {
    auto taken = RootShare::take(roots.root.string());
    if (!taken) return std::unexpected(ShellError{ShellError::Kind::Spawn, "the walls cannot stand: " + taken.error(), {}});
    share = std::move(*taken);
    if (roots.root_writable) share->make_mount_points();
  }
  process::SandboxSpawn spawn;
  spawn.argv = argv;
  spawn.cwd = dir;
  spawn.env = env;
  spawn.grace = walls.grace;
  std::expected<process::Sandbox, process::SandboxError> box = std::unexpected(process::SandboxError{});
  // A path of the layout removed between its reading and bwrap's binding of it (another name of a
  // file, in a tree where files come and go) refuses that layout only: it is read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto layout = session_walls(walls);
    if (!layout) return std::unexpected(ShellError{ShellError::Kind::Spawn, "the walls cannot stand: " + layout.error(), {}});
    spawn.layout = std::move(*layout);
    // Taken before the walls are made: a file put in one's place meanwhile is then not taken for it.
    emptied = emptied_files(spawn.layout);
    held = held_files(spawn.layout);
    made = spawn.layout;
    box = [&] {
      SlowStartNote note;
      return process::Sandbox::spawn(spawn, walls.cancel, deadline_in(walls.timeout));
    }();
    if (box || box.error().kind != process::SandboxError::Kind::Spawn || !layout_path_gone(spawn.layout)) break;
  }
  if (box) {
    if (share) share->attach(box->init_pidfd());
    kept = std::move(share);
    std::lock_guard<std::mutex> g(g_walls_mutex);
    g_walls_stood = true;
    return std::optional<process::Sandbox>(std::move(*box));
  }
  using Kind = process::SandboxError::Kind;
  switch (box.error().kind) {
    case Kind::Unavailable: {
      // Where the walls stood before, nothing that happened since turns them off: that session fails.
      std::unique_lock<std::mutex> g(g_walls_mutex);
      if (g_walls_stood) break;
      g.unlock();
      walls_cannot_stand(box.error().message);
      return std::optional<process::Sandbox>();
    }
    case Kind::TimedOut:
      // Before the walls ever stood a start that hangs gives them up for the process, once.
      if (walls_start_timed_out(walls.timeout)) return std::optional<process::Sandbox>();
      return std::unexpected(ShellError{ShellError::Kind::Timeout, {}, walls.timeout});
    case Kind::Cancelled:
      return std::unexpected(ShellError{ShellError::Kind::Interrupted, {}, {}});
    case Kind::Spawn:
      break;
  }
  return std::unexpected(ShellError{ShellError::Kind::Spawn, box.error().message, {}});
}

}  // namespace

std::expected<process::SandboxLayout, std::string> session_walls(const ShellWalls& walls) {
  process::SandboxLayout layout;
  std::error_code ec;
  const WritableRoots roots = writable_roots(walls);
  const fs::path& root = roots.root;
  const std::string root_text = root.string();
  const bool root_writable = roots.root_writable;
  auto add = [](std::vector<std::string>& to, const fs::path& p, bool regular_only) {
    std::error_code e;
    const fs::path resolved = fs::canonical(p, e);
    if (e || (regular_only && !fs::is_regular_file(resolved, e)) || own_to_the_sandbox(resolved)) return;
    if (std::find(to.begin(), to.end(), resolved.string()) == to.end()) to.push_back(resolved.string());
  };
  // The root is bound as its own (below), writable or not.
  for (const std::string& w : roots.dirs) {
    if (w != root_text) layout.binds.push_back({w, true});
  }
  if (root_text != "/") {
    if (root_writable && governance_in_place(root_text)) {
      layout.binds.push_back({root_text, true});
    } else {
      layout.binds.push_back({root_text, false});
      if (root_writable) {
        // Each entry but the governance and .env*, so that no absent name of them can be made.
        std::size_t entries = 0;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename().string();
          std::error_code e;
          if (name.starts_with(".env") || it->is_symlink(e) ||
              std::find(std::begin(kGovernanceEntries), std::end(kGovernanceEntries), name) !=
                  std::end(kGovernanceEntries)) {
            continue;
          }
          if (++entries > kMostRootEntries) {
            return std::unexpected(fmt::format("the project's root holds more than {} entries to make writable one by "
                                               "one (its governance is not all there)",
                                               kMostRootEntries));
          }
          layout.binds.push_back({it->path().string(), true});
        }
      }
    }
  }

  for (std::string_view name : kGovernanceEntries) {
    add(name == ".kelo" ? layout.hidden : layout.read_only, root / name, false);
  }
  std::erase_if(layout.hidden, [](const std::string& p) {
    std::error_code e;
    return !fs::is_directory(p, e);
  });
  std::vector<fs::path> secrets;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".env")) secrets.push_back(it->path());
  }
  std::sort(secrets.begin(), secrets.end());
  for (const auto& p : secrets) add(layout.empty_files, p, true);
  if (auto held = hold_other_names(layout); !held) return std::unexpected(held.error());
  return layout;
}

std::vector<EmptiedFile> emptied_files(const process::SandboxLayout& layout) {
  std::vector<EmptiedFile> out;
  for (const std::string& path : layout.empty_files) {
    struct stat st{};
    // A file that cannot be looked at is taken for none of them.
    if (::stat(path.c_str(), &st) == 0) {
      out.push_back({path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
  }
  return out;
}

std::vector<EmptiedFile> held_files(const process::SandboxLayout& layout) {
  std::vector<EmptiedFile> out;
  for (const auto* paths : {&layout.read_only, &layout.empty_files, &layout.hidden}) {
    for (const std::string& path : *paths) {
      struct stat st{};
      if (::stat(path.c_str(), &st) == 0) {
        out.push_back({path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
      }
    }
  }
  return out;
}

bool walls_can_stand(std::chrono::nanoseconds timeout) {
  {
    std::lock_guard<std::mutex> g(g_walls_mutex);
    if (g_walls_cause) return false;
    if (g_walls_stood) return true;
  }
  process::SandboxSpawn probe;
  probe.argv = {"true"};
  probe.cwd = "/";
  auto box = [&] {
    SlowStartNote note;
    return process::Sandbox::spawn(probe, nullptr, deadline_in(timeout));
  }();
  if (box) {
    box->kill_and_wait();
    std::lock_guard<std::mutex> g(g_walls_mutex);
    g_walls_stood = true;
    return true;
  }
  // A probe that hangs is no wait for the next question: the walls are given up on.
  if (box.error().kind == process::SandboxError::Kind::TimedOut) return !walls_start_timed_out(timeout);
  if (box.error().kind == process::SandboxError::Kind::Unavailable) walls_cannot_stand(box.error().message);
  return false;
}

bool walls_start_timed_out(std::chrono::nanoseconds bound) {
  {
    std::lock_guard<std::mutex> g(g_walls_mutex);
    if (g_walls_stood) return false;
  }
  walls_cannot_stand(start_outlasted(bound));
  return true;
}

std::optional<bool> walls_known() {
  std::lock_guard<std::mutex> g(g_walls_mutex);
  if (g_walls_cause) return false;
  if (g_walls_stood) return true;
  return std::nullopt;
}

std::optional<std::string> walls_unavailable() {
  std::lock_guard<std::mutex> g(g_walls_mutex);
  return g_walls_cause;
}

FrameMarkers FrameMarkers::of(std::string_view start_id, std::string_view end_id) {
  return {fmt::format("{}{}__", kStartMarkerPrefix, start_id), fmt::format("{}{}__", kMarkerPrefix, end_id)};
}

FrameMarkers FrameMarkers::fresh() {
  return of(uuid::Uuid::new_v4().to_string(), uuid::Uuid::new_v4().to_string());
}

std::string frame_command(std::string_view command, const FrameMarkers& m, bool report) {
  // Quoted words: an alias of the same name never stands in (in bash, no function either).
  const std::string_view cmd = report ? "\\builtin " : "\\";
  std::string f;
  f.reserve(command.size() + 2 * m.start.size() + 3 * m.end.size() + 160 + (report ? kReportFrame.size() : 0));
  f += "{ ";
  for (const char* stream : {"", " >&2"}) {
    f += cmd;
    f += "printf '\\n";
    f += m.start;
    f += "\\n'";
    f += stream;
    f += "; ";
  }
  f += cmd;
  f += "eval '{ ";
  for (char c : command) {
    if (c == '\'') {
      f += "'\\''";
    } else {
      f += c;
    }
  }
  f += "\n}' </dev/null; ";
  f += cmd;
  f += "printf '\\n";
  f += m.end;
  f += "%d\\n' \"$?\"; ";
  if (report) {
    f += kReportFrame;
    f += " \\builtin printf '";
    f += m.end;
    f += "\\n'; ";
  }
  f += cmd;
  f += "printf '\\n";
  f += m.end;
  f += "\\n' >&2; }\n";
  return f;
}

ShellDefinitions parse_definitions_report(std::string_view report) {
  ShellDefinitions d;
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < report.size();) {
    std::size_t nl = report.find('\n', pos);
    if (nl == std::string_view::npos) nl = report.size();
    lines.push_back(report.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Free text (trap code, alias values) may hold any line, so the headers are looked for in the
  // frame's order and the last line is PROMPT_COMMAND's: text can only add what asks.
  if (lines.empty() || !lines.back().starts_with("@p")) return {};
  const std::string_view prompt = lines.back().substr(2);
  if (prompt != "" && prompt != "1") return {};
  d.prompt_command = prompt == "1";
  lines.pop_back();
  std::size_t i = 0;
  for (; i < lines.size() && lines[i] != "@t"; ++i) {
    // "declare -f NAME", with attribute letters after the f ("-fx", "-ft").
    std::string_view l = lines[i];
    if (!l.starts_with("declare -f")) return {};
    l.remove_prefix(10);
    while (!l.empty() && l.front() >= 'a' && l.front() <= 'z') l.remove_prefix(1);
    if (l.size() < 2 || l.front() != ' ') return {};
    d.functions.emplace_back(l.substr(1));
  }
  if (i == lines.size()) return {};
  // Every trap that runs code: DEBUG, RETURN and ERR run at the next command, the others when a
  // signal comes (a child's exit is enough for CHLD) or, for EXIT, when the session ends. A signal
  // ignored with '' runs nothing (the shell may have inherited some). trap -p escapes a quote in
  // the code as '\'', so a line of code can never read as an ignored signal.
  bool trapped = false;
  for (++i; i < lines.size() && lines[i] != "@o"; ++i) {
    const std::string_view l = lines[i];
    if (l == "@!") return {};
    const bool ignored = l.starts_with("trap -- '' ") && l.find(' ', 11) == std::string_view::npos && l.size() > 11;
    // In POSIX mode trap -p lists every signal, those left at their default as "trap -- - NAME".
    const bool by_default = l.starts_with("trap -- - ") && l.find(' ', 10) == std::string_view::npos && l.size() > 10;
    if (ignored || by_default) continue;
    trapped = true;
    // An entry's last line ends with its signal's name after the closing quote.
    const std::size_t quote = l.rfind("' ");
    if (quote == std::string_view::npos) continue;
    const std::string_view name = l.substr(quote + 2);
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
    });
    if (plain && std::find(d.traps.begin(), d.traps.end(), name) == d.traps.end()) d.traps.emplace_back(name);
  }
  // Code whose signal could not be read: some trap is set all the same.
  if (trapped && d.traps.empty()) d.traps.emplace_back("DEBUG");
  if (i == lines.size()) return {};
  int options = 0;
  for (++i; i < lines.size() && lines[i] != "@a"; ++i) {
    const std::string_view l = lines[i];
    if (l.size() < 10 || !l.starts_with("shopt -") || (l[7] != 's' && l[7] != 'u') || l[8] != ' ') return {};
    const bool on = l[7] == 's';
    const std::string_view name = l.substr(9);
    if (name == "autocd") d.autocd = on;
    else if (name == "cdable_vars") d.cdable_vars = on;
    else if (name == "expand_aliases") d.expand_aliases = on;
    else if (name == "dotglob") d.dotglob = on;
    else return {};
    ++options;
  }
  if (i == lines.size() || options != 4) return {};
  for (++i; i < lines.size(); ++i) {
    // "alias NAME='VALUE'"; a value's further lines name nothing.
    const std::string_view l = lines[i];
    if (l == "@!") return {};
    if (!l.starts_with("alias ")) continue;
    const std::size_t eq = l.find('=', 6);
    if (eq == std::string_view::npos || eq == 6) continue;
    d.aliases.emplace_back(l.substr(6, eq - 6));
  }
  d.known = true;
  return d;
}

ShellDefinitions fresh_definitions(std::string_view shell_path, bool interactive) {
  const std::string_view last = last_component(shell_path);
  // An interactive bash reads ~/.bashrc; zsh and the others read start-up files of their own.
  const bool defaults = (last == "bash" && !interactive) || last == "sh" || last == "dash";
  return ShellDefinitions{.known = true, .dotglob = !defaults};
}

std::expected<int32_t, std::string> parse_exit_status(std::string_view text) {
  if (text.empty()) return 0;
  auto fail = [&](const char* reason) {
    return std::unexpected(fmt::format("bad exit code '{}': {}", text, reason));
  };
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > (int64_t{1} << 31)) break;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return fail("number too large to fit in target type");
  if (v < INT32_MIN) return fail("number too small to fit in target type");
  return static_cast<int32_t>(v);
}

SentinelRead::SentinelRead(const FrameMarkers& markers) : start(markers.start), marker(markers.end) {}

// ---------------------------------------------------------------- ShellSession

std::expected<ShellSession, ShellError> ShellSession::spawn(std::string stream_id, std::string working_dir,
                                                            const std::string& shell_path, bool interactive,
                                                            OutputLimits limits,
                                                            const std::optional<ShellWalls>& walls,
                                                            const std::vector<std::string>& withheld) {
  ShellSession s;
  const std::string_view last = last_component(shell_path);
  std::vector<std::string> argv{shell_path};
  if (interactive) {
    argv.push_back("-i");
    // No frame kept where a command could read it back, none of its `!` expanded.
    if (last == "bash") argv.insert(argv.end(), {"+o", "history", "+H"});
  } else {
    for (std::string& a : no_startup_arguments(shell_path)) argv.push_back(std::move(a));
  }
  // Nothing in the environment may make the shell run code of its own before the command, lead it
  // to a server of the user's session, or hand it kelo's own credentials.
  process::Env env = process::shell_environment(withheld);
  bool started = false;
  if (walls && !walls_unavailable()) {
    std::vector<EmptiedFile> emptied, held;
    process::SandboxLayout made;
    std::optional<RootShare> share;
    auto box = start_walled(argv, working_dir, env, *walls, emptied, held, made, share);
    if (!box) return std::unexpected(box.error());
    if (*box) {
      s.box_ = std::move(**box);
      s.emptied_ = std::move(emptied);
      s.held_ = std::move(held);
      s.layout_ = std::move(made);
      s.share_ = std::move(share);
      s.grace_ = walls->grace;
      started = true;
    }
  }
  if (!started) {
    process::SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = working_dir;
    o.env = std::move(env);
    // Out of the terminal's session (Ctrl+C is kelo's to handle, job control cannot stop it), and
    // gone when kelo is.
    o.own_group = true;
    auto child = process::Child::spawn(o);
    if (!child) return std::unexpected(ShellError{ShellError::Kind::Spawn, child.error().message, {}});
    s.child_ = std::move(*child);
  }
  s.stream_id_ = std::move(stream_id);
  s.working_dir_ = std::move(working_dir);
  s.limits_ = limits;
  s.reports_ = last == "bash";
  s.definitions_ = fresh_definitions(shell_path, interactive);
  if (s.limits_.max_line < 256) s.limits_.max_line = 256;  // a marker line always fits
  s.last_used = task::Clock::now();
  return s;
}

bool ShellSession::walls_changed() const {
  return std::any_of(held_.begin(), held_.end(), [](const EmptiedFile& f) {
    struct stat st{};
    return ::stat(f.path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != f.device ||
           static_cast<std::uint64_t>(st.st_ino) != f.inode;
  });
}

bool ShellSession::walls_as(const process::SandboxLayout& now) const {
  return box_ && layout_ == now && held_ == held_files(now);
}

std::optional<pid_t> ShellSession::pid() const {
  if (box_) return box_->pid();
  if (!child_.valid() || child_.reaped()) return std::nullopt;
  return child_.pid();
}

bool ShellSession::exited() {
  if (box_) return box_->exited();
  auto s = child_.try_wait();
  return !s || s->has_value();
}

void ShellSession::kill() {
  if (box_) return box_->kill();
  (void)child_.kill();
}

void ShellSession::terminate_command() {
  if (box_) {
    (void)box_->signal_group_members(SIGTERM);
    return;
  }
  (void)child_.signal_group_members(SIGTERM);
}

void ShellSession::kill_and_wait() {
  if (box_) return box_->kill_and_wait();
  if (child_.kill()) (void)child_.wait();
}

void ShellSession::stop_frame(std::chrono::nanoseconds grace) {
  using namespace std::chrono_literals;
  // In the walls the sandbox's first process gives what is left its grace once the shell is gone.
  if (box_) return box_->stop(std::max<std::chrono::nanoseconds>(grace, grace_) + 2s);
  if (!child_.valid()) return;
  // The shell's exit status is only observed, never reaped, while the session holds it: its pid
  // (and its group's id) cannot have been reused.
  if (!child_.reaped()) (void)::kill(child_.pid(), SIGKILL);
  if (child_.signal_group_members(SIGTERM) > 0) {
    const auto deadline = task::deadline_after(grace);
    while (child_.signal_group_members(0) > 0 && task::Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }
  kill_and_wait();
}

std::expected<void, ShellError> ShellSession::write_framed_command(std::string_view command,
                                                                   const FrameMarkers& markers) {
  auto* in = in_pipe();
  if (in == nullptr) return std::unexpected(ShellError{ShellError::Kind::StdinWrite, "stdin closed", {}});
  auto r = in->write_all(frame_command(command, markers, reports_));
  if (!r) return std::unexpected(ShellError{ShellError::Kind::StdinWrite, r.error().message, {}});
  if (auto f = in->flush(); !f) return std::unexpected(ShellError{ShellError::Kind::StdinWrite, f.error().message, {}});
  return {};
}

bool ShellSession::skip_to_start(StreamBuf& b, std::string_view start) const {
  std::size_t pos = 0;
  bool found = false;
  const std::string_view all(b.pending);
  while (!found) {
    const auto nl = all.find('\n', pos);
    if (nl == std::string_view::npos) {
      // A last line without a line feed, or one too long to be the marker, goes at once.
      if (b.eof || all.size() - pos > limits_.max_line) {
        b.long_line = !b.eof;
        pos = all.size();
      }
      break;
    }
    std::string_view line = all.substr(pos, nl - pos);
    pos = nl + 1;
    if (b.long_line) {
      b.long_line = false;
      continue;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    found = line == start;
  }
  b.pending.erase(0, pos);
  return found;
}

bool ShellSession::consume(StreamBuf& b, bool is_stdout, SentinelRead& state) {
  bool& started = is_stdout ? state.stdout_started : state.stderr_started;
  if (!started && !(started = skip_to_start(b, state.start))) return false;
  std::string& text = is_stdout ? state.stdout_text : state.stderr_text;
  bool& cut = is_stdout ? state.stdout_cut : state.stderr_cut;
  // A line of the command's output, or of the report once the status was read.
  auto keep = [&](std::string_view decoded) {
    if (!(is_stdout && state.in_report)) return append_bounded(text, cut, decoded, limits_.max_output);
    append_bounded(state.report_text, state.report_cut, decoded, kMaxReport);
  };
  // A marker line: true when it ends the stream's part of the frame.
  auto at_marker = [&](std::string_view trimmed) {
    if (is_stdout && state.in_report) {
      if (trimmed == state.marker) return true;
      keep(trimmed);
      keep("\n");
      return false;
    }
    if (is_stdout) state.exit_text = std::string(trimmed.substr(state.marker.size()));
    if (is_stdout && state.report) {
      state.in_report = true;
      return false;
    }
    return true;
  };
  std::size_t pos = 0;
  bool found = false;
  std::string_view all(b.pending);
  while (!found) {
    auto nl = all.find('\n', pos);
    if (nl == std::string_view::npos) {
      std::string_view rest = all.substr(pos);
      if (b.eof && !rest.empty()) {
        // A last line without a line feed: the stream ends right after it.
        std::string decoded = text::from_utf8_lossy(rest);
        std::string_view trimmed = text::trim(decoded);
        if (!b.long_line && trimmed.starts_with(state.marker)) {
          found = at_marker(trimmed);
        } else {
          keep(decoded);
        }
        pos = all.size();
      } else if (rest.size() > limits_.max_line) {
        // An over-long line cannot hold a marker near its start any more: pass its bytes on now
        // so memory stays bounded.
        std::size_t take = complete_prefix(rest);
        if (take == 0) take = rest.size();
        keep(text::from_utf8_lossy(rest.substr(0, take)));
        pos += take;
        b.long_line = true;
      }
      break;
    }
    std::string_view line = all.substr(pos, nl + 1 - pos);
    pos = nl + 1;
    std::string decoded = text::from_utf8_lossy(line);
    if (b.long_line) {
      b.long_line = false;
      keep(decoded);
      continue;
    }
    std::string_view trimmed = text::trim(decoded);
    if (trimmed.starts_with(state.marker)) {
      found = at_marker(trimmed);
      continue;
    }
    keep(decoded);
  }
  b.pending.erase(0, pos);
  return found;
}

std::expected<ReadStatus, ShellError> ShellSession::read_until_sentinel(SentinelRead& state, task::Deadline deadline,
                                                                        ShellOutput& out,
                                                                        const task::CancelToken* cancel) {
  const ShellError died{ShellError::Kind::Died, {}, {}};
  state.report = reports_;  // the frame this session wrote
  auto* so = out_pipe();
  auto* se = err_pipe();
  if (so == nullptr || se == nullptr) return std::unexpected(died);
  std::string chunk(kReadChunk, '\0');
  // Reads what is available on one stream without waiting; false on a read error.
  auto pull = [&](int fd, StreamBuf& b, bool& progressed) {
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n > 0) {
        b.pending.append(chunk.data(), static_cast<std::size_t>(n));
        progressed = true;
        return true;
      }
      if (n == 0) {
        b.eof = true;
        progressed = true;
        return true;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  };
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return ReadStatus::Cancelled;
    if (!state.stdout_done) state.stdout_done = consume(out_, true, state);
    if (!state.stderr_done) state.stderr_done = consume(err_, false, state);
    if (state.stdout_done && state.stderr_done) break;
    if ((!state.stdout_done && out_.eof && out_.pending.empty()) ||
        (!state.stderr_done && err_.eof && err_.pending.empty())) {
      return std::unexpected(died);
    }
    bool progressed = false;
    if (!state.stdout_done && !out_.eof && !pull(so->fd(), out_, progressed)) return std::unexpected(died);
    if (!state.stderr_done && !err_.eof && !pull(se->fd(), err_, progressed)) return std::unexpected(died);
    if (progressed) continue;
    if (task::Clock::now() >= deadline) return ReadStatus::TimedOut;
    struct pollfd fds[2];
    std::size_t n = 0;
    if (!state.stdout_done) fds[n++] = {so->fd(), POLLIN, 0};
    if (!state.stderr_done) fds[n++] = {se->fd(), POLLIN, 0};
    auto r = task::poll_until(std::span(fds, n), cancel, deadline);
    if (r.status == task::PollStatus::Cancelled) return ReadStatus::Cancelled;
    if (r.status == task::PollStatus::TimedOut) return ReadStatus::TimedOut;
    if (r.status == task::PollStatus::Error) return std::unexpected(died);
  }
  auto code = parse_exit_status(state.exit_text);
  if (!code) return std::unexpected(ShellError{ShellError::Kind::SentinelParse, code.error(), {}});
  out.stdout_text = finish_text(state.stdout_text, state.stdout_cut);
  out.stderr_text = finish_text(state.stderr_text, state.stderr_cut);
  out.exit_code = *code;
  out.timed_out = false;
  // A shell that does not report may have defined anything by now.
  definitions_ = state.report && !state.report_cut ? parse_definitions_report(state.report_text) : ShellDefinitions{};
  return ReadStatus::Complete;
}

}  // namespace kelo::runtime
