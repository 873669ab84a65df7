#include "runtime/shell/shell_pool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::runtime {

namespace {

// Time-outs may be as large as 2^64-1 seconds: saturate instead of overflowing the clock.
task::Deadline deadline_in(std::chrono::nanoseconds d) {
  if (d >= std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 30))) {
    return task::deadline_after(std::chrono::hours(24 * 365 * 30));
  }
  return task::deadline_after(d);
}

// The physical form of a directory: its links resolved; nothing when it cannot be resolved.
std::optional<std::string> physical_directory(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The current directory of a live process, as a path that names it now: nothing when it was
// removed (or replaced) since the process entered it, or cannot be read.
std::optional<std::string> process_directory(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    if (target.size() > (1u << 16)) return std::nullopt;
    target.resize(target.size() * 2);
  }
  struct stat there{};
  struct stat named{};
  if (::stat(link.c_str(), &there) != 0 || ::stat(target.c_str(), &named) != 0) return std::nullopt;
  if (there.st_dev != named.st_dev || there.st_ino != named.st_ino) return std::nullopt;
  return target;
}

// The walls of a shell started in `working_dir`, its start bounded by `start_bound` and `cancel`.
std::optional<ShellWalls> walls_of(const ShellPoolSettings& settings, std::string_view working_dir,
                                   std::chrono::nanoseconds start_bound, const task::CancelToken* cancel) {
  if (!settings.walls) return std::nullopt;
  return ShellWalls{std::string(working_dir), std::chrono::duration_cast<std::chrono::milliseconds>(settings.stop_grace),
                    start_bound, cancel, settings.writable_roots, settings.project_writable};
}

// Whether the next command of a parked session runs in it: the shell lives, and its walls still hold
// the files they were made with.
bool usable(ShellSession& s) { return !s.exited() && !s.walls_changed(); }

// How long a shell started ahead of its first command may take to start.
constexpr std::chrono::seconds kPrestartBound{60};
// How far back the runs that took a shell count for the number kept ready.
constexpr std::chrono::seconds kLoadWindow{60};

// How long the start of a command's shell may take: the command's time-out, but never less than a
// start may take on a busy machine, so that no time-out a call is given makes the walls give way.
std::chrono::nanoseconds start_bound(std::chrono::nanoseconds timeout) {
  constexpr std::chrono::nanoseconds kFloor = std::chrono::seconds(10);
  constexpr std::chrono::nanoseconds kFar = std::chrono::hours(24 * 365);
  return std::clamp(timeout, kFloor, kFar);
}

}  // namespace

std::shared_ptr<ShellSessionPool> ShellSessionPool::create(ShellPoolSettings settings, ShellPoolPublisher publisher) {
  auto pool = std::shared_ptr<ShellSessionPool>(new ShellSessionPool(std::move(settings), std::move(publisher)));
  pool->start_reaper();
  return pool;
}

ShellSessionPool::ShellSessionPool(ShellPoolSettings settings, ShellPoolPublisher publisher)
    : settings_(std::move(settings)), publisher_(std::move(publisher)) {}

ShellSessionPool::~ShellSessionPool() {
  starters_stop_.cancel();
  std::vector<task::Task> starters;
  {
    std::lock_guard<std::mutex> g(mutex_);
    starters.swap(starters_);
  }
  for (task::Task& t : starters) {
    if (t.joinable()) (void)t.join();
  }
  reaper_stop_.cancel();
  // On the reaper thread itself (it held the last reference) join lets the thread go instead.
  if (reaper_.joinable()) (void)reaper_.join();
}

void ShellSessionPool::start_reaper() {
  std::lock_guard<std::mutex> g(reaper_mutex_);
  if (reaper_.joinable()) return;
  std::weak_ptr<ShellSessionPool> weak = weak_from_this();
  task::CancelToken stop = reaper_stop_;
  auto interval = settings_.reap_interval;
  auto t = task::Task::spawn(
      [weak, stop, interval] {
        for (;;) {
          if (stop.wait_for(interval)) return;
          auto pool = weak.lock();
          if (!pool) return;
          pool->reap_idle(task::Clock::now());
        }
      },
      "kelo-shell-reap");
  // Without a thread the pool works on; sessions are then never reaped for idleness.
  if (t) reaper_ = std::move(*t);
}

