// One persistent shell process and the framing that gives each command a boundary.
//
// A command C with end marker M ("__KELO_END_" + command id + "__") is sent as
//   { C
//   }
//   printf '\nM%d\n' "$?"; printf '\nM\n' >&2
// The line feed before the closing brace lets C end in a comment, in `&`, or hold a heredoc. The
// braces run C in the shell itself, so directory changes and variables persist. The markers stand
// on a line of their own: when the shell abandons C's command line (bash after an expansion error
// such as `$((1+))`) it still runs the next line, so the command's status and stderr come back at
// once instead of a time-out.
//
// The shell leads a session and process group of its own, without a controlling terminal, and
// dies with kelo; killing a session kills the whole group, background jobs included. So an
// interactive shell started while kelo runs in a terminal never meets job control (it would stop
// itself with SIGTTIN, not being the terminal's foreground group). The reader
// collects standard output and standard error line by line (both at once, so neither pipe can
// fill and stall the shell) up to their markers; the stdout marker carries the exit status.
//
// A bash session also reports, after the status and before stdout's closing marker line M, what it
// has defined that can run code or move it at its next command (ShellDefinitions): builtins only,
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
#include "platform/task/task.hpp"

namespace kelo::runtime {

inline constexpr std::string_view kMarkerPrefix = "__KELO_END_";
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
  std::vector<std::string> aliases{};    // every alias, expanded or not
  bool prompt_command = false;         // PROMPT_COMMAND is set and not empty
  friend bool operator==(const ShellDefinitions&, const ShellDefinitions&) = default;
};

// Reads a session's report (the lines between the status and the closing marker, line feeds
// included). A report whose shape is not that of the frame's builtins gives `known` false.
ShellDefinitions parse_definitions_report(std::string_view report);

struct ShellError {
  enum class Kind { Spawn, StdinWrite, Died, Timeout, SentinelParse, Interrupted, Moved };
  Kind kind = Kind::Died;
  std::string detail;                         // Spawn/StdinWrite: OS error text; SentinelParse: message
  std::chrono::nanoseconds timeout{0};        // Timeout: the caller's time-out

  // "failed to spawn shell: {}", "failed to write to shell stdin: {}",
  // "shell session died unexpectedly", "command timed out after {}", "sentinel parse error: {}",
  // "command interrupted", "the session's directory changed after the command was judged: {}"
  std::string message() const;
  friend bool operator==(const ShellError&, const ShellError&) = default;
};

// A duration in compact form: "30s", "0ns", "1.5s", "250ms", "1.000001s", "12µs".
std::string format_duration_compact(std::chrono::nanoseconds d);

// The frame of `command` for the end marker of `command_id` (ends with one line feed); with
// `report`, bash's report of its definitions follows the status.
std::string frame_command(std::string_view command, std::string_view command_id, bool report = false);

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
  std::string marker;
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

  explicit SentinelRead(std::string_view command_id);
};

enum class ReadStatus { Complete, TimedOut, Cancelled };

class ShellSession {
 public:
  // Starts `shell_path` (used as given) in `working_dir` with this process's environment less the
  // variables that carry shell start-up code (process::shell_environment) and all three streams
  // piped. Arguments: "-i" when interactive; else "--norc --noprofile" when the last
  // path component is "bash" or "zsh"; else none. Error: Spawn with the OS error text.
  static std::expected<ShellSession, ShellError> spawn(std::string stream_id, std::string working_dir,
                                                       const std::string& shell_path, bool interactive,
                                                       OutputLimits limits = {});

  ShellSession(ShellSession&&) noexcept = default;
  ShellSession& operator=(ShellSession&&) noexcept = default;
  // Dropping a session closes its pipes, then kills the shell's group and reaps the shell (no
  // zombies, nothing of its commands left running).
  ~ShellSession() = default;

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
  std::expected<void, ShellError> write_framed_command(std::string_view command, std::string_view command_id);

  // Reads both streams up to their markers, until `deadline`. Complete fills `out`; an error is
  // Died (a stream ended or failed before its marker) or SentinelParse. The attempt is made
  // before the deadline is looked at, so markers already available complete even when it passed.
  // On TimedOut `state` keeps everything gathered so far; call again with it to continue. A
  // cancelled `cancel` (may be null) ends the read with Cancelled, before markers already there.
  std::expected<ReadStatus, ShellError> read_until_sentinel(SentinelRead& state, task::Deadline deadline,
                                                            ShellOutput& out, const task::CancelToken* cancel = nullptr);

  const std::string& stream_id() const { return stream_id_; }
  const std::string& working_dir() const { return working_dir_; }
  // Whether the shell reports its definitions after each command (bash does).
  bool reports() const { return reports_; }
  // What the shell has defined, as its last report said; a shell that has run nothing yet has
  // defined nothing the gate need know (its start-up files are the user's own).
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
  // Consumes complete lines of `b` into the text; true once the marker line was consumed.
  bool consume(StreamBuf& b, bool is_stdout, SentinelRead& state);

  process::Child child_;
  StreamBuf out_;
  StreamBuf err_;
  std::string stream_id_;
  std::string working_dir_;
  OutputLimits limits_;
  bool reports_ = false;
  ShellDefinitions definitions_ = [] {
    ShellDefinitions known;
    known.known = true;
    return known;
  }();
};

}  // namespace kelo::runtime
