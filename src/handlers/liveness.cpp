#include "handlers/liveness.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "approval/close_requests.hpp"
#include "config/loader.hpp"
#include "events/event_kind.hpp"
#include "events/store/effect_barrier.hpp"
#include "events/store/factory.hpp"
#include "handlers/run_types.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/task/task.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/parse.hpp"

namespace kelo::handlers {

namespace {

using ClaimKey = std::pair<std::string, uuid::Uuid>;

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kRunsSuffix = ".runs";
constexpr std::string_view kReapLock = "reap.lock";
// The marks of taken runs, one file each beside the owners' (see `RunOwner::take`).
constexpr std::string_view kMarkSuffix = ".taken";
// A mark holds one line: far less than this.
constexpr std::size_t kMaxMarkBytes = std::size_t{64} << 10;
// The most of an owner's claims file that is read: far more than the open claims of any process
// (the file is rewritten once most of its lines are releases), far less than memory.
constexpr std::size_t kMaxClaimsBytes = std::size_t{16} << 20;
// How every file of the owners' directory is opened: never through a symbolic link, never waiting
// (a FIFO opens at once, and is then refused by its type), never as a controlling terminal.
constexpr int kOwnerFileFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string kind_word(RunKind kind) {
  switch (kind) {
    case RunKind::Served: return "served";
    case RunKind::McpTask: return "mcp-task";
    case RunKind::Driven: break;
  }
  return "driven";
}

RunKind kind_of_word(const std::optional<std::string>& word) {
  if (word == "driven") return RunKind::Driven;
  if (word == "mcp-task") return RunKind::McpTask;
  return RunKind::Served;
}

// The source of the events that close a run of this kind: that of its own closer.
std::string_view closing_source(RunKind kind) {
  switch (kind) {
    case RunKind::Served: return "kelo-serve";
    case RunKind::McpTask: return "mcp";
    case RunKind::Driven: break;
  }
  return kEngineSource;
}

std::string claim_line(const RunClaim& c) {
  std::string out = "{\"op\":\"claim\",\"kind\":";
  json::write_string(out, kind_word(c.kind));
  out += ",\"stream\":";
  json::write_string(out, c.stream);
  out += ",\"pipeline\":";
  json::write_string(out, c.pipeline);
  out += ",\"correlation\":";
  json::write_string(out, c.correlation.to_string());
  out += c.recorded ? ",\"recorded\":true}\n" : ",\"recorded\":false}\n";
  return out;
}

std::string release_line(std::string_view stream, const uuid::Uuid& correlation) {
  std::string out = "{\"op\":\"release\",\"stream\":";
  json::write_string(out, stream);
  out += ",\"correlation\":";
  json::write_string(out, correlation.to_string());
  out += "}\n";
  return out;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return *m->as_string();
}

// The files of owners' directories that this process has named as passed over, and how many more it
// passed over without naming them.
struct SkippedFiles {
  std::mutex mutex;
  std::set<std::string> warned;
  std::map<std::filesystem::path, std::size_t> unnamed;  // by directory, not yet counted in a line
};

SkippedFiles& skipped_files() {
  static SkippedFiles files;
  return files;
}

void write_warning(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Names a file of the owners' directory that kelo passes over, once per process however often it
// meets it; past the first few of a directory the rest are only counted, for `report_skipped`.
void warn_skipped(const std::filesystem::path& file, std::string_view why) {
  SkippedFiles& files = skipped_files();
  std::lock_guard lock(files.mutex);
  if (!files.warned.insert(file.string()).second) return;
  if (files.warned.size() > config::kWarningsShownPerFile) {
    ++files.unnamed[file.parent_path()];
    return;
  }
  write_warning(fmt::format("warning: skipped {}: {}\n", file.string(), why));
}

// The files passed over and not named since the last call, one line per directory.
void report_skipped() {
  SkippedFiles& files = skipped_files();
  std::lock_guard lock(files.mutex);
  for (const auto& [dir, n] : files.unnamed) {
    write_warning(fmt::format("warning: {}: \u2026 and {} more skipped files\n", dir.string(), n));
  }
  files.unnamed.clear();
}

// Why a file of the owners' directory that was opened, or could not be, is passed over.
std::string skip_reason(int err, bool not_regular) {
  if (not_regular) return "not a regular file";
  if (err == ELOOP) return "a symbolic link";
  if (err == EISDIR) return "a directory";
  if (err == EFBIG) return fmt::format("larger than {} MiB", kMaxClaimsBytes >> 20);
  return task::os_error_text(err);
}

// A file of the owners' directory opened as `kOwnerFileFlags` says: the descriptor of a regular
// file; -1 with `missing` set when there is no such file; else -1 and the file is named in a
// warning.
struct OwnerFile {
  int fd = -1;
  bool missing = false;
};

OwnerFile open_owner_file(const std::filesystem::path& file, int flags, mode_t mode = 0644) {
  // Looked at before it is opened, so that a device is not even opened; the type is judged again
  // on the descriptor, which cannot be swapped.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    warn_skipped(file, S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISDIR(st.st_mode) ? "a directory"
                                                                                     : "not a regular file");
    return {};
  }
  int fd = -1;
  do {
    fd = ::open(file.c_str(), flags | kOwnerFileFlags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return {-1, true};
    warn_skipped(file, skip_reason(errno == ENXIO ? 0 : errno, errno == ENXIO));
    return {};
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    warn_skipped(file, S_ISDIR(st.st_mode) ? "a directory" : "not a regular file");
    ::close(fd);
    return {};
  }
  return {fd, false};
}

// The run a claim line (or a mark) names; none without a stream and a correlation.
std::optional<RunClaim> parse_claim(const json::Value& line) {
  auto stream = text_member(line, "stream");
  auto corr_text = text_member(line, "correlation");
  if (!stream || !corr_text) return std::nullopt;
  auto corr = uuid::parse(*corr_text);
  if (!corr) return std::nullopt;
  RunClaim c;
  c.kind = kind_of_word(text_member(line, "kind"));
  c.stream = *stream;
  c.pipeline = text_member(line, "pipeline").value_or("");
  c.correlation = *corr;
  const json::Value* recorded = line.find("recorded");
  c.recorded = recorded && recorded->as_bool().value_or(false);
  return c;
}

// The claims an owner's file holds: those still open, or with `with_released` every run it ever
// claimed there (a live owner's: see `close_ended_runs`). A last line without its line feed is
// being written and is not read; lines that do not parse are skipped. No file: no claims. Error: a
// file that is not a regular one, or over `kMaxClaimsBytes` (not read at all: a part of it could
// lack the claims that matter), named in a warning.
std::expected<std::map<ClaimKey, RunClaim>, std::monostate> read_claims(const std::filesystem::path& file,
                                                                        bool with_released = false) {
  std::map<ClaimKey, RunClaim> open;
  auto read = fs::read_regular_file(file, {.follow_links = false, .max_bytes = kMaxClaimsBytes});
  if (!read) {
    if (read.error().err == ENOENT && !read.error().not_regular) return open;
    warn_skipped(file, skip_reason(read.error().err, read.error().not_regular));
    return std::unexpected(std::monostate{});
  }
  const std::string& text = *read;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    auto line = json::parse(std::string_view(text).substr(start, end - start));
    if (!line || !line->is_object()) continue;
    auto op = text_member(*line, "op");
    auto c = parse_claim(*line);
    if (!op || !c) continue;
    ClaimKey key{c->stream, c->correlation};
    if (*op == "release") {
      if (!with_released) open.erase(key);
      continue;
    }
    if (*op != "claim") continue;
    if (auto found = open.find(key); found != open.end()) c->recorded = c->recorded || found->second.recorded;
    open[key] = std::move(*c);
  }
  return open;
}

// flock without waiting (`how`: LOCK_EX or LOCK_SH); EINTR is retried.
bool try_lock(int fd, int how = LOCK_EX) {
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The owner ids in `dir` whose lock file is in place.
std::vector<std::string> owner_ids(const std::filesystem::path& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return ids;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || name == kReapLock || !name.ends_with(kLockSuffix)) continue;
    ids.push_back(name.substr(0, name.size() - kLockSuffix.size()));
  }
  return ids;
}

