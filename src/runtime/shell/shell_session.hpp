// One persistent shell process and the framing that gives each command a boundary.
//
// A command C with start marker S and end marker M (each "__KELO_START_" / "__KELO_END_" + an id
// + "__", the two ids random and independent) is sent as one compound command:
//   { printf '\nS\n'; printf '\nS\n' >&2; eval '{ C
//   }' </dev/null; printf '\nM%d\n' "$?"; printf '\nM\n' >&2; }
// with C single-quoted (each ' as '\''). The shell reads the whole frame before it runs any of it,
// so nothing of the frame is left in the pipe it reads frames from while C runs, and C's standard
// input is /dev/null, never that pipe; C, as the text of `eval`, cannot end the frame early or
// break it whatever its syntax. The line feed before C's closing brace lets C end in a comment,
// in `&`, or hold a heredoc; `eval` runs C in the shell itself, so directory changes, variables
// and functions persist, and reads it whole before it runs it, as a brace group. What reaches a
// stream before its start marker (prompts and what their hooks print, an interactive shell's
// start-up noise, output of earlier commands' background jobs) is dropped; the stdout end marker
// carries the exit status. S is printed before C runs and tells C nothing about M; M is in no
// place C can read (only the shell's memory, which nothing else in a sandbox can read, see
// platform/process/sandbox.hpp), and a fresh one is drawn for every command.
//
// The shell leads a session and process group of its own, without a controlling terminal, and
// dies with kelo; killing a session kills the whole group, background jobs included. So an
// interactive shell started while kelo runs in a terminal never meets job control (it would stop
// itself with SIGTTIN, not being the terminal's foreground group). An interactive bash starts
// without history and history expansion, so no frame is kept where a command could read it and
// no `!` in a frame is expanded. The reader collects standard output and standard error line by
// line (both at once, so neither pipe can fill and stall the shell) up to their markers.
//
// With walls (ShellWalls), the shell runs inside a sandbox (platform/process/sandbox.hpp): the
// machine read-only but the writable roots, the project's governance read-only, each .env* file of
// its root empty, a PID namespace of its own (see session_walls);
// the session's pid is then the shell's as this process sees it. Where the sandbox cannot be
// made, the shell starts without it and kelo says so once per process on standard error; once a
// session stood in its walls, or where only the project's layout is refused, the spawn fails
// instead, so that nothing a command does turns the walls off.
//
// A bash session also reports, after the status and before stdout's closing marker line M, what it
// has defined that can run code or move it at its next command, and whether its globs match
// dotfiles (ShellDefinitions): builtins only,
// called through `builtin` with a quoted command word, so that neither an alias nor a function of
// the same name stands in for them and nothing forks.
//
// Output is decoded lossily (bytes that are not UTF-8 become U+FFFD) and bounded in memory: past
// `max_output` bytes per stream the text is cut and the reader goes on to the marker, so the next
// command never sees the tail of this one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/process/sandbox.hpp"
#include "platform/task/task.hpp"
#include "runtime/shell/root_share.hpp"

namespace kelo::runtime {

inline constexpr std::string_view kMarkerPrefix = "__KELO_END_";
inline constexpr std::string_view kStartMarkerPrefix = "__KELO_START_";
// Appended to a stream's text when it was cut at its bound.
inline constexpr std::string_view kTruncatedNote = "\n[output truncated]";

struct ShellOutput {
  std::string stdout_text;  // trailing white space removed
  std::string stderr_text;
  int32_t exit_code = 0;
  bool timed_out = false;
  friend bool operator==(const ShellOutput&, const ShellOutput&) = default;
};

// What a session shell has defined that can run code or move it at its next command, as its report
// after the last command said. `known` is false when the report was missing or garbled.
struct ShellDefinitions {
  bool known = false;
  std::vector<std::string> functions{};  // every function, `command_not_found_handle` included
  std::vector<std::string> traps{};      // the signals of the traps that run code (DEBUG, SIGCHLD, EXIT, ...)
  bool autocd = false;
  bool cdable_vars = false;
  bool expand_aliases = false;
  bool dotglob = false;                  // globs match names that start with a dot (GLOBIGNORE set turns it on)
  std::vector<std::string> aliases{};    // every alias, expanded or not
  bool prompt_command = false;         // PROMPT_COMMAND is set and not empty
  friend bool operator==(const ShellDefinitions&, const ShellDefinitions&) = default;
};

// Reads a session's report (the lines between the status and the closing marker, line feeds
// included). A report whose shape is not that of the frame's builtins gives `known` false.
ShellDefinitions parse_definitions_report(std::string_view report);

// What a shell that has run nothing yet has defined: nothing the gate need know (its start-up
// files, read or not, are the user's own), its options bash's defaults where kelo starts it
// without start-up files (bash without -i, sh, dash); elsewhere its globs may match dotfiles.
ShellDefinitions fresh_definitions(std::string_view shell_path, bool interactive);

struct ShellError {
  // NotRun: the caller's barrier before the command said no (ShellSessionPool::run).
  enum class Kind { Spawn, StdinWrite, Died, Timeout, SentinelParse, Interrupted, Moved, NotRun };
  Kind kind = Kind::Died;
  std::string detail;                         // Spawn/StdinWrite: OS error text; SentinelParse: message
  std::chrono::nanoseconds timeout{0};        // Timeout: the caller's time-out

