#include "handlers/liveness.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "approval/close_requests.hpp"
#include "events/event_kind.hpp"
#include "events/store/factory.hpp"
#include "handlers/run_types.hpp"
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

// Names a file of the owners' directory that kelo passes over, once per process however often it
// meets it.
void warn_skipped(const std::filesystem::path& file, std::string_view why) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard lock(mutex);
  if (!warned.insert(file.string()).second) return;
  std::string line = fmt::format("warning: skipped {}: {}\n", file.string(), why);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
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
    auto stream = text_member(*line, "stream");
    auto corr_text = text_member(*line, "correlation");
    if (!op || !stream || !corr_text) continue;
    auto corr = uuid::parse(*corr_text);
    if (!corr) continue;
    ClaimKey key{*stream, *corr};
    if (*op == "release") {
      if (!with_released) open.erase(key);
      continue;
    }
    if (*op != "claim") continue;
    RunClaim c;
    c.kind = kind_of_word(text_member(*line, "kind"));
    c.stream = *stream;
    c.pipeline = text_member(*line, "pipeline").value_or("");
    c.correlation = *corr;
    const json::Value* recorded = line->find("recorded");
    c.recorded = recorded && recorded->as_bool().value_or(false);
    if (auto found = open.find(key); found != open.end()) c.recorded = c.recorded || found->second.recorded;
    open[key] = std::move(c);
  }
  return open;
}

// flock without waiting; EINTR is retried.
bool try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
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

// What an owner's lock file tells: its owner lives (the file is locked), has ended (the lock was
// taken: `fd` holds it), or nothing (gone meanwhile, or not a regular file: passed over).
struct OwnerState {
  enum { Live, Ended, Unknown } state = Unknown;
  int fd = -1;
};

OwnerState judge_owner(const std::filesystem::path& dir, std::string_view id) {
  const OwnerFile lock = open_owner_file(lock_path(dir, id), O_RDONLY);
  if (lock.fd < 0) return {};
  if (try_lock(lock.fd)) return {OwnerState::Ended, lock.fd};
  ::close(lock.fd);
  return {OwnerState::Live};
}

bool any_ended(const std::filesystem::path& dir) {
  for (const std::string& id : owner_ids(dir)) {
    if (const OwnerState owner = judge_owner(dir, id); owner.state == OwnerState::Ended) {
      ::close(owner.fd);
      return true;
    }
  }
  return false;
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
  if (!open_.emplace(key, claim).second) return;
  write_line(claim_line(claim));
}

void RunOwner::release(std::string_view stream, const uuid::Uuid& correlation) {
  std::lock_guard lock(mutex_);
  if (open_.erase(ClaimKey{std::string(stream), correlation}) == 0) return;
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
  for (const auto& [key, c] : open_) text += claim_line(c);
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

void claim_current_run(const RunClaim& claim) {
  if (auto owner = current_owner()) owner->claim(claim);
}

void release_current_run(std::string_view stream, const uuid::Uuid& correlation) {
  if (auto owner = current_owner()) owner->release(stream, correlation);
}

CloseOutcome close_ended_runs(const std::filesystem::path& dir, events::EventStore& store, const AppendEvent& append) {
  CloseOutcome out;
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
  struct Ended {
    std::string id;
    int fd;
  };
  std::vector<Ended> ended;
  // The correlations of every run a live owner has claimed, by stream, its releases not counted
  // (see the header comment).
  std::map<std::string, std::vector<uuid::Uuid>> live;
  bool live_unread = false;
  for (const std::string& id : owner_ids(dir)) {
    const OwnerState owner = judge_owner(dir, id);
    if (owner.state == OwnerState::Ended) {
      ended.push_back({id, owner.fd});
    } else if (owner.state == OwnerState::Live) {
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
  for (const Ended& owner : ended) {
    if (!stopped) {
      auto claims = read_claims(runs_path(dir, owner.id));
      // Passed over, files and all: they may hold claims a later process can read.
      if (!claims) {
        ::close(owner.fd);
        continue;
      }
      for (const auto& [key, claim] : *claims) {
        auto events = store.read_stream(claim.stream, 1);
        if (!events) {
          out.error = fmt::format("failed to read stream {}: {}", claim.stream, events.error().to_string());
          stopped = true;
          break;
        }
        if (auto it = live.find(claim.stream); it != live.end() && any_open(*events, it->second)) continue;
        ClosedRun closed{claim.kind, claim.stream, claim.pipeline, {}};
        auto closing = closing_events(*events, claim, closed.completed_steps, kEndedProcessError);
        if (closing.empty()) continue;
        // What the dead run asked a human closes with it (a denial the log refuses is made again by
        // the next closer, which reads the stream afresh).
        (void)approval::deny_open_requests(*events, kEndedProcessError, append);
        for (events::Event& e : closing) {
          if (auto r = append(std::move(e)); !r) {
            out.error = "failed to append event: " + r.error().to_string();
            stopped = true;
            break;
          }
        }
        if (stopped) break;
        out.closed.push_back(std::move(closed));
      }
      if (!stopped) {
        ::unlink(runs_path(dir, owner.id).c_str());
        ::unlink(lock_path(dir, owner.id).c_str());
      }
    }
    ::close(owner.fd);
  }
  ::flock(reap, LOCK_UN);
  ::close(reap);
  if (!out.closed.empty()) (void)store.checkpoint();
  return out;
}

std::vector<RunClaim> RunOwner::claims() const {
  std::lock_guard lock(mutex_);
  std::vector<RunClaim> out;
  for (const auto& [key, c] : open_) out.push_back(c);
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

void close_ended_runs_quietly(const events::StoreBackend& backend) {
  auto dir = owners_dir(backend);
  if (!dir || !any_ended(*dir)) return;
  auto store = events::open_store(backend);
  if (!store) return;
  events::EventStore& s = **store;
  (void)close_ended_runs(*dir, s, [&](events::Event e) { return s.append(e); });
}

ClaimingStore::ClaimingStore(events::EventStorePtr inner, std::shared_ptr<RunOwner> owner, ClaimFor claim_for)
    : inner_(std::move(inner)), owner_(std::move(owner)), claim_for_(std::move(claim_for)) {}

events::StoreResult<std::uint64_t> ClaimingStore::append(events::Event& event) {
  if (owner_ && claim_for_ && event.kind.get_if<events::PipelineRequested>()) {
    if (auto claim = claim_for_(event)) owner_->claim(*claim);
  }
  return inner_->append(event);
}

events::StoreResult<void> ClaimingStore::append_batch(std::span<events::Event> events, std::size_t* failed_index) {
  if (owner_ && claim_for_) {
    for (const auto& event : events) {
      if (!event.kind.get_if<events::PipelineRequested>()) continue;
      if (auto claim = claim_for_(event)) owner_->claim(*claim);
    }
  }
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