void ShellSessionPool::publish(const ShellPoolEvent& e) const {
  if (publisher_) publisher_(e);
}

void ShellSessionPool::emit_closed(const std::string& stream_id, std::string_view reason) const {
  publish(ShellSessionClosedInfo{stream_id, std::string(reason)});
}

void ShellSessionPool::pkill_children(pid_t pid) const {
  process::SpawnOptions o;
  o.argv = {settings_.pkill_path, "-TERM", "-P", std::to_string(pid)};
  o.stdin_mode = process::Stdio::Inherit;
  o.stdout_mode = process::Stdio::Inherit;
  o.stderr_mode = process::Stdio::Inherit;
  auto c = process::Child::spawn(o);
  if (c) (void)c->wait();
}

ShellSessionPool::Framed ShellSessionPool::run_framed(ShellSession& session, std::chrono::nanoseconds timeout,
                                                       std::string_view command, const task::CancelToken& cancel,
                                                       const std::function<bool()>& before_command) const {
  const ShellError interrupted{ShellError::Kind::Interrupted, {}, {}};
  const FrameMarkers markers = FrameMarkers::fresh();
  const auto pid = session.pid();
  // Cancelled while the shell was being started: the command never reaches it.
  if (cancel.cancelled()) return {std::unexpected(interrupted)};
  if (before_command && !before_command()) return {std::unexpected(ShellError{ShellError::Kind::NotRun, {}, {}})};
  if (auto w = session.write_framed_command(command, markers); !w) return {std::unexpected(w.error())};
  SentinelRead state(markers);
  ShellOutput out;
  auto r = session.read_until_sentinel(state, deadline_in(timeout), out, &cancel);
  if (!r) return {std::unexpected(r.error())};
  if (*r == ReadStatus::Complete) return {std::move(out)};
  if (*r == ReadStatus::Cancelled) {
    session.stop_frame(settings_.stop_grace);
    return {std::unexpected(interrupted), true};
  }
  // Time-out: end the running command's processes, then keep reading the same command (what was
  // gathered stays) for a short grace period. pkill reaches the shell's children; the rest of its
  // process group (their children, which pkill -P misses) gets the same SIGTERM.
  if (pid && !session.exited()) pkill_children(*pid);
  session.terminate_command();
  auto d = session.read_until_sentinel(state, task::deadline_after(settings_.drain_grace), out, &cancel);
  if (!d) return {std::unexpected(d.error())};
  if (*d == ReadStatus::Cancelled) {
    session.stop_frame(settings_.stop_grace);
    return {std::unexpected(interrupted), true};
  }
  if (*d == ReadStatus::Complete) {
    out.exit_code = 124;
    out.timed_out = true;
    return {std::move(out)};
  }
  return {std::unexpected(ShellError{ShellError::Kind::Timeout, {}, timeout})};
}

std::expected<ShellOutput, ShellError> ShellSessionPool::run_outside(std::chrono::nanoseconds timeout,
                                                                     std::string_view session_key,
                                                                     std::string_view command,
                                                                     std::string_view working_dir,
                                                                     const task::CancelToken& cancel,
                                                                     const std::optional<std::string>& judged_dir,
                                                                     const std::function<bool()>& before_command) {
  std::string dir = judged_dir ? *judged_dir
                               : next_directory(session_key, working_dir).value_or(std::string(working_dir));
  // Not interactive whatever the session is: a start-up file a walled command may have written
  // (~/.bashrc) is not read where the walls do not stand.
  auto shell = ShellSession::spawn(std::string(session_key), std::move(dir), settings_.shell_path, false,
                                   settings_.limits, std::nullopt, settings_.withheld_env);
  if (!shell) return std::unexpected(shell.error());
  Framed framed = run_framed(*shell, timeout, command, cancel, before_command);
  // Once: nothing of it is kept, whatever it defined or left running.
  if (!framed.stopped) shell->kill_and_wait();
  end_if_walls_replaced(session_key);
  return std::move(framed.result);
}

void ShellSessionPool::end_if_walls_replaced(std::string_view session_key) {
  std::optional<ShellSession> ended;
  std::string key;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(session_key);
    if (it == sessions_.end() || !it->second.walled() || !it->second.walls_changed()) return;
    ended.emplace(std::move(it->second));
    key = it->first;
    sessions_.erase(it);
  }
  ended->kill_and_wait();
  emit_closed(key, "walls_replaced");
}