std::filesystem::path lock_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + std::string(kLockSuffix));
}
std::filesystem::path runs_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + std::string(kRunsSuffix));
}

// What an owner's lock file tells: its owner lives (the file is locked), has ended (the lock could
// be taken), or nothing (gone meanwhile, or not a regular file: passed over). An ended owner stays
// ended (its lock file was locked before it had its name, and its id is never used again), so the
// lock is let go at once: a closer holds one descriptor at a time however many owners have ended.
// The lock is taken shared: it fails against the owner's exclusive one alone, never against
// another process judging the same owner at that moment, which would make an ended owner look
// live to both (and a closer holding the closers' lock then close nothing, while the other
// leaves the closing to it).
enum class OwnerState { Live, Ended, Unknown };

OwnerState judge_owner(const std::filesystem::path& dir, std::string_view id) {
  const OwnerFile lock = open_owner_file(lock_path(dir, id), O_RDONLY);
  if (lock.fd < 0) return OwnerState::Unknown;
  const bool ended = try_lock(lock.fd, LOCK_SH);
  ::close(lock.fd);
  return ended ? OwnerState::Ended : OwnerState::Live;
}

bool any_ended(const std::filesystem::path& dir) {
  for (const std::string& id : owner_ids(dir)) {
    if (judge_owner(dir, id) == OwnerState::Ended) return true;
  }
  return false;
}

