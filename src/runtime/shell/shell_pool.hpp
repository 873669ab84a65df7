// ShellSessionPool: long-lived shells, one per key (a pipeline run's stream id), so that the shell
// commands of one run share directory, variables and functions.
//
// Only parked sessions (shells not running a command) are in the pool's map; `run` takes the
// session out for the duration of its command and parks it again afterwards if the shell lives.
// Starting a shell publishes ShellSessionStarted; closing one in order (eviction, idle reaping,
// `close`) publishes ShellSessionClosed, both with the source "shell_pool".
//
//   auto pool = ShellSessionPool::create(settings, publisher);   // its idle reaper runs already
//   auto out = pool->run(30s, stream_id, "cd src && ls", project_root);
//   pool->close(stream_id, "workflow_end");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/task/task.hpp"
#include "runtime/shell/shell_session.hpp"

namespace kelo::runtime {

// The shell section of the runtime configuration, with its defaults.
struct ShellPoolSettings {
  uint64_t idle_timeout_seconds = 600;
  uint64_t max_sessions = 32;
  std::string shell_path = "/bin/bash";
  bool interactive = false;
  // Every session shell starts inside the walls (ShellWalls, the project being the `working_dir`
  // a session starts in) where they can be made.
  bool walls = true;
  // What a command inside the walls may write besides a /tmp of its own (ShellWalls::writable and
  // ::project_writable): the file-write contract's directories, as it resolves them.
  std::vector<std::string> writable_roots{};
  bool project_writable = false;
  // Variables no session shell gets (kelo's own credentials), outside the walls too.
  std::vector<std::string> withheld_env{};
  OutputLimits limits{};
  // Seams for tests; the defaults are the system's.
  std::chrono::nanoseconds reap_interval = std::chrono::seconds(60);
  std::chrono::nanoseconds drain_grace = std::chrono::seconds(5);
  // How long the processes of an interrupted command have after SIGTERM before they are killed.
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(3);
  std::string pkill_path = "pkill";
};

inline constexpr std::string_view kShellPoolSource = "shell_pool";

// What the pool reports; the publisher turns it into ShellSessionStarted / ShellSessionClosed
// events (stream id = key, source kShellPoolSource).
struct ShellSessionStartedInfo {
  std::string stream_id;
  uint32_t pid = 0;  // 0 when it cannot be read
  std::string shell_path;
};
struct ShellSessionClosedInfo {
  std::string stream_id;
  std::string reason;  // "lru_evict", "idle", "interrupted", or the caller's reason of `close`
};
using ShellPoolEvent = std::variant<ShellSessionStartedInfo, ShellSessionClosedInfo>;
// Publishing must not call back into the pool. Its failures are the publisher's to ignore.
using ShellPoolPublisher = std::function<void(const ShellPoolEvent&)>;

class ShellSessionPool : public std::enable_shared_from_this<ShellSessionPool> {
 public:
  // An empty pool with its idle reaper started; without a publisher nothing is published.
  static std::shared_ptr<ShellSessionPool> create(ShellPoolSettings settings, ShellPoolPublisher publisher = {});
  ~ShellSessionPool();  // stops and joins the reaper (unless called on the reaper thread)
  ShellSessionPool(const ShellSessionPool&) = delete;
  ShellSessionPool& operator=(const ShellSessionPool&) = delete;

  // Starts the idle reaper thread unless it runs already (`create` starts it): every `reap_interval` it kills parked sessions idle for
  // longer than `idle_timeout_seconds` and publishes "idle" closes. It holds only a weak
  // reference, so it never keeps the pool alive.
  void start_reaper();

