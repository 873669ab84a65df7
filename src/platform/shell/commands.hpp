#pragma once
// What common commands do with the words they are given: the commands that wrappers run
// (`timeout 5 rm x` runs `rm x`), the words that a shell reads again as code (`sh -c WORD`,
// `eval …`, `trap WORD SIG`), and the words whose text bash evaluates as arithmetic
// (`let`, `declare -i`, `printf -v NAME`, `[[ A -eq B ]]`, …).
//
//   std::vector<shell::ArgWord> w = {{"timeout"}, {"5"}, {"bash"}, {"-c"}, {"touch M"}};
//   shell::CommandUse u = shell::command_use(w);
//   // u.runs: [timeout 5 bash -c …] and [bash -c …] (first = 2); u.code: word 4, read by bash.
//
// Options are read as the programs read them: GNU getopt_long (combined short options, values
// attached or in the next word, long options abbreviated to an unambiguous prefix, operands
// permuted where the program permutes them), bash's builtins by their own rules. A command word
// that is not literal, or an ambiguous abbreviation, ends the walk with `unknown`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::shell {

struct ArgWord {
  std::string value;     // after quote removal
  bool literal = true;   // no expansion or substitution: the value is known before the command runs
  bool pattern = false;  // an unquoted glob or brace list
};

inline constexpr std::size_t kSynthesized = static_cast<std::size_t>(-1);

// Where a command runs when a wrapper runs it elsewhere (env -C DIR, unshare -R ROOT, …): its
// relative paths lie below `directory` (empty: the shell's own directory; a relative one is
// relative to it), its absolute paths below `root` (empty: /). Both are as written (a `..` stays).
// `*_unknown`: the gate cannot tell where (nsenter -w without a value, sudo -i, find -execdir).
struct Place {
  std::string directory;
  std::string root;
  bool directory_unknown = false;
  bool root_unknown = false;
  bool elsewhere() const { return !directory.empty() || !root.empty() || directory_unknown || root_unknown; }
  bool operator==(const Place&) const = default;
};

// `path` as seen from the shell when a command at `place` names it.
std::string place_path(const Place& place, std::string_view path);

struct CommandUse {
  struct Run {
    std::size_t first = 0;        // index of its command word, or kSynthesized (env -S)
    std::vector<ArgWord> words;   // from the command word on (find's {} also as each starting point)
    bool more_arguments = false;  // arguments are appended at run time (the command of xargs)
    Place place;                  // where it runs
  };
  // Words of code: several words are joined with spaces (eval, watch). `words` is empty when the
  // text was not written as words of this command (env -S).
  struct Code {
    std::vector<std::size_t> words;
    std::string text;
    bool bash = true;   // read by bash
    bool posix = true;  // read by a POSIX shell
    Place place;        // where the shell that reads it runs
  };
  struct Region {
    std::size_t word = 0;
    std::size_t begin = 0;  // the text starts at this offset of the word's value
  };
  // A variable the command sets: its name starts at `name` in the word's value; `value` is
  // where the value starts, npos when it is known only at run time (read, printf -v, mapfile).
  // `for_command`: set in the environment of the command a wrapper runs only (env NAME=VALUE),
  // not in the shell. `reference`: a name reference (declare -n), whose value names the variable
  // that its later assignments set.
  struct Assignment {
    std::size_t word = 0;
    std::size_t name = 0;
    std::size_t value = static_cast<std::size_t>(-1);
    bool for_command = false;
    bool reference = false;
  };
  // A script file a shell reads as commands: `bash FILE`, `source FILE`. The policy reads it
  // through its judge and judges its text as code.
  struct Script {
    std::size_t word = kSynthesized;  // the word naming it
    std::string path;                 // as written
    bool bash = true;
    bool posix = true;
    bool sourced = false;  // read by the shell that runs the command (not a shell of its own)
    Place place;           // where the shell that reads it runs
    std::string unreadable;  // why the gate cannot read it, when its words tell (a name looked up in PATH)
    // One of the command's own descriptors (`/dev/stdin`: 0, `/dev/fd/3`: 3, a shell reading its
    // standard input: 0): the script is what the command's redirections give it.
    int descriptor = -1;
  };
  std::vector<Run> runs;             // the command itself, then each command a wrapper runs
  std::vector<Code> code;
  std::vector<Script> scripts;
  std::vector<Region> arithmetic;    // text evaluated as an arithmetic expression
  std::vector<Region> expanded;      // text expanded again as the shell expands words (compgen -W)
  std::vector<std::size_t> variables;  // words naming a variable: a subscript there is arithmetic
  std::vector<Assignment> assigned;  // variables set (declare NAME=…, read NAME, printf -v NAME, …)
  std::vector<std::size_t> integers; // words naming a variable given the integer attribute (declare -i)
  std::vector<std::size_t> opaque;   // words re-read in a way not followed here (env -S)
  bool stdin_code = false;           // a shell reading its commands from standard input
  bool stdin_bash = true;
  bool stdin_posix = true;
  // A shell: the text the command feeds it (here-strings, here-documents) may be read as its
  // commands, from standard input or through /dev/stdin, /dev/fd/N, --rcfile, BASH_ENV or ENV.
  bool fed_code = false;
  bool fed_bash = false;
  bool fed_posix = false;
  Place fed_place;                   // where the shell that reads standard input or is fed runs
  bool changes_lookup = false;       // later command words run something else (hash -p, alias)
  // What the command leaves defined that the programs the shell starts later obey: a variable or
  // a function handed to them in their environment (export, declare -x), every variable set from
  // now on handed to them (set -a), a builtin disabled, so that a program found on PATH stands in
  // for it, or builtins loaded from a file. `word` names it (for AllExported: the option's word).
  struct Definition {
    enum class Kind : std::uint8_t { ExportedVariable, ExportedFunction, AllExported, DisabledBuiltin, LoadedBuiltin };
    Kind kind = Kind::ExportedVariable;
    std::size_t word = 0;
  };
  std::vector<Definition> defines;
  bool matches_dotfiles = false;     // the shell's globs match names that start with a dot from now on (shopt -s dotglob)
  // Code or a script the command runs that is not written as a command (a debugger's commands,
  // a script file), or a command run in a directory of the program's choosing (systemd-run).
  bool unreadable = false;
  bool prints_environment = false;   // writes the environment's values out (env, printenv, export -p, set)
  std::vector<std::size_t> printed;  // words naming the variables whose values it writes out (printenv NAME)
  bool runtime_arguments = false;    // arguments are added at run time (xargs)
  bool unknown = false;              // a command word known only at run time
};

