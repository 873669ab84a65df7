#include "engine/builtin_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "engine/cap_text.hpp"
#include "engine/project_path.hpp"
#include "events/bus/bus.hpp"
#include "events/event.hpp"
#include "platform/json/reader.hpp"
#include "platform/task/task.hpp"
#include "platform/text/secret_mask.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::engine::builtin_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error of close (data of a write can fail here).
  int close_checked() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads the whole file, checking all of it as UTF-8 but keeping only the first `keep` bytes (and
// the total size), so that a huge file costs no more memory than the cap needs.
// The longest secret that read_file masks across its cut.
constexpr std::size_t kSecretMargin = 4096;

struct HeadRead {
  std::string head;
  std::size_t total = 0;
};

std::expected<HeadRead, std::string> read_utf8_head(const fs::path& full, std::size_t keep) {
  Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(task::os_error_text(errno));
  HeadRead r;
  std::string pending;  // bytes not yet validated: a character cut by the chunk boundary
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(task::os_error_text(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (r.head.size() < keep) r.head.append(chunk.substr(0, keep - r.head.size()));
    r.total += chunk.size();
    pending.append(chunk);
    auto bad = text::first_invalid_utf8(pending);
    if (!bad) {
      pending.clear();
    } else if (pending.size() - *bad < 4) {
      pending.erase(0, *bad);  // possibly a character that the next chunk completes
    } else {
      return std::unexpected(std::string(kInvalidUtf8));
    }
  }
  if (!pending.empty()) return std::unexpected(std::string(kInvalidUtf8));
  return r;
}

// Writes `content` as the whole file. `refuse` sees the opened file before anything of it changes
// (a hard link made since the gate judged the path is seen there) and returns why it must not be
// written, if it must not.
template <class Refuse>
std::expected<void, std::string> write_whole(const fs::path& full, std::string_view content, Refuse&& refuse) {
  Fd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(task::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(task::os_error_text(errno));
  if (std::optional<std::string> why = refuse(st)) return std::unexpected(std::move(*why));
  if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(task::os_error_text(errno));
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(task::os_error_text(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  if (int e = fd.close_checked()) return std::unexpected(task::os_error_text(e));
  return {};
}

// A member that is a JSON string; anything else counts as missing.
const std::string* string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v ? v->as_string() : nullptr;
}

ToolResult missing(std::string_view name) { return ToolResult::error(fmt::format("missing '{}' argument", name)); }

ToolResult read_file(const json::Value& args, std::string_view root) {
  const std::string* path = string_arg(args, "path");
  if (!path) return missing("path");
  fs::path full = join_project_path(root, *path);
  if (auto inside = check_inside_root(root, full); !inside)
    return ToolResult::error(fmt::format("failed to read {}: {}", full.string(), inside.error()));
  // Secrets are masked before the cut, so the head reaches past the cap by as much as a secret
  // can: one cut at the cap would otherwise leave the start of a secret that straddles it.
  auto r = read_utf8_head(full, kCapReadFile + 1 + kSecretMargin);
  if (!r) return ToolResult::error(fmt::format("failed to read {}: {}", full.string(), r.error()));
  const bool head_cut = r->total > r->head.size();
  text::mask_secrets(r->head);
  // The head holds the whole text when it is within the cap; beyond it, cap_text only looks at
  // the first kCapReadFile bytes, which the head has. A head that masking shrank within the cap
  // is still only the start of the file: it keeps the marker.
  if (head_cut && r->head.size() <= kCapReadFile) {
    std::string_view head = r->head;
    // The file is valid UTF-8: only a character cut by the head's end can be incomplete.
    if (auto bad = text::first_invalid_utf8(head)) head = head.substr(0, *bad);
    return ToolResult::ok(cut_text(head, kCapReadFile));
  }
  return ToolResult::ok(cap_text(r->head, kCapReadFile));
}

ToolResult write_file(const json::Value& args, std::string_view root) {
  const std::string* path = string_arg(args, "path");
  if (!path) return missing("path");
  const std::string* content = string_arg(args, "content");
  if (!content) return missing("content");
  fs::path full = join_project_path(root, *path);
  if (auto inside = check_inside_root(root, full); !inside)
    return ToolResult::error(fmt::format("failed to write {}: {}", full.string(), inside.error()));
  // The gate asked a human before a write to the project's governance by its own name. A path
  // that reaches it only through a symbolic link (one made since the gate judged it, say) was
  // never shown as such: refused.
  // A hard link to a governance file is that file under another name: refused the same way.
  const std::optional<GovernanceHit> hit = governance_hit(root, *path);
  if (hit && !hit->lexical) {
    const std::string why = hit->hard_link ? fmt::format(kGovernanceHardLinkText, hit->entry)
                                           : fmt::format(kGovernanceLinkText, hit->entry);
    return ToolResult::error(fmt::format("failed to write {}: {}", full.string(), why));
  }
  auto refuse = [&](const struct stat& st) -> std::optional<std::string> {
    if (hit || !S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
    if (auto file = governance_file_with_inode(root, st.st_dev, st.st_ino)) {
      return fmt::format(kGovernanceHardLinkText, *file);
    }
    return std::nullopt;
  };
  fs::path parent = full.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return ToolResult::error(fmt::format("failed to create directories: {}", task::os_error_text(ec.value())));
  }
  if (auto w = write_whole(full, *content, refuse); !w)
    return ToolResult::error(fmt::format("failed to write {}: {}", full.string(), w.error()));
  return ToolResult::ok(fmt::format("Written {} bytes to {}", content->size(), *path));
}

ToolResult read_memory(const json::Value& args, const std::shared_ptr<RunMemory>& memory) {
  const std::string* key = string_arg(args, "key");
  if (!key) return missing("key");
  std::optional<MemoryEntry> e = memory ? memory->get(*key) : std::nullopt;
  if (!e) return ToolResult::ok(fmt::format("[memory key '{}' not found]", *key));
  return ToolResult::ok(std::move(e->value));
}

ToolResult write_memory(const json::Value& args, const std::shared_ptr<RunMemory>& memory, std::string_view stream_id,
                        const uuid::Uuid& correlation_id) {
  const std::string* key = string_arg(args, "key");
  if (!key) return missing("key");
  const std::string* content = string_arg(args, "content");
  if (!content) return missing("content");
  if (!memory || !memory->bus())
    return ToolResult::error("failed to publish MemoryWritten: no event bus for this run");
  std::optional<std::uint64_t> previous;
  if (auto e = memory->get(*key)) previous = e->sequence;
  events::Event ev = events::Event::create(std::string(stream_id),
                                           events::MemoryWritten{*key, *content, previous},
                                           std::string(kMemorySource))
                         .with_correlation(correlation_id);
  if (auto p = memory->bus()->publish(ev.clone()); !p)
    return ToolResult::error(fmt::format("failed to publish MemoryWritten: {}", p.error().to_string()));
  memory->put(*key, MemoryEntry{*content, kMemorySequenceSentinel});
  return ToolResult::ok(fmt::format("Stored memory key '{}'", *key));
}

}  // namespace

ToolResult execute(std::string_view tool_name, std::string_view arguments, std::string_view project_root,
                   const std::shared_ptr<RunMemory>& memory, std::string_view stream_id,
                   const uuid::Uuid& correlation_id) {
  auto parsed = json::parse(arguments);
  if (!parsed) return ToolResult::error(fmt::format("invalid tool arguments JSON: {}", parsed.error().to_string()));
  const json::Value& args = *parsed;
  if (tool_name == "read_file") return read_file(args, project_root);
  if (tool_name == "write_file") return write_file(args, project_root);
  if (tool_name == "read_memory") return read_memory(args, memory);
  if (tool_name == "write_memory") return write_memory(args, memory, stream_id, correlation_id);
  return ToolResult::error(fmt::format("unknown built-in tool: {}", tool_name));
}

}  // namespace kelo::engine::builtin_tools