  // Runs `command` in the session of `session_key`, starting a shell in `working_dir` when there is
  // none (or it has exited). `timeout` bounds the wait for the end markers; after it the running
  // command's children get SIGTERM (pkill -P), and so does everything else in the shell's process
  // group but the shell, and the read goes on for `drain_grace`: an output
  // then comes back with exit code 124 and `timed_out`, else ShellError::Timeout and the shell is
  // killed. After Timeout, Died or StdinWrite the shell (and its process group) is killed and
  // dropped, so the next command for the key starts a fresh shell.
  //
  // A cancelled `cancel` interrupts the call: a command not written yet is never written (the
  // parked session stays as it is); a running one is ended with its shell (`stop_frame`, after
  // `stop_grace` what ignores SIGTERM is killed) and the session dropped with a close "interrupted",
  // so the key's next command gets a fresh shell. Both give ShellError::Interrupted.
  //
  // With `judged_dir` (what `next_directory` gave when the command was judged), the command is
  // written only to a shell in that directory: when another command of the key moved the parked
  // shell meanwhile, nothing runs and the error is Moved (the session stays as it is).
  //
  // `before_command`, when given, is called just before the command is written, after the shell
  // started and its start was published: the caller's barrier (the log synced); false, and nothing
  // is written (NotRun).
  //
  // `outside_walls` (a call a human approved for what the walls would refuse, the gate's verdict
  // says): the command runs once in a shell of its own without walls, that reads no start-up file
  // (never interactive), in `judged_dir` (else the directory the key's next command would start
  // in), with the same time-out and cut; that shell is killed
  // afterwards, and the session is left as it is, unless the call replaced a file its walls hold,
  // which ends it ("walls_replaced"). Nothing else is published for it.
  std::expected<ShellOutput, ShellError> run(std::chrono::nanoseconds timeout, std::string_view session_key,
                                             std::string_view command, std::string_view working_dir,
                                             const task::CancelToken& cancel = task::CancelToken::never(),
                                             const std::optional<std::string>& judged_dir = std::nullopt,
                                             bool outside_walls = false,
                                             const std::function<bool()>& before_command = {});

  // Sets what the pool reports to (a pool made before the bus it reports on). Before the first `run`.
  void set_publisher(ShellPoolPublisher publisher) { publisher_ = std::move(publisher); }

  // Starts a shell in `working_dir` now, on a thread of its own, so that its start (the walls'
  // above all) overlaps what a run does before its first shell command. The first `run` that
  // would start a shell in that directory takes it instead (waiting for its start if need be),
  // and only then is its start published; one never taken is dropped unpublished (idle reaping,
  // the pool's end). Nothing is started while another such shell waits there untaken (as many as
  // `keep_ready` keeps there), or when the pool is full; one whose walls are no longer those a new
  // shell would stand in is dropped first. A shell that could not start leaves `run` to start its
  // own and say why.
  void prestart(std::string_view working_dir);

  // Keeps shells started ahead in `working_dir` for the runs to come (a serve's project): one is
  // started now, and each one a command takes is replaced at once on a thread of its own. As many
  // are kept as commands started a shell there within the last minute, at least one and at most
  // `bound` (and what the pool may hold); the reaper drops the newest beyond that. A command only
  // takes one whose walls are those a shell started now would stand in: one whose held files were
  // replaced, or whose layout changed (a .env* or a name of the governance come or gone, another
  // writable root), is dropped unpublished and made again (by the next `prestart`, or the reaper).
  void keep_ready(std::string_view working_dir, std::size_t bound);
  // The shells started ahead in `working_dir` whose start has ended and which a command may take
  // (tests, diagnostics).
  std::size_t ready_count(std::string_view working_dir) const;

  // Whether the walls stand for the next command of `session_key`: its parked shell's, else
  // whether a new shell would start inside them (walls_can_stand).
  bool walls_stand(std::string_view session_key);
  // The walls of that command: the files that read as empty inside them (its parked shell's, as
  // they were when its walls were made, else those of a new shell started in `working_dir`);
  // nothing when no walls stand for it. Finding out waits at most `bound` (the command's time-out,
  // never less than a start may take on a busy machine, 10 s): walls that have not stood in this
  // process by then are given up on (walls_start_timed_out). `run` bounds a shell's start alike.
  std::optional<std::vector<EmptiedFile>> next_walls(std::string_view session_key, std::string_view working_dir,
                                                     std::chrono::nanoseconds bound = std::chrono::seconds(60));

  // Where the next command of `session_key` starts: the current directory of its parked shell, or
  // `working_dir` when a new shell would start there (none parked, or the parked one has exited);
  // both physical (links resolved). Nothing when the parked shell's directory cannot be named (it
  // was removed, or cannot be read).
  std::optional<std::string> next_directory(std::string_view session_key, std::string_view working_dir);

  // What the shell that runs the next command of `session_key` has defined that can run code or
  // move it (the parked shell's last report); when a new shell would start, a fresh one's.
  ShellDefinitions next_definitions(std::string_view session_key);

  // Kills and awaits the parked session of `session_key` and publishes its close with `reason`.
  // Does nothing (no event) when no session is parked under the key.
  void close(std::string_view session_key, std::string_view reason);