// A run's mark: "<correlation>-<digest of the stream>.taken", a plain file name whatever the stream
// holds.
std::string mark_name(std::string_view stream, const uuid::Uuid& correlation) {
  return correlation.to_string() + "-" + crypto::sha256_hex({stream}).substr(0, 32) + std::string(kMarkSuffix);
}

// A mark's text: the claim line with the taking owner's id first.
std::string mark_text(std::string_view owner, const RunClaim& claim) {
  std::string out = "{\"owner\":";
  json::write_string(out, owner);
  out += ',';
  const std::string line = claim_line(claim);
  out.append(line, 1);
  return out;
}

enum class MarkMade { Made, Exists, Failed };

// Makes the mark `name` holding `text` in one step, the link(2) of a file already written: of the
// processes that make one mark at once exactly one succeeds, and no mark is seen half-written.
MarkMade make_mark(const std::filesystem::path& marks, const std::string& name, std::string_view text) {
  const std::filesystem::path target = marks / name;
  int fd = ::open(marks.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    const bool written = write_all(fd, text);
    const int linked = written ? ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) : -1;
    const int err = errno;
    ::close(fd);
    if (linked == 0) return MarkMade::Made;
    if (written && err == EEXIST) return MarkMade::Exists;
  }
  // Where unnamed files cannot be linked: a hidden name (which nothing reads as a mark), linked.
  const std::filesystem::path hidden =
      marks / fmt::format(".{}.{}.tmp", name, uuid::Uuid::new_v4().to_string().substr(0, 8));
  fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOwnerFileFlags, 0644);
  if (fd < 0) return MarkMade::Failed;
  const bool written = write_all(fd, text);
  ::close(fd);
  const int linked = written ? ::link(hidden.c_str(), target.c_str()) : -1;
  const int err = errno;
  ::unlink(hidden.c_str());
  if (linked == 0) return MarkMade::Made;
  return written && err == EEXIST ? MarkMade::Exists : MarkMade::Failed;
}

struct Mark {
  std::string owner;
  RunClaim claim;
};

// The mark of a run: none when there is no such file. Error: a file that is not a regular one or
// not a mark, named in a warning.
std::expected<std::optional<Mark>, std::monostate> read_mark(const std::filesystem::path& file) {
  auto read = fs::read_regular_file(file, {.follow_links = false, .max_bytes = kMaxMarkBytes});
  if (!read) {
    if (read.error().err == ENOENT && !read.error().not_regular) return std::nullopt;
    warn_skipped(file, read.error().err == EFBIG ? std::string("not a mark of a taken run")
                                                 : skip_reason(read.error().err, read.error().not_regular));
    return std::unexpected(std::monostate{});
  }
  std::string_view text = *read;
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto value = json::parse(text);
  std::optional<std::string> owner;
  std::optional<RunClaim> claim;
  if (value && value->is_object()) {
    owner = text_member(*value, "owner");
    claim = parse_claim(*value);
  }
  if (!owner || !claim) {
    warn_skipped(file, "not a mark of a taken run");
    return std::unexpected(std::monostate{});
  }
  return Mark{std::move(*owner), std::move(*claim)};
}

// The runs marked by each owner, read from every mark in the owners' directory `marks`.
std::map<std::string, std::vector<RunClaim>> marks_by_owner(const std::filesystem::path& marks) {
  std::map<std::string, std::vector<RunClaim>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(marks, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || !name.ends_with(kMarkSuffix)) continue;
    if (auto mark = read_mark(it->path()); mark && *mark) out[(*mark)->owner].push_back(std::move((*mark)->claim));
  }
  return out;
}

events::Event run_event(const std::string& stream, events::EventKind kind, std::string_view source,
                        const uuid::Uuid& correlation) {
  return events::Event::create(stream, std::move(kind), std::string(source)).with_correlation(correlation);
}