std::expected<ShellOutput, ShellError> ShellSessionPool::run(std::chrono::nanoseconds timeout,
                                                             std::string_view session_key, std::string_view command,
                                                             std::string_view working_dir,
                                                             const task::CancelToken& cancel,
                                                             const std::optional<std::string>& judged_dir,
                                                             bool outside_walls,
                                                             const std::function<bool()>& before_command) {
  const ShellError interrupted{ShellError::Kind::Interrupted, {}, {}};
  if (cancel.cancelled()) return std::unexpected(interrupted);
  if (outside_walls) return run_outside(timeout, session_key, command, working_dir, cancel, judged_dir, before_command);
  std::optional<ShellSession> taken;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(session_key);
    if (it != sessions_.end()) {
      taken.emplace(std::move(it->second));
      sessions_.erase(it);
    }
  }
  // A session whose held files were replaced on the outside ends here: the command gets new walls.
  const bool reused = taken && !taken->exited() && !taken->walls_changed();
  if (judged_dir) {
    // Parallel steps of one run share its session: another command may have moved it since this
    // one was judged.
    const auto now = reused ? (taken->pid() ? process_directory(*taken->pid()) : std::nullopt)
                            : physical_directory(std::string(working_dir));
    if (!now || *now != *judged_dir) {
      ShellError moved{ShellError::Kind::Moved,
                       "judged in " + *judged_dir + ", now in " + now.value_or(std::string("an unknown directory")),
                       {}};
      if (reused) {
        std::lock_guard<std::mutex> g(mutex_);
        if (!sessions_.contains(session_key)) sessions_.emplace(std::string(session_key), std::move(*taken));
      }
      return std::unexpected(std::move(moved));
    }
  }
  std::optional<ShellSession> session;
  if (reused) {
    session = std::move(taken);
  } else {
    taken.reset();
    // The shell's start is bounded by the command's time-out, however it starts.
    const auto bound = start_bound(timeout);
    bool outlasted = false;
    session = take_spare(session_key, working_dir, cancel, bound, &outlasted);
    if (outlasted) return std::unexpected(ShellError{ShellError::Kind::Timeout, {}, bound});
    if (session && session->walls_changed()) session.reset();
    if (!session) {
      auto fresh = ShellSession::spawn(std::string(session_key), std::string(working_dir), settings_.shell_path,
                                       settings_.interactive, settings_.limits,
                                       walls_of(settings_, working_dir, bound, &cancel), settings_.withheld_env);
      if (!fresh) return std::unexpected(fresh.error());
      session.emplace(std::move(*fresh));
    }

    std::optional<std::string> evicted_key;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!sessions_.empty() && sessions_.size() >= settings_.max_sessions) {
        auto lru = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
          if (it->second.last_used < lru->second.last_used) lru = it;
        }
        lru->second.kill();
        evicted_key = lru->first;
        sessions_.erase(lru);
      }
    }
    if (evicted_key) emit_closed(*evicted_key, "lru_evict");
    auto pid = session->pid();
    publish(ShellSessionStartedInfo{std::string(session_key), pid ? static_cast<uint32_t>(*pid) : 0u,
                                    settings_.shell_path});
  }

  Framed framed = run_framed(*session, timeout, command, cancel, before_command);
  // The shell taken is replaced once its first command is done, so that starting the next one does
  // not slow that command.
  if (!reused) replace_taken(working_dir);
  std::expected<ShellOutput, ShellError>& result = framed.result;
  const bool stopped = framed.stopped;
  // A shell whose streams ended before the markers (Died: `exit`, or `exec 1>/dev/null` in a shell
  // that lives on), whose stdin refuses the frame, or that outlived the drain can never answer
  // another command: it is killed, with its group, and the next command gets a fresh shell.
  bool broken = stopped || (!result && (result.error().kind == ShellError::Kind::Timeout ||
                                         result.error().kind == ShellError::Kind::Died ||
                                         result.error().kind == ShellError::Kind::StdinWrite));
  if (broken && !stopped) session->kill_and_wait();
  // The session a cut ended is closed as surely as one closed in order; the log says why.
  if (stopped) emit_closed(std::string(session_key), "interrupted");

  if (!broken && !session->exited()) {
    session->last_used = task::Clock::now();
    std::optional<ShellSession> replaced;  // dropped outside the lock
    {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = sessions_.find(session_key);
      if (it != sessions_.end()) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(*session);
      } else {
        sessions_.emplace(std::string(session_key), std::move(*session));
      }
    }
  }
  return std::move(result);
}