  // One sweep of the reaper at `now` (the reaper calls it with the current instant).
  void reap_idle(task::Clock::time_point now);

  // Keys of the parked sessions, and the shell pid parked under a key (tests, diagnostics).
  std::size_t parked_count() const;
  std::optional<pid_t> parked_pid(std::string_view session_key) const;

 private:
  ShellSessionPool(ShellPoolSettings settings, ShellPoolPublisher publisher);
  void publish(const ShellPoolEvent& e) const;
  void emit_closed(const std::string& stream_id, std::string_view reason) const;
  void pkill_children(pid_t pid) const;
  // What one command in `session` came to; `stopped` when a cut ended the shell with it.
  struct Framed {
    std::expected<ShellOutput, ShellError> result;
    bool stopped = false;
  };
  Framed run_framed(ShellSession& session, std::chrono::nanoseconds timeout, std::string_view command,
                    const task::CancelToken& cancel, const std::function<bool()>& before_command) const;
  // Ends the parked session of `session_key` when a file its walls hold was replaced (a call outside
  // them rewrote the governance, `sed -i`): they hold it no more, and the next call starts in fresh
  // ones. Publishes the close, "walls_replaced".
  void end_if_walls_replaced(std::string_view session_key);
  std::expected<ShellOutput, ShellError> run_outside(std::chrono::nanoseconds timeout, std::string_view session_key,
                                                     std::string_view command, std::string_view working_dir,
                                                     const task::CancelToken& cancel,
                                                     const std::optional<std::string>& judged_dir,
                                                     const std::function<bool()>& before_command);

  // A shell started ahead of the command that takes it.
  struct Spare {
    std::string working_dir;
    task::Clock::time_point started;
    bool done = false;                 // its start has ended, one way or the other
    std::optional<ShellSession> shell;  // once done: the shell, unless it could not start
  };
  // The walls of a new shell in `working_dir` (see `next_walls`).
  std::optional<std::vector<EmptiedFile>> new_shell_walls(std::string_view working_dir, std::chrono::nanoseconds bound);
  // A prestarted shell of `working_dir` for `session_key`, once its start has ended; nothing when
  // there is none (or `cancel` fires while it starts, or it outlasts `bound`: `outlasted` is then
  // set where the walls stood before, and the call fails as its own start would).
  std::optional<ShellSession> take_spare(std::string_view session_key, std::string_view working_dir,
                                         const task::CancelToken& cancel, std::chrono::nanoseconds bound,
                                         bool* outlasted);
  // Starts shells ahead in `working_dir` up to the number kept there; under mutex_.
  void top_up_locked(std::string_view working_dir);
  bool start_spare_locked(std::string_view working_dir);
  std::size_t spare_target_locked(std::string_view working_dir, task::Clock::time_point now);
  // The layout a shell started now in `working_dir` would stand in; nothing without walls, or when
  // none could be made.
  std::optional<process::SandboxLayout> layout_now(std::string_view working_dir) const;
  // Whether `shell` stands where one started now would (`now`: layout_now).
  bool current(ShellSession& shell, const std::optional<process::SandboxLayout>& now) const;
  // Takes out the started shells ahead in `working_dir` that are no longer current.
  std::vector<ShellSession> stale_spares(std::string_view working_dir);
  // A command of `working_dir` took a shell: counted for the number kept, and replaced.
  void replace_taken(std::string_view working_dir);
  // Keeps as many as the load asks for (the reaper's sweep).
  void trim_ready(task::Clock::time_point now);

  // Where shells are kept ready (keep_ready), and when commands took one there lately.
  struct Ready {
    std::string working_dir;
    std::size_t bound = 1;
    std::deque<task::Clock::time_point> taken;
  };

  ShellPoolSettings settings_;
  ShellPoolPublisher publisher_;
  mutable std::mutex mutex_;
  std::map<std::string, ShellSession, std::less<>> sessions_;
  std::vector<std::shared_ptr<Spare>> spares_;  // untaken; guarded by mutex_
  std::optional<Ready> ready_;                  // guarded by mutex_
  std::condition_variable spare_started_;
  std::vector<task::Task> starters_;  // guarded by mutex_; joined by the destructor
  task::CancelToken starters_stop_;
  std::mutex reaper_mutex_;
  task::CancelToken reaper_stop_;
  task::Task reaper_;
};

}  // namespace kelo::runtime