  // "failed to spawn shell: {}", "failed to write to shell stdin: {}",
  // "shell session died unexpectedly", "command timed out after {}", "sentinel parse error: {}",
  // "command interrupted", "the session's directory changed after the command was judged: {}",
  // "the command was not run: its run cannot go on"
  std::string message() const;
  friend bool operator==(const ShellError&, const ShellError&) = default;
};

// A duration in compact form: "30s", "0ns", "1.5s", "250ms", "1.000001s", "12µs".
std::string format_duration_compact(std::chrono::nanoseconds d);

// The two markers of one command's frame.
struct FrameMarkers {
  std::string start;
  std::string end;
  // "__KELO_START_{start_id}__" and "__KELO_END_{end_id}__".
  static FrameMarkers of(std::string_view start_id, std::string_view end_id);
  // From two fresh random ids.
  static FrameMarkers fresh();
};

// The frame of `command` (ends with one line feed); with `report`, bash's report of its
// definitions follows the status.
std::string frame_command(std::string_view command, const FrameMarkers& markers, bool report = false);

// Parses the exit-status text after a marker: empty gives 0; else an optional sign and digits as a
// signed 32-bit number. Error: "bad exit code '{}': {}".
std::expected<int32_t, std::string> parse_exit_status(std::string_view text);

// Limits of the output reader.
struct OutputLimits {
  std::size_t max_output = 8 << 20;  // bytes kept per stream
  std::size_t max_line = 1 << 20;    // longest line examined for a marker
};

// Progress of reading one command's output. Kept across a time-out so that the drain after
// `pkill` continues where the first read stopped.
struct SentinelRead {
  std::string start;
  std::string marker;
  bool stdout_started = false;  // the start marker was read: what follows is the command's
  bool stderr_started = false;
  bool stdout_done = false;
  bool stderr_done = false;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_cut = false;
  bool stderr_cut = false;
  std::string exit_text;
  // With a report (set by the reading session): once the status line was read (`in_report`), the
  // report's lines follow up to the marker.
  bool report = false;
  bool in_report = false;
  bool report_cut = false;
  std::string report_text;

  explicit SentinelRead(const FrameMarkers& markers);
};

// The walls a session shell starts in, and how long its start may take.
struct ShellWalls {
  std::string project_root;  // whose governance is read-only and whose .env* files are empty
  // After the shell ends, what it left gets SIGTERM and this long before it is killed.
  std::chrono::milliseconds grace{3000};
  std::chrono::nanoseconds timeout = std::chrono::hours(24 * 365);  // until the shell runs
  const task::CancelToken* cancel = nullptr;
  // What a command inside may write besides a /tmp of its own: these directories (absolute, made
  // when they do not exist yet), and with `project_writable` the project but its governance.
  std::vector<std::string> writable{};
  bool project_writable = false;
};

// What the walls of a session make of the machine, whose file system is read-only inside: the
// project's root is a read-only mount point (writable with `project_writable`, or within a writable
// directory); the writable directories are bound writable; project.yml, agents/, pipelines/,
// tools/ and .venv/ (the governance of engine/project_path.hpp), each resolved through its links,
// are read-only, .kelo/ is an empty read-only directory, and each .env* of the root that is (or
// links to) a regular file reads as empty. Where the root is writable, a name of the governance
// (or .env) that is absent is held as a mount point that stands while the session does
// (runtime/shell/root_share.hpp); where one is absent still (no project.yml, a root this user may
// not write), the root itself stays read-only and each of its other entries is bound writable, so
// that the absent name cannot be made. Other names
// of a file of the governance or of a .env* (hard links) within what is writable are held as the
// file is. Error: why the walls cannot stand.
std::expected<process::SandboxLayout, std::string> session_walls(const ShellWalls& walls);

// A file that the walls hold (read-only, or read as empty), and which file it was when they were
// made (a rename over its path on the outside puts another file there, which the walls do not hold).
struct EmptiedFile {
  std::string path;  // physical
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const EmptiedFile&, const EmptiedFile&) = default;
};