// The events that close the claimed run, none when it is closed already or was never requested.
std::vector<events::Event> closing_events(const std::vector<events::Event>& stream, const RunClaim& claim,
                                          std::set<std::string>& completed_steps, std::string_view error) {
  bool requested = false, workflow_open = false, uncorrelated_request = false;
  for (const events::Event& e : stream) {
    if (!e.correlation_id) {
      const auto* r = e.kind.get_if<events::PipelineRequested>();
      uncorrelated_request = uncorrelated_request || (r && r->pipeline == claim.pipeline);
      continue;
    }
    if (*e.correlation_id != claim.correlation) continue;
    if (const auto* r = e.kind.get_if<events::PipelineRequested>()) {
      requested = requested || r->pipeline == claim.pipeline;
    } else if (const auto* c = e.kind.get_if<events::PipelineCompleted>()) {
      if (c->pipeline == claim.pipeline) return {};
    } else if (e.kind.get_if<events::WorkflowStarted>()) {
      workflow_open = true;
    } else if (e.kind.get_if<events::WorkflowCompleted>()) {
      workflow_open = false;
    } else if (const auto* n = e.kind.get_if<events::WorkflowNodeCompleted>(); n && n->success) {
      completed_steps.insert(n->node_id);
    }
  }
  // Only a run whose request is in the log is closed: a claim written just before an append that
  // never happened closes nothing, nor does one naming a correlation no request carries. A request
  // recorded without a correlation is served under one its server gave it, which only the claim
  // and the run's own events carry.
  if (!requested && !(claim.recorded && uncorrelated_request)) return {};
  std::vector<events::Event> out;
  if (workflow_open) {
    out.push_back(run_event(claim.stream, events::WorkflowCompleted{false}, kEngineSource, claim.correlation));
  }
  out.push_back(run_event(claim.stream,
                          events::PipelineCompleted{claim.pipeline, false, std::nullopt, std::string(error)},
                          closing_source(claim.kind), claim.correlation));
  return out;
}

// Whether a run of one of `correlations` is open in its stream's events: no PipelineCompleted of it.
bool any_open(const std::vector<events::Event>& stream, const std::vector<uuid::Uuid>& correlations) {
  std::set<uuid::Uuid> open(correlations.begin(), correlations.end());
  for (const events::Event& e : stream) {
    if (e.correlation_id && e.kind.get_if<events::PipelineCompleted>()) open.erase(*e.correlation_id);
  }
  return !open.empty();
}

std::mutex g_current_mutex;
std::shared_ptr<RunOwner> g_current;
thread_local std::shared_ptr<RunOwner> t_current;

std::shared_ptr<RunOwner> current_owner() {
  if (t_current) return t_current;
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

}  // namespace

std::optional<std::filesystem::path> owners_dir(const events::StoreBackend& backend) {
  const auto* sqlite = std::get_if<events::StoreBackend::Sqlite>(&backend.location);
  if (!sqlite || sqlite->path.empty() || sqlite->path == ":memory:") return std::nullopt;
  return std::filesystem::path(sqlite->path.string() + "-owners");
}

RunOwner::RunOwner(std::filesystem::path dir, std::string id, int lock_fd, int runs_fd, int pid)
    : dir_(std::move(dir)), id_(std::move(id)), lock_fd_(lock_fd), runs_fd_(runs_fd), pid_(pid) {}

std::expected<std::shared_ptr<RunOwner>, std::string> RunOwner::register_in(const std::filesystem::path& given) {
  auto failed = [&](int err) {
    return std::unexpected(
        fmt::format("cannot register this process as a run owner in {}: {}", given.string(), task::os_error_text(err)));
  };
  std::error_code ec;
  // The files are removed by name when the owner goes: a later change of the working directory
  // (a library's host may change it) must not point them elsewhere.
  const std::filesystem::path dir = std::filesystem::absolute(given, ec);
  if (ec) return failed(ec.value());
  std::filesystem::create_directories(dir, ec);
  if (ec) return failed(ec.value());
  const std::string id = fmt::format("{}-{}", ::getpid(), uuid::Uuid::new_v4().to_string().substr(0, 8));
  const std::filesystem::path final_lock = lock_path(dir, id);
  // The lock file appears under its name already locked, so no closer can take it for a dead one:
  // an unnamed file is locked and then linked in; where that cannot be done, a hidden name (which
  // closers pass over) is locked and renamed.
  const std::string info = fmt::format("{{\"pid\":{},\"started_at\":\"{}\"}}\n", ::getpid(),
                                       time::format_rfc3339_utc(time::Timestamp::now()));
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    if (!try_lock(fd) || !write_all(fd, info) ||
        ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, final_lock.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    const std::filesystem::path hidden = dir / ("." + id + ".lock.tmp");
    fd = ::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | kOwnerFileFlags, 0644);
    if (fd < 0) return failed(errno);
    if (!try_lock(fd) || !write_all(fd, info) || ::rename(hidden.c_str(), final_lock.c_str()) != 0) {
      const int err = errno;
      ::unlink(hidden.c_str());
      ::close(fd);
      return failed(err);
    }
  }
  const int runs = ::open(runs_path(dir, id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | kOwnerFileFlags, 0644);
  if (runs < 0) {
    const int err = errno;
    ::unlink(final_lock.c_str());
    ::close(fd);
    return failed(err);
  }
  return std::shared_ptr<RunOwner>(new RunOwner(dir, id, fd, runs, ::getpid()));
}