// The use of a simple command's words (leading assignments and redirections already removed),
// run at `place`.
CommandUse command_use(const std::vector<ArgWord>& words, const Place& place = {});

// Inside [[ … ]]: the operands of the arithmetic comparisons and of -v.
struct CondUse {
  std::vector<std::size_t> arithmetic;
  std::vector<std::size_t> variables;
};
CondUse cond_use(const std::vector<ArgWord>& words);

// What the shell, or a program it starts, does later with a variable's value: the prompt strings
// are expanded again (PS4 before each command traced by `set -x`, PS0, PS1 and PS2 in an interactive
// shell); PROMPT_COMMAND is run as code, and so are the pagers, editors, ssh commands and helpers
// programs run (`PAGER`, `GIT_SSH_COMMAND`, `LESSOPEN`, …); a shell started with BASH_ENV or ENV in
// its environment runs the file it names first (zsh the start-up files of the directory ZDOTDIR
// names): a file whose text the gate does not see; git reads settings from GIT_CONFIG_PARAMETERS and
// its kin, which the gate does not read (`Unread`).
enum class LaterUse : std::uint8_t { None, Expanded, Code, StartupFile, Unread };
LaterUse later_use(std::string_view variable);
// The code in the value of a `LaterUse::Code` variable: `LESSOPEN='|lesspipe %s'` runs `lesspipe %s`.
std::string_view code_of(std::string_view variable, std::string_view value);

// `BASH_ENV=…` or `ENV=…`: a shell started with it in its environment reads that file first.
bool sets_startup_file(std::string_view assignment);

// The special builtins (`:`, `.`, eval, exec, export, set, …): a POSIX shell keeps the
// assignments written before one, as if they stood alone.
bool is_special_builtin(std::string_view name);

// The last component of a command word's path.
std::string_view command_name(std::string_view word);

// A word that names the home directory as `cd` alone goes there: `~`, `$HOME`, `${HOME}`, quoted
// or not, optionally followed by `/` and literal text (`~/src`). Its value depends on HOME only.
bool names_home(const ArgWord& word);

// The subscript of NAME[SUB] (the text between the first `[` and the last `]`), if any.
std::optional<std::string_view> subscript_of(std::string_view name);

// Where the value of `NAME=VALUE` or `NAME[SUB]=VALUE` starts (after the `=` that follows the
// name and its subscript), or npos when there is none.
std::size_t value_start(std::string_view word);

}  // namespace kelo::shell