// The files of `layout` that read as empty, as they are now.
std::vector<EmptiedFile> emptied_files(const process::SandboxLayout& layout);
// Every path `layout` holds read-only, empty or hidden, as it is now.
std::vector<EmptiedFile> held_files(const process::SandboxLayout& layout);

// Whether all of the governance and .env are there (of any type), so that the walls of a session
// started in `project_root` whose project is writable bind its root writable whole.
bool governance_in_place(const std::string& project_root);

// What kelo says, once per process, where the sandbox cannot be made for `cause` (the sandbox's
// message): "warning: the shell sandbox is unavailable ({cause}): only the gate guards the
// project's files", the cause in plain words where it is a known refusal, then a "hint: " line with
// the way out and the docs' section.
std::string walls_warning(std::string_view cause);

// Why the sandbox could not be made, once a session found it could not (this process then starts
// every later session without it); nothing before that.
std::optional<std::string> walls_unavailable();

// Whether the sessions this process starts stand in their walls: known once one stood or could not,
// else found by making a sandbox once (until `timeout`; one that cannot be made, or does not start
// by then, is said, as a session's would be). Once they stood, a session they cannot be made for fails to start, so a
// command judged inside the walls never runs without them.
bool walls_can_stand(std::chrono::nanoseconds timeout = std::chrono::seconds(30));
// Whether this process knows that: true once one stood, false once one could not, nothing before.
std::optional<bool> walls_known();
// A start of the walls (or the wait for one) outlasted `bound`, the time-out of the call it was
// for: before they ever stood in this process they are unavailable from now on, said once with
// that cause ("bwrap did not answer within {bound}"), and true; false once they stood, where the
// start fails instead. A start that takes more than a few seconds is said once, as slow.
bool walls_start_timed_out(std::chrono::nanoseconds bound);

enum class ReadStatus { Complete, TimedOut, Cancelled };

class ShellSession {
 public:
  // Starts `shell_path` (used as given) in `working_dir` with this process's environment less the
  // variables that carry shell start-up code or name a server of the user's session, and less
  // `withheld` (process::shell_environment), and all three streams
  // piped; with `walls`, inside them (where they can be made). Arguments: "-i" when interactive
  // ("-i +o history +H" for bash); else those that keep the shell (by the last path component)
  // from its start-up files: "--norc --noprofile" for bash, "-f" for zsh, tcsh and csh,
  // "--no-config" for fish; none for the others. Error: Spawn with the OS error text (also for a
  // program the kernel will not execute, inside the walls as outside); with walls also Timeout
  // (`walls->timeout` passed before the shell ran, once walls stood in this process; before that
  // the shell starts without them, walls_start_timed_out) and Interrupted (`walls->cancel`).
  static std::expected<ShellSession, ShellError> spawn(std::string stream_id, std::string working_dir,
                                                       const std::string& shell_path, bool interactive,
                                                       OutputLimits limits = {},
                                                       const std::optional<ShellWalls>& walls = std::nullopt,
                                                       const std::vector<std::string>& withheld = {});

  ShellSession(ShellSession&&) noexcept = default;
  ShellSession& operator=(ShellSession&&) noexcept = default;
  // Dropping a session closes its pipes, then kills the shell's group and reaps the shell (no
  // zombies, nothing of its commands left running); then lets go of its share of the project's root.
  ~ShellSession() { box_.reset(); }

