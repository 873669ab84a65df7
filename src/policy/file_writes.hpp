#pragma once
// The files a shell command writes: redirection targets and the destinations of the common
// file-writing programs, so that the gate can judge them as the file tools' writes are judged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/catalog.hpp"
#include "platform/shell/commands.hpp"

namespace kelo::policy {

// One path a command writes or names, as written (quotes removed). `tree` when the write may
// create, replace or remove a whole directory tree there (cp -r, mv, rm -r, …).
struct FileWrite {
  enum class Kind {
    Write,  // the command writes it: judged by the file-write contract and the governance
    Name,   // a word of a command not known to only read names it: judged by the governance only
    Read,   // a word of a command known to only read names it: judged as a read of secrets only
  };
  std::string path;
  bool tree = false;
  Kind kind = Kind::Write;
  // A link (symbolic or hard) may be made at `path` (ln, cp -s/-l/-r/-a, mv, rsync, …): what
  // another command of the same text writes at or below it may land anywhere.
  bool link = false;
  // Relative to a directory the gate does not know (after a `cd`): judged from any directory.
  bool unanchored = false;
  // Of a command a wrapper runs in a directory (or under a root) the gate cannot tell.
  bool unfollowed = false;
  // The command word that runs it (a program of the project's .venv/bin runs without asking).
  bool program = false;
  // A file the shell reads as commands (`source FILE`): only the project's venv activation runs
  // without asking.
  bool sourced = false;
  // `path` is a glob as written: it stands for every path it may match.
  bool glob = false;
  // Its wildcards match a leading dot too (the shell's `dotglob`).
  bool dotglob = true;
  // A read of any file of the whole project: names known only when the command runs (a
  // substitution among a reader's words, a list of names), or git taking in all. `path` is the
  // word that makes it, as written; its fixed text may also name a process's environment.
  bool project = false;
  // A read of what git holds at `path` (a revision's file, the index): no wall hides it, and a
  // last component .env* reads a secret wherever it lies.
  bool held = false;
  // A copy into git's index: links are taken as links, what .gitignore excludes is left out.
  bool staged = false;
  // Only read where the session's walls stand (WordRole::Walled, PathUse::walled).
  bool walled = false;
  bool operator==(const FileWrite&) const = default;
};

struct FileWriteVerdict {
  enum class Kind { Allowed, RequiresApproval, Denied };
  Kind kind = Kind::RequiresApproval;
  std::string reason;
};

// A script file a command has a shell read as commands, as the judge finds it.
struct ScriptFile {
  enum class Kind : std::uint8_t {
    Text,        // `text` is what it holds (the first bytes only, `whole` false, when it holds more)
    Governed,    // of the project's governance, which no command changes unasked: judged as a name
    Unreadable,  // `why` it cannot be read
  };
  Kind kind = Kind::Unreadable;
  std::string text;
  bool whole = true;
  std::string why = "no file is read without a project";
};

// How the gate judges the writes of a command (the file-write contract of the runtime and the
// protection of the project's governance). Must be safe to call from any number of threads.
class FileWriteJudge {
 public:
  virtual ~FileWriteJudge() = default;
  virtual FileWriteVerdict judge(const FileWrite& write) const = 0;
  // Where `path` lands, in a form in which two paths of one command compare component by
  // component (by default lexically normal, as written).
  virtual std::string place(std::string_view path) const;
  // The script at `path` (as seen from the shell), at most `limit` bytes of it, that a command
  // has a shell read; by default none can be read.
  virtual ScriptFile script(std::string_view path, std::size_t limit) const;
  // Whether the command runs inside the session's walls (runtime/shell/shell_session.hpp); by
  // default it does not.
  virtual bool walled() const { return false; }
};

// `write`, named by a command that runs at `place`, as seen from the shell.
FileWrite placed(FileWrite write, const shell::Place& place);

// Whether a word known only when the command runs names files there: not a process
// substitution (a pipe), nor a path below a home directory (`~/x`, all the shell expands of it).
bool names_files_at_run_time(const shell::ArgWord& word);

// A read of any file of the project, made by `shown` (a word known only when it runs).
FileWrite project_read(std::string shown);

// The paths one command (its words from the command word on, wrappers already looked through)
// writes, by the catalog of programs. `unknown` is set when it writes somewhere known only at
// run time.
std::vector<FileWrite> command_writes(const std::vector<shell::ArgWord>& words, bool& unknown);

// Every path one simple command writes or names (as seen from the shell, each command a wrapper
// runs elsewhere placed there): the writes of each command it runs, and the
// words of each command not known to only read (cat, grep, ls, …) as names, the command word too
// when it is a path. `unknown` is set when a write or such a word is known only at run time.
std::vector<FileWrite> command_use_writes(const shell::CommandUse& use, bool& unknown);

// `source FILE` of a project's virtual environment activation (`.venv/bin/activate`), as written.
bool is_venv_activation(std::string_view path);

// Whether reading `path` reads a process's environment (/proc/N/environ, /proc/self/environ,
// /proc/N/task/M/environ, …), by its lexical form. The characters `*`, `?` and `[…]` are read as
// a glob's: `/proc/*/env?ron` names one. With `tree`, reading the whole tree at `path` (`/`,
// `/proc`, `/proc/self`, …) counts too.
bool names_process_environment(std::string_view path, bool tree = false);

// Whether reading or writing `path` reaches the descriptors of a process other than the one that
// opens it, by its lexical form: /proc/PID/fd/…, /proc/PID/task/TID/fd/…, any `fd` reached
// through a process's root or cwd link or through a descriptor that is a directory
// (/proc/self/root/proc/1/fd, /dev/fd/3/1/fd). The command's own (/proc/self/fd/N,
// /proc/thread-self/fd/N, /dev/fd/N) are not. Globs are read as in `names_process_environment`;
// with `tree`, reading the whole tree at `path` (`/proc`) counts too.
bool names_other_descriptors(std::string_view path, bool tree = false);

// Whether the glob `component` (one path component) may match a name that starts with a dot: it
// starts with one (escaped or not), holds an extglob (`@(.env)`), or, under `dotglob`, always.
bool glob_matches_dotfiles(std::string_view component, bool dotglob);

// Whether the glob `component` may match a name that starts with `.env` (under `dotglob` its
// wildcards match a leading dot too).
bool may_match_secret_name(std::string_view component, bool dotglob = true);

// Whether the glob `component` may match `environ`, the file of a process's environment.
bool may_match_environment_name(std::string_view component);

// A word known only when it runs as the glob of the paths it may stand for: each substitution
// and parameter in its text (`$(…)`, `` `…` ``, `${…}`, `$$`, …) as `*` (/proc/$$/environ →
// /proc/*/environ).
std::string run_time_glob(std::string_view word);

// The words a brace list stands for (`.{e,f}nv` → `.env`, `.fnv`), at most `limit` of them
// (nothing past it); a sequence (`{1..9}`) stands as `*`. A word without one stands for itself.
std::optional<std::vector<std::string>> expand_braces(std::string_view word, std::size_t limit = 64);

// Whether `text` holds a character a glob gives a meaning to (`*`, `?`, `[`, an extglob's `(`).
bool has_glob_characters(std::string_view text);

// The writes and names of one shell text, command by command.
class WriteSet {
 public:
  // What follows is of another command.
  void next_command() { ++command_; }
  // The current command changes the directory to one the gate cannot tell (`cd -`, `popd`, …):
  // what later commands write or name relative to it is unknowable; with `repeated` (in a loop or
  // a function, whose body runs again) what every command does.
  void unknown_directory(bool repeated) {
    const unsigned from = repeated ? 0 : command_;
    if (!unknown_directory_from_ || from < *unknown_directory_from_) unknown_directory_from_ = from;
  }
  // Streams (/dev/null, …) are left out; a write already held is held once.
  void add(FileWrite write);
  // Whether the globs held match names that start with a dot (the shell's `dotglob`; on until said).
  void globs_match_dotfiles(bool on) { dotglob_ = on; }
  const std::vector<FileWrite>& writes() const { return writes_; }

  // The verdict on them all: Denied when one is denied; RequiresApproval when one needs approval
  // or lies at or below a link another command of the text may make (the judge resolved its
  // path before that link existed). With `changes_directory`, relative writes are known only at
  // run time (`unknown` is set) and relative names are judged as `unanchored`.
  FileWriteVerdict judge(const FileWriteJudge& judge, bool changes_directory, bool& unknown) const;
  // Whether a write of the set may change the file at `path`: one at it, a tree or link above it,
  // or one somewhere the gate cannot tell.
  bool may_write(const FileWriteJudge& judge, std::string_view path) const;

 private:
  std::vector<FileWrite> writes_;
  std::vector<std::vector<unsigned>> commands_;  // the commands each write is of
  unsigned command_ = 0;
  std::optional<unsigned> unknown_directory_from_;
  bool dotglob_ = true;
};

// Paths that are not files: /dev/null, /dev/stdout, /dev/stderr (any spelling of them).
inline bool is_stream_device(std::string_view path) { return shell::is_stream_device(path); }

}  // namespace kelo::policy