void ShellSessionPool::prestart(std::string_view working_dir) {
  // Dropped outside the lock: ending a sandbox waits for it.
  std::vector<ShellSession> stale = stale_spares(working_dir);
  std::lock_guard<std::mutex> g(mutex_);
  top_up_locked(working_dir);
}

void ShellSessionPool::keep_ready(std::string_view working_dir, std::size_t bound) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    ready_.emplace(Ready{std::string(working_dir), std::max<std::size_t>(bound, 1), {}});
  }
  prestart(working_dir);
}

std::size_t ShellSessionPool::spare_target_locked(std::string_view working_dir, task::Clock::time_point now) {
  if (!ready_ || ready_->working_dir != working_dir) return 1;
  while (!ready_->taken.empty() && now - ready_->taken.front() > kLoadWindow) ready_->taken.pop_front();
  return std::clamp<std::size_t>(ready_->taken.size(), 1, ready_->bound);
}

void ShellSessionPool::top_up_locked(std::string_view working_dir) {
  std::erase_if(starters_, [](const task::Task& t) { return !t.joinable() || t.finished(); });
  const std::size_t target = spare_target_locked(working_dir, task::Clock::now());
  auto have = static_cast<std::size_t>(
      std::count_if(spares_.begin(), spares_.end(), [&](const auto& s) { return s->working_dir == working_dir; }));
  for (; have < target && sessions_.size() + spares_.size() < settings_.max_sessions; ++have) {
    if (!start_spare_locked(working_dir)) return;
  }
}

bool ShellSessionPool::start_spare_locked(std::string_view working_dir) {
  auto spare = std::make_shared<Spare>(Spare{std::string(working_dir), task::Clock::now(), false, std::nullopt});
  // The starter is joined by the destructor, so it may hold the pool by its address.
  auto t = task::Task::spawn(
      [this, spare] {
        auto fresh = ShellSession::spawn({}, spare->working_dir, settings_.shell_path, settings_.interactive,
                                         settings_.limits,
                                         walls_of(settings_, spare->working_dir, kPrestartBound, &starters_stop_),
                                         settings_.withheld_env);
        std::lock_guard<std::mutex> g(mutex_);
        if (fresh) spare->shell.emplace(std::move(*fresh));
        spare->done = true;
        spare_started_.notify_all();
      },
      "kelo-shell-start");
  // Without a thread the first command starts its shell as it would have.
  if (!t) return false;
  spares_.push_back(std::move(spare));
  starters_.push_back(std::move(*t));
  return true;
}

std::optional<process::SandboxLayout> ShellSessionPool::layout_now(std::string_view working_dir) const {
  auto walls = walls_of(settings_, working_dir, kPrestartBound, nullptr);
  if (!walls) return std::nullopt;
  auto layout = session_walls(*walls);
  if (!layout) return std::nullopt;
  return std::move(*layout);
}

bool ShellSessionPool::current(ShellSession& shell, const std::optional<process::SandboxLayout>& now) const {
  if (shell.exited()) return false;
  // A shell without walls is one only where none can be made (then never again in this process).
  if (!shell.walled()) return !settings_.walls || walls_known() == false;
  return now && shell.walls_as(*now);
}

std::vector<ShellSession> ShellSessionPool::stale_spares(std::string_view working_dir) {
  std::vector<ShellSession> out;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (std::none_of(spares_.begin(), spares_.end(),
                     [&](const auto& s) { return s->working_dir == working_dir && s->done; })) {
      return out;
    }
  }
  const auto now = layout_now(working_dir);
  std::lock_guard<std::mutex> g(mutex_);
  std::erase_if(spares_, [&](const std::shared_ptr<Spare>& s) {
    if (s->working_dir != working_dir || !s->done) return false;
    if (s->shell && current(*s->shell, now)) return false;
    if (s->shell) out.push_back(std::move(*s->shell));
    return true;
  });
  return out;
}