  // The shell's process id until it has been reaped.
  std::optional<pid_t> pid() const;
  // Non-blocking status check: true when the shell has exited (or the check failed).
  bool exited();
  // SIGTERM to every process of the shell's group but the shell: what its command started,
  // grandchildren included, while the shell lives on to print the markers.
  void terminate_command();
  // SIGKILL to the shell's group without waiting; the status check or the drop reaps it.
  void kill();
  // SIGKILL to the shell's group and wait for the shell's exit.
  void kill_and_wait();
  // Ends the command and the shell that frames it, so that nothing more of the command runs: SIGKILL
  // to the shell first (it would go on with the rest of a list once its current process ends, or run
  // a trap), SIGTERM to the rest of its group, up to `grace` for those to end, then SIGKILL to
  // whatever is left of the group; the shell is reaped. The session is of no use afterwards.
  void stop_frame(std::chrono::nanoseconds grace);

  // Writes the framed command in one go. Error: StdinWrite with the OS error text.
  std::expected<void, ShellError> write_framed_command(std::string_view command, const FrameMarkers& markers);

  // Reads both streams up to their markers, until `deadline`. Complete fills `out`; an error is
  // Died (a stream ended or failed before its marker) or SentinelParse. The attempt is made
  // before the deadline is looked at, so markers already available complete even when it passed.
  // On TimedOut `state` keeps everything gathered so far; call again with it to continue. A
  // cancelled `cancel` (may be null) ends the read with Cancelled, before markers already there.
  std::expected<ReadStatus, ShellError> read_until_sentinel(SentinelRead& state, task::Deadline deadline,
                                                            ShellOutput& out, const task::CancelToken* cancel = nullptr);

  const std::string& stream_id() const { return stream_id_; }
  // Makes the session the one of `stream_id` (a shell started before its run was known).
  void assign(std::string stream_id) { stream_id_ = std::move(stream_id); }
  const std::string& working_dir() const { return working_dir_; }
  // Whether the shell reports its definitions after each command (bash does).
  bool reports() const { return reports_; }
  // Whether the shell runs inside the walls.
  bool walled() const { return box_.has_value(); }
  // The files that read as empty inside them, as they were when the walls were made.
  const std::vector<EmptiedFile>& emptied() const { return emptied_; }
  // Whether a file the walls hold was replaced (or removed) on the outside since they were made:
  // the walls no longer hold what is there, and the session is of no use.
  bool walls_changed() const;
  // Whether the walls are those a shell started now would stand in (`now`, session_walls of its
  // ShellWalls): the same layout, holding the same files.
  bool walls_as(const process::SandboxLayout& now) const;
  // What the shell has defined, as its last report said; before its first: fresh_definitions.
  const ShellDefinitions& definitions() const { return definitions_; }
  void set_definitions(ShellDefinitions d) { definitions_ = std::move(d); }
  task::Clock::time_point last_used;

 private:
  ShellSession() = default;

  // Bytes read from one stream and not yet consumed (possibly beyond this command's marker).
  struct StreamBuf {
    std::string pending;
    bool long_line = false;  // inside a line longer than max_line: no marker check until its end
    bool eof = false;
  };
  // Drops the lines of `b` before the start marker; true once the marker line was dropped too.
  bool skip_to_start(StreamBuf& b, std::string_view start) const;
  // Consumes complete lines of `b` into the text; true once the marker line was consumed.
  bool consume(StreamBuf& b, bool is_stdout, SentinelRead& state);

  process::PipeWriter* in_pipe() { return box_ ? box_->stdin_pipe() : child_.stdin_pipe(); }
  process::PipeReader* out_pipe() { return box_ ? box_->stdout_pipe() : child_.stdout_pipe(); }
  process::PipeReader* err_pipe() { return box_ ? box_->stderr_pipe() : child_.stderr_pipe(); }

  process::Child child_;                   // the shell, without walls
  std::optional<process::Sandbox> box_;    // the sandbox the shell runs in, with walls
  // Its share of the project's root; after box_, so that a session moved over another ends the
  // other's sandbox before its share.
  std::optional<RootShare> share_;
  std::vector<EmptiedFile> emptied_;       // what reads as empty in it
  std::vector<EmptiedFile> held_;          // what it holds
  process::SandboxLayout layout_;          // the layout its walls were made with
  std::chrono::milliseconds grace_{0};     // the sandbox's grace after the shell
  StreamBuf out_;
  StreamBuf err_;
  std::string stream_id_;
  std::string working_dir_;
  OutputLimits limits_;
  bool reports_ = false;
  ShellDefinitions definitions_{.known = true};
};

}  // namespace kelo::runtime