RunOwner::~RunOwner() {
  std::lock_guard lock(mutex_);
  if (open_.empty() && ::getpid() == pid_) {
    ::unlink(runs_path(dir_, id_).c_str());
    ::unlink(lock_path(dir_, id_).c_str());
  }
  if (runs_fd_ >= 0) ::close(runs_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void RunOwner::write_line(const std::string& line) {
  if (runs_fd_ >= 0) (void)write_all(runs_fd_, line);
}

void RunOwner::claim(const RunClaim& claim) {
  std::lock_guard lock(mutex_);
  ClaimKey key{claim.stream, claim.correlation};
  if (!open_.emplace(key, OpenClaim{claim, false}).second) return;
  write_line(claim_line(claim));
}

Take RunOwner::take(const RunClaim& claim) {
  std::lock_guard lock(mutex_);
  ClaimKey key{claim.stream, claim.correlation};
  if (open_.contains(key)) return Take::Held;
  const MarkMade made = make_mark(dir_, mark_name(claim.stream, claim.correlation), mark_text(id_, claim));
  if (made == MarkMade::Exists) return Take::Lost;
  // A mark that cannot be made at all (the directory is not writable) leaves the run to this
  // process unmarked: it is run rather than left to nobody.
  open_.emplace(key, OpenClaim{claim, made == MarkMade::Made});
  write_line(claim_line(claim));
  return Take::Taken;
}

void RunOwner::release(std::string_view stream, const uuid::Uuid& correlation) {
  // Other processes act on the mark and the claims: the run's completion is on the disk first.
  (void)events::sync_before_effect();
  std::lock_guard lock(mutex_);
  auto found = open_.find(ClaimKey{std::string(stream), correlation});
  if (found == open_.end()) return;
  // The mark goes first: a process ending between the two leaves a claim the log shows closed.
  if (found->second.marked) ::unlink((dir_ / mark_name(stream, correlation)).c_str());
  open_.erase(found);
  write_line(release_line(stream, correlation));
  ++released_;
  // A long-lived serve would grow its file by every run: rewrite it once most lines are spent.
  if (released_ >= 1024 && released_ > 4 * open_.size()) compact();
}

std::size_t RunOwner::open_claims() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void RunOwner::compact() {
  const std::filesystem::path next = dir_ / ("." + id_ + ".runs.tmp");
  // Made afresh: whatever has that name (a link, a FIFO) is not written through.
  ::unlink(next.c_str());
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | kOwnerFileFlags, 0644);
  if (fd < 0) return;
  std::string text;
  for (const auto& [key, c] : open_) text += claim_line(c.claim);
  if (!write_all(fd, text) || ::rename(next.c_str(), runs_path(dir_, id_).c_str()) != 0) {
    ::close(fd);
    ::unlink(next.c_str());
    return;
  }
  ::close(runs_fd_);
  runs_fd_ = fd;
  released_ = 0;
}

CurrentOwnerScope::CurrentOwnerScope(std::shared_ptr<RunOwner> owner) {
  std::lock_guard lock(g_current_mutex);
  previous_ = std::exchange(g_current, std::move(owner));
}

CurrentOwnerScope::~CurrentOwnerScope() {
  std::lock_guard lock(g_current_mutex);
  g_current = std::move(previous_);
}

ThreadOwnerScope::ThreadOwnerScope(std::shared_ptr<RunOwner> owner) : previous_(std::exchange(t_current, std::move(owner))) {}

ThreadOwnerScope::~ThreadOwnerScope() { t_current = std::move(previous_); }

std::shared_ptr<RunOwner> thread_owner() { return t_current; }

void claim_current_run(const RunClaim& claim) {
  if (auto owner = current_owner()) owner->claim(claim);
}

void release_current_run(std::string_view stream, const uuid::Uuid& correlation) {
  if (auto owner = current_owner()) owner->release(stream, correlation);
}

CloseOutcome close_ended_runs(const std::filesystem::path& dir, events::EventStore& store, const AppendEvent& append) {
  CloseOutcome out;
  // Files passed over beyond the few named are counted in one line, however the closing ends.
  struct CountSkipped {
    ~CountSkipped() { report_skipped(); }
  } count_skipped;
  if (!any_ended(dir)) return out;
  const std::filesystem::path reap_path = dir / kReapLock;
  const OwnerFile reap_file = open_owner_file(reap_path, O_RDWR | O_CREAT);
  const int reap = reap_file.fd;
  if (reap < 0) {
    out.error = "cannot use " + reap_path.string();
    return out;
  }
  // Another process is closing: the work is its own, this one goes on at once.
  if (!try_lock(reap)) {
    ::close(reap);
    return out;
  }
  // Judged again under the closers' lock: a closer that finished meanwhile removed its owners.
  std::vector<std::string> ended;
  // Owners that live, or whose lock file was passed over: the runs they have marked are theirs.
  std::set<std::string> not_ended;
  // The correlations of every run a live owner has claimed, by stream, its releases not counted
  // (see the header comment).
  std::map<std::string, std::vector<uuid::Uuid>> live;
  bool live_unread = false;
  for (const std::string& id : owner_ids(dir)) {
    const OwnerState owner = judge_owner(dir, id);
    if (owner == OwnerState::Ended) {
      ended.push_back(id);
      continue;
    }
    not_ended.insert(id);
    if (owner == OwnerState::Live) {
      auto claims = read_claims(runs_path(dir, id), true);
      if (!claims) live_unread = true;
      for (const auto& [key, c] : claims.value_or(std::map<ClaimKey, RunClaim>{})) {
        live[key.first].push_back(key.second);
      }
    }
  }
  // What a live owner runs cannot be told: nothing is closed.
  if (live_unread) out.error = "the claims of a live kelo process cannot be read";
  bool stopped = live_unread;
  const std::filesystem::path& marks = dir;
  // A run an owner marked and ended before its claim line was written is its run too.
  auto marked = stopped ? std::map<std::string, std::vector<RunClaim>>{} : marks_by_owner(marks);
  // Whether the owner a mark names lives (or may: its lock file was passed over). One that
  // registered after the judgement above is judged now; a name that is no owner's lives nowhere.
  const std::set<std::string> ended_ids(ended.begin(), ended.end());
  auto holder_lives = [&](const std::string& owner) {
    if (not_ended.contains(owner)) return true;
    if (ended_ids.contains(owner) || owner.empty() || owner.starts_with('.') ||
        owner.find('/') != std::string::npos) {
      return false;
    }
    struct stat st {};
    if (::lstat(lock_path(dir, owner).c_str(), &st) != 0) return false;
    return judge_owner(dir, owner) != OwnerState::Ended;
  };
  for (const std::string& id : ended) {
    if (stopped) break;
    auto claims = read_claims(runs_path(dir, id));
    // Passed over, files and all: they may hold claims a later process can read.
    if (!claims) continue;
    for (const RunClaim& c : marked[id]) claims->try_emplace(ClaimKey{c.stream, c.correlation}, c);
    bool keep = false;  // a run of this owner's is left for a later closer: so are its files
    for (const auto& [key, claim] : *claims) {
      const std::filesystem::path mark_file = marks / mark_name(claim.stream, claim.correlation);
      auto mark = read_mark(mark_file);
      if (!mark) {
        keep = true;
        continue;
      }
      // A run another owner has taken is that owner's to run and close.
      if (*mark && (*mark)->owner != id && holder_lives((*mark)->owner)) continue;
      const bool own_mark = *mark && (*mark)->owner == id;
      bool made = false;
      if (!*mark) {
        // Taken in the ended owner's name while it is judged, so that no serve starts it meanwhile.
        const MarkMade m = make_mark(marks, mark_name(claim.stream, claim.correlation), mark_text(id, claim));
        if (m == MarkMade::Exists) {
          auto now = read_mark(mark_file);
          if (!now || (*now && holder_lives((*now)->owner))) continue;
        }
        made = m == MarkMade::Made;
      }
      // The mark goes once the run is settled here; a mark of an owner that is not live is gone with it.
      auto drop_mark = [&] {
        if (made || (*mark && !holder_lives((*mark)->owner))) ::unlink(mark_file.c_str());
      };
      auto events = store.read_stream(claim.stream, 1);
      if (!events) {
        out.error = fmt::format("failed to read stream {}: {}", claim.stream, events.error().to_string());
        stopped = true;
      }
      // A closer that stops leaves the directory as it found it, for the next.
      if (stopped) {
        if (made) ::unlink(mark_file.c_str());
        break;
      }
      if (auto it = live.find(claim.stream); it != live.end() && any_open(*events, it->second)) {
        // Left while a live process runs one of the stream's runs; a run this owner had marked as
        // its own is closed by a later closer.
        if (own_mark) {
          keep = true;
        } else if (made) {
          ::unlink(mark_file.c_str());
        }
        continue;
      }
      ClosedRun closed{claim.kind, claim.stream, claim.pipeline, {}};
      auto closing = closing_events(*events, claim, closed.completed_steps, kEndedProcessError);
      if (closing.empty()) {
        drop_mark();
        continue;
      }
      // What the dead run asked a human closes with it (a denial the log refuses is made again by
      // the next closer, which reads the stream afresh).
      (void)approval::deny_open_requests(store, claim.stream, kEndedProcessError, append);
      for (events::Event& e : closing) {
        if (auto r = append(std::move(e)); !r) {
          out.error = "failed to append event: " + r.error().to_string();
          stopped = true;
          break;
        }
      }
      if (stopped) {
        if (made) ::unlink(mark_file.c_str());
        break;
      }
      drop_mark();
      out.closed.push_back(std::move(closed));
    }
    if (!stopped && !keep) {
      ::unlink(runs_path(dir, id).c_str());
      ::unlink(lock_path(dir, id).c_str());
    }
  }
  ::flock(reap, LOCK_UN);
  ::close(reap);
  if (!out.closed.empty()) (void)store.checkpoint();
  return out;
}

std::vector<RunClaim> RunOwner::claims() const {
  std::lock_guard lock(mutex_);
  std::vector<RunClaim> out;
  for (const auto& [key, c] : open_) out.push_back(c.claim);
  return out;
}

std::size_t close_own_runs(RunOwner& owner, events::EventStore& store, const AppendEvent& append,
                           std::string_view error, const std::function<bool(const RunClaim&)>& which) {
  std::size_t closed = 0;
  for (const RunClaim& claim : owner.claims()) {
    if (which && !which(claim)) continue;
    auto events = store.read_stream(claim.stream, 1);
    if (!events) continue;
    std::set<std::string> steps;
    bool logged = true;
    for (events::Event& e : closing_events(*events, claim, steps, error)) {
      logged = logged && append(std::move(e)).has_value();
    }
    if (!logged) continue;
    owner.release(claim.stream, claim.correlation);
    ++closed;
  }
  return closed;
}

std::expected<StartedOwner, std::string> start_owner(const events::StoreBackend& backend, events::EventStore& store) {
  StartedOwner out;
  auto dir = owners_dir(backend);
  if (!dir) return out;
  auto owner = RunOwner::register_in(*dir);
  if (!owner) return std::unexpected(owner.error());
  out.owner = std::move(*owner);
  out.closed = close_ended_runs(*dir, store, [&](events::Event e) { return store.append(e); });
  return out;
}

std::expected<std::unique_ptr<DrivenRuns>, std::string> DrivenRuns::start(const events::StoreBackend& backend,
                                                                           events::EventStore& store) {
  auto started = start_owner(backend, store);
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<DrivenRuns> out(new DrivenRuns());
  out->owner_ = std::move(started->owner);
  out->closed_ = std::move(started->closed);
  if (out->owner_) out->scope_.emplace(out->owner_);
  return out;
}

std::optional<long> live_run_pid(const std::filesystem::path& dir, events::EventStore& store, std::string_view stream) {
  for (const std::string& id : owner_ids(dir)) {
    auto claims = read_claims(runs_path(dir, id));
    if (!claims) continue;
    std::vector<uuid::Uuid> correlations;
    for (const auto& [key, claim] : *claims)
      if (claim.stream == stream) correlations.push_back(claim.correlation);
    if (correlations.empty() || judge_owner(dir, id) != OwnerState::Live) continue;
    auto events = store.read_stream(stream, 1);
    if (!events || !any_open(*events, correlations)) continue;
    // An owner's id begins with the pid of the process that registered it.
    char* end = nullptr;
    const long pid = std::strtol(id.c_str(), &end, 10);
    report_skipped();
    return end != id.c_str() && *end == '-' ? pid : 0;
  }
  report_skipped();
  return std::nullopt;
}

void close_ended_runs_quietly(const events::StoreBackend& backend) {
  auto dir = owners_dir(backend);
  if (!dir) return;
  if (!any_ended(*dir)) {
    report_skipped();
    return;
  }
  auto store = events::open_store(backend);
  if (!store) return;
  events::EventStore& s = **store;
  (void)close_ended_runs(*dir, s, [&](events::Event e) { return s.append(e); });
}

ClaimingStore::ClaimingStore(events::EventStorePtr inner, std::shared_ptr<RunOwner> owner, ClaimFor claim_for,
                             bool take)
    : inner_(std::move(inner)), owner_(std::move(owner)), claim_for_(std::move(claim_for)), take_(take) {}

void ClaimingStore::claim(const events::Event& event) {
  if (!owner_ || !claim_for_ || !event.kind.get_if<events::PipelineRequested>()) return;
  auto claim = claim_for_(event);
  if (!claim) return;
  // A request lost to another process (one that reuses a correlation) is that process's to run.
  if (take_) {
    (void)owner_->take(*claim);
  } else {
    owner_->claim(*claim);
  }
}

events::StoreResult<std::uint64_t> ClaimingStore::append(events::Event& event) {
  claim(event);
  return inner_->append(event);
}

events::StoreResult<void> ClaimingStore::append_batch(std::span<events::Event> events, std::size_t* failed_index) {
  for (const auto& event : events) claim(event);
  return inner_->append_batch(events, failed_index);
}

events::StoreResult<std::vector<events::Event>> ClaimingStore::read_stream(std::string_view stream_id,
                                                                           std::uint64_t from_seq) {
  return inner_->read_stream(stream_id, from_seq);
}

events::StoreResult<std::vector<events::Event>> ClaimingStore::read_stream_batch(std::string_view stream_id,
                                                                                 std::uint64_t from_seq,
                                                                                 std::uint64_t limit) {
  return inner_->read_stream_batch(stream_id, from_seq, limit);
}

events::StoreResult<std::vector<events::Event>> ClaimingStore::read_all(std::uint64_t from_global_seq,
                                                                        std::uint64_t limit) {
  return inner_->read_all(from_global_seq, limit);
}

events::StoreResult<std::vector<std::pair<std::uint64_t, events::Event>>> ClaimingStore::read_all_with_ids(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  return inner_->read_all_with_ids(from_global_seq, limit);
}

events::StoreResult<std::vector<events::StoredEvent>> ClaimingStore::read_kinds(
    std::span<const std::string_view> kind_tags, std::uint64_t from_global_seq, std::uint64_t limit) {
  return inner_->read_kinds(kind_tags, from_global_seq, limit);
}

events::StoreResult<std::vector<events::StoredEvent>> ClaimingStore::read_stream_family(
    std::string_view stream_id, std::string_view prefix, std::uint64_t from_global_seq, std::uint64_t limit) {
  return inner_->read_stream_family(stream_id, prefix, from_global_seq, limit);
}

events::StoreResult<std::uint64_t> ClaimingStore::max_global_id() { return inner_->max_global_id(); }

events::StoreResult<std::uint64_t> ClaimingStore::last_sequence(std::string_view stream_id) {
  return inner_->last_sequence(stream_id);
}

events::StoreResult<std::uint64_t> ClaimingStore::count(std::string_view stream_id,
                                                        std::optional<std::string_view> kind_tag) {
  return inner_->count(stream_id, kind_tag);
}

events::StoreResult<events::ChainCounts> ClaimingStore::verify_chain(std::string_view stream_id) {
  return inner_->verify_chain(stream_id);
}

events::StoreResult<std::vector<std::pair<std::string, std::uint64_t>>> ClaimingStore::list_streams() {
  return inner_->list_streams();
}

events::StoreResult<std::vector<events::Event>> ClaimingStore::find_unmatched(std::string_view kind_tag,
                                                                              std::string_view matching_kind_tag) {
  return inner_->find_unmatched(kind_tag, matching_kind_tag);
}

events::StoreResult<void> ClaimingStore::checkpoint() { return inner_->checkpoint(); }

}  // namespace kelo::handlers