std::optional<ShellSession> ShellSessionPool::take_spare(std::string_view session_key, std::string_view working_dir,
                                                         const task::CancelToken& cancel, std::chrono::nanoseconds bound,
                                                         bool* outlasted) {
  std::optional<process::SandboxLayout> now;
  bool looked = false;
  const task::Deadline until = deadline_in(bound);
  for (;;) {
    std::shared_ptr<Spare> spare;
    std::optional<ShellSession> out;
    {
      std::unique_lock<std::mutex> l(mutex_);
      auto mine = [&](const auto& s) { return s->working_dir == working_dir; };
      // One that has started, else the first still starting.
      auto it = std::find_if(spares_.begin(), spares_.end(), [&](const auto& s) { return mine(s) && s->done; });
      if (it == spares_.end()) it = std::find_if(spares_.begin(), spares_.end(), mine);
      if (it == spares_.end()) return std::nullopt;
      spare = std::move(*it);
      spares_.erase(it);
      // The start is bounded (kPrestartBound, the pool's end), the wait for it by the call's
      // time-out; a cut of the call is looked at between waits. Walls given up on meanwhile are
      // waited for no more.
      while (!spare->done && !cancel.cancelled() && task::Clock::now() < until && !walls_unavailable()) {
        spare_started_.wait_for(l, std::chrono::milliseconds(20));
      }
      if (!spare->done) {
        // The starter's reference drops it. Walls that never stood are given up on, and the call
        // starts a shell without them; once they stood the call fails as a start of its own would.
        if (!cancel.cancelled() && !walls_unavailable() && !walls_start_timed_out(bound)) *outlasted = true;
        return std::nullopt;
      }
      out = std::move(spare->shell);
      spare->shell.reset();
    }
    if (!out) return std::nullopt;
    // Only a shell whose walls are those one started now would stand in is handed out; another
    // (a held file replaced, a .env* come since, ...) is dropped unpublished.
    if (!looked && out->walled()) {
      now = layout_now(working_dir);
      looked = true;
    }
    if (!current(*out, now)) continue;
    out->assign(std::string(session_key));
    return out;
  }
}

void ShellSessionPool::close(std::string_view session_key, std::string_view reason) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = sessions_.find(session_key);
  if (it == sessions_.end()) return;
  ShellSession s = std::move(it->second);
  std::string key = it->first;
  sessions_.erase(it);
  s.kill_and_wait();
  emit_closed(key, reason);
}

void ShellSessionPool::reap_idle(task::Clock::time_point now) {
  const auto limit = std::chrono::seconds(static_cast<int64_t>(
      std::min<uint64_t>(settings_.idle_timeout_seconds, uint64_t{1} << 40)));
  std::vector<std::string> keys;
  std::vector<ShellSession> dropped;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& [key, s] : sessions_) {
      auto idle = now > s.last_used ? now - s.last_used : task::Clock::duration::zero();
      if (idle > limit) keys.push_back(key);
    }
    for (const auto& k : keys) {
      auto it = sessions_.find(k);
      it->second.kill();
      dropped.push_back(std::move(it->second));
      sessions_.erase(it);
    }
    // A shell started ahead that no command took is dropped unpublished, as it was never announced.
    std::erase_if(spares_, [&](const std::shared_ptr<Spare>& s) {
      if (!s->done || (now > s->started ? now - s->started : task::Clock::duration::zero()) <= limit) return false;
      if (s->shell) dropped.push_back(std::move(*s->shell));
      return true;
    });
  }
  dropped.clear();
  for (const auto& k : keys) emit_closed(k, "idle");
  trim_ready(now);
}

void ShellSessionPool::replace_taken(std::string_view working_dir) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!ready_ || ready_->working_dir != working_dir) return;
  ready_->taken.push_back(task::Clock::now());
  top_up_locked(working_dir);
}

void ShellSessionPool::trim_ready(task::Clock::time_point now) {
  std::vector<ShellSession> dropped;  // outside the lock
  std::string dir;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!ready_) return;
    dir = ready_->working_dir;
    // Fewer runs took one lately: the newest beyond that number go (the oldest go at idle time).
    std::size_t keep = spare_target_locked(dir, now);
    for (auto it = spares_.begin(); it != spares_.end();) {
      if ((*it)->working_dir != dir || keep > 0) {
        if ((*it)->working_dir == dir) --keep;
        ++it;
        continue;
      }
      if (!(*it)->done) {
        ++it;
        continue;
      }
      if ((*it)->shell) dropped.push_back(std::move(*(*it)->shell));
      it = spares_.erase(it);
    }
  }
  dropped.clear();
  // Those reaped for idleness, or whose walls changed, are made again.
  prestart(dir);
}

std::optional<std::string> ShellSessionPool::next_directory(std::string_view session_key,
                                                           std::string_view working_dir) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(session_key);
    if (it != sessions_.end() && usable(it->second)) {
      const auto pid = it->second.pid();
      return pid ? process_directory(*pid) : std::nullopt;
    }
  }
  return physical_directory(std::string(working_dir));
}

ShellDefinitions ShellSessionPool::next_definitions(std::string_view session_key) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = sessions_.find(session_key);
  // `exited` reaps: a shell that has ended is as good as none, and a new one defines nothing.
  if (it != sessions_.end() && usable(it->second)) return it->second.definitions();
  return fresh_definitions(settings_.shell_path, settings_.interactive);
}

bool ShellSessionPool::walls_stand(std::string_view session_key) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(session_key);
    if (it != sessions_.end() && usable(it->second)) return it->second.walled();
  }
  return settings_.walls && walls_can_stand();
}

std::optional<std::vector<EmptiedFile>> ShellSessionPool::next_walls(std::string_view session_key,
                                                                     std::string_view working_dir,
                                                                     std::chrono::nanoseconds bound) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(session_key);
    if (it != sessions_.end() && usable(it->second)) {
      if (!it->second.walled()) return std::nullopt;
      return it->second.emptied();
    }
  }
  return new_shell_walls(working_dir, bound);
}

std::optional<std::vector<EmptiedFile>> ShellSessionPool::new_shell_walls(std::string_view working_dir,
                                                                          std::chrono::nanoseconds bound) {
  if (!settings_.walls) return std::nullopt;
  // Until a sandbox has been made in this process, whether one can be is not known: the shell the
  // next command takes is started now to tell, rather than a sandbox made only for that. Once it
  // is known, nothing waits on a shell still starting.
  bound = start_bound(bound);
  const task::Deadline until = deadline_in(bound);
  if (!walls_known()) {
    prestart(working_dir);
    std::unique_lock<std::mutex> l(mutex_);
    auto it = std::find_if(spares_.begin(), spares_.end(), [&](const auto& s) { return s->working_dir == working_dir; });
    if (it != spares_.end()) {
      const std::shared_ptr<Spare> spare = *it;
      // Bounded as its start is (kPrestartBound, the pool's end), and by the call's time-out.
      while (!spare->done && task::Clock::now() < until && !walls_unavailable()) {
        spare_started_.wait_for(l, std::chrono::milliseconds(20));
      }
      if (!spare->done) {
        l.unlock();
        if (walls_unavailable()) return std::nullopt;
        // Walls that never stood are given up on; once they stood, they are those of the call.
        if (walls_start_timed_out(bound)) return std::nullopt;
        auto layout = layout_now(working_dir);
        if (!layout) return std::nullopt;
        return emptied_files(*layout);
      }
    }
  }
  const auto left = std::max(until - task::Clock::now(), task::Clock::duration::zero());
  if (!walls_can_stand(std::chrono::duration_cast<std::chrono::nanoseconds>(left))) return std::nullopt;
  auto layout = layout_now(working_dir);
  if (!layout) return std::nullopt;
  return emptied_files(*layout);
}

std::size_t ShellSessionPool::ready_count(std::string_view working_dir) const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<std::size_t>(std::count_if(spares_.begin(), spares_.end(), [&](const auto& s) {
    return s->working_dir == working_dir && s->done && s->shell;
  }));
}

std::size_t ShellSessionPool::parked_count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return sessions_.size();
}

std::optional<pid_t> ShellSessionPool::parked_pid(std::string_view session_key) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = sessions_.find(session_key);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.pid();
}

}  // namespace kelo::runtime
