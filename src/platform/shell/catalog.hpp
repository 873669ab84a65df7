#pragma once
// The catalog of programs: what the gate knows of each program it understands, one entry per
// program. An entry holds the program's names, its option grammar (which options take a value,
// attached or in the next word, and where its options end) and what each of its operands and
// option values is: a command it runs, code of a shell, a file it writes, a file or tree it
// reads, a directory it runs the command in, a secret it prints. The walkers read the entries
// and name no program: the runs of a command line (`command_use`, wrappers looked through),
// the files a command writes and the paths it reads (policy/file_writes), the operands that may
// name a program it runs (policy/shell_policy).
//
//   const shell::CatalogEntry* p = shell::find_program("timeout");
//   // p->options: "+k:s:fpv" and --kill-after, --signal, …; p->wraps->skip: 1 (the duration),
//   // then the command it runs.
//
// Most entries are data and one line or a few. A program with a grammar of its own (sed
// scripts, awk programs, find expressions, tar, git's commands, `bash -c`) names a function of
// its own beside its entry, in the programs_*.cpp file of its family.
//
// Adding a program: one entry in catalog_table.cpp (data, or a function in its family's file),
// and a row for it in the table of tests/platform_shell/catalog_test.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/commands.hpp"

namespace kelo::shell {

// ---- How a program reads its options ----------------------------------------------------------

enum class Takes : std::uint8_t { None, Value, Optional };

struct LongOption {
  std::string_view name;
  Takes takes = Takes::None;
  char short_name = 0;  // the short option of the same meaning, if any
};

// A program's options as GNU getopt_long reads them: `shorts` in getopt's notation (`x:` takes a
// value, `x::` an optional one attached to the letter; a leading `+` stops at the first operand,
// otherwise operands and options mix as getopt permutes them), `longs` its long options, which
// may be abbreviated to any unambiguous prefix. `strict`: every option given must be one listed
// here; an unlisted one may take the next word as its value, which would then be taken for the
// command it runs.
struct Grammar {
  std::string_view shorts = {};
  std::vector<LongOption> longs = {};
  bool strict = false;
};

struct OptionsRead {
  struct Option {
    std::string name;  // the long name, or the short letter when it has none
    std::optional<std::string> value;
    std::size_t word = 0;         // the word the option is in
    bool value_attached = false;  // the value is part of that word (-cCODE, --command=CODE)
  };
  std::vector<Option> options;
  std::vector<std::size_t> operands;  // in order; after `--` every word is one
  std::size_t end = 0;                // the word after the options (when operands stop them: the first operand)
  bool unknown = false;               // an ambiguous abbreviation: what the program does is not read here

  const Option* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The option given last (the one the program keeps).
  const Option* last(std::string_view name) const;
  // The values of every option of that name, in order.
  std::vector<std::string> values(std::string_view name) const;
};

// Who reads the options. `Runs`: an ambiguous abbreviation ends the reading, as what follows it
// cannot be told. `Paths`: it is kept as an option of its own (`unknown` is set all the same), a
// long option the grammar does not name keeps its dashes in its name (`--x`), and a word known
// only at run time is an operand, whatever it starts with.
enum class Reading : std::uint8_t { Runs, Paths };

// The options of words[from…].
OptionsRead read_options(const std::vector<ArgWord>& words, std::size_t from, const Grammar& grammar,
                         Reading reading = Reading::Runs);

// bash's builtins read their options with a getopt of their own: short letters only, values
// attached or in the next word, `--` or the first operand ends them.
OptionsRead read_builtin_options(const std::vector<ArgWord>& words, std::size_t from, std::string_view shorts);

// ---- What a program does with its words ---------------------------------------------------------

class Walk;  // the runs walker, at one command word (programs.hpp)

// What the value of an option (or the option itself) is to the command it runs.
enum class Role : std::uint8_t {
  BashCode,          // code run by bash (and POSIX shells)
  PosixCode,         // code run by `sh -c`
  Written,           // a file it writes
  PipedCode,         // a file it writes, or, after `|` or `!`, code run by `sh -c` (strace -o '|CMD')
  Directory,         // the directory the command runs in
  DirectoryNotHome,  // the same, unless it names a home directory (`~…`), which the gate cannot tell
  DirectoryUnknown,  // the command runs in a directory the gate cannot tell (sudo -i, nsenter --wdns)
  Root,              // the root the command runs under, its directory kept
  RootEntered,       // the root the command runs under, started in its /
  RootElsewhere,     // the same, started in a directory the gate cannot tell (sudo -R)
  Unreadable,        // the program runs something of its own choosing, or runs it elsewhere
  // A command the program splits at blanks itself and runs with arguments of its own added
  // (rsync -e, sort --compress-program): judged as that command where its words are plain (no
  // quote, escape or character the shell would read otherwise), else unreadable.
  Command,
  // A command of an editor's own language (vim's ex commands): a shell command it runs (`!CMD`,
  // `:r !CMD`, `:w !CMD`) is code, any other asks.
  EditorCommand,
};
// (An option whose value is a command the program runs through the shell is BashCode or
// PosixCode; a file of names it reads, an entry's `lists_with`; a script file a shell runs, the
// shells' own function.)

struct OptionRole {
  std::string_view option;  // the long name, or the short letter when it has none
  Role role;
};

// A wrapper: a program that runs a command given as its words (`timeout 5 rm x` runs `rm x`).
// Its options are read with the entry's grammar (`builtin`: as bash's builtins read theirs);
// then, in this order: the code its options carry; nothing more when one of `stops` is given;
// the other roles of its options; `skip` operands before the command (`digits`: only when they
// are digits); NAME=VALUE words with `assignments`. Without a command left it runs nothing, or
// (`shell`) a shell reading standard input, when one of `shell_with` is given if that is not
// empty.
struct Wrapper {
  bool builtin = false;
  std::vector<std::string_view> stops = {};
  std::vector<OptionRole> roles = {};
  std::string_view stays_with = {};  // without this option the command runs elsewhere (Unreadable)
  std::uint8_t skip = 0;
  bool digits = false;
  bool assignments = false;
  bool permuted = false;        // the command is its operands, wherever they stand (choom)
  bool more_arguments = false;  // it appends arguments at run time (xargs)
  bool shell = false;
  std::vector<std::string_view> shell_with = {};
};

// How the words of a command are judged by the paths they name (policy/file_writes).
enum class WordRole : std::uint8_t {
  Name,  // a path the command may change or run: judged by the governance
  Read,  // a path it only reads: judged for the secrets it may hold
  Skip,  // no path of its (an option, a pattern, a message), or one it only tells about
  Held,  // a path it reads as git holds it too (its index, its history), where no wall reaches
  // A path it reads, and could change only by a command of its own (a pager's, a database
  // opened to read, a sed script writing the files it names): a read where the session's walls
  // stand, which hold the governance read-only; a name where they do not.
  Walled,
};

// A path a command reaches, as its words give it. A read of a tree may name the word that holds
// it (`word`, to be checked and globbed by the reader of the paths) instead of a path.
struct PathUse {
  enum class Kind : std::uint8_t { Write, Name, Read };
  std::string path;
  bool tree = false;  // the whole tree there
  Kind kind = Kind::Write;
  bool link = false;  // a link (symbolic or hard) may be made there
  std::size_t word = static_cast<std::size_t>(-1);
  // A read of what git holds at the path (a revision's file, the index), where no wall reaches.
  bool held = false;
  // A copy into git's index: links are taken as links, and what .gitignore excludes is left out.
  bool staged = false;
  // A read of any file of the whole project (names given only at run time, `git add -A`); `path`
  // is the word that makes it, as written.
  bool project = false;
  // Only read where the session's walls stand (a database opened to read, which the program
  // writes beside itself elsewhere).
  bool walled = false;
};

// The paths one command writes, names or reads; `unknown` when one is known only at run time.
struct Paths {
  std::vector<PathUse> uses;
  bool unknown = false;
};

// What the deny rules see of the operands of a program not known to leave them unexecuted:
// `program[k]` when word k may name a program it runs (its words from there on are matched),
// and the code it takes from its words.
struct OperandUse {
  std::vector<bool> program;
  std::vector<std::string> code;  // run by a shell
  bool unreadable = false;        // runs what the gate cannot read
};

struct CatalogEntry {
  std::vector<std::string_view> names = {};
  // A family of names a table cannot list (ld-linux-x86-64.so.2, python3.12, …).
  bool (*named)(std::string_view name) = nullptr;
  Grammar options = {};

  // Runs: a wrapper as data, or a function of its own (true when the walk goes on at the
  // command word it leaves in the walk).
  std::optional<Wrapper> wraps = {};
  bool (*runs)(Walk& walk, const CatalogEntry& self) = nullptr;

  // Writes: its operands (all, or only the one at `first_written`), whole trees when one of
  // `tree_with` is given; the values of the `written` options; the options of its wrapper whose
  // role is a file written; or a function of its own.
  bool operands_written = false;
  std::size_t first_written = 0;
  bool only_first_written = false;
  std::vector<std::string_view> tree_with = {};
  std::vector<std::string_view> written = {};
  void (*writes)(const std::vector<ArgWord>& words, const CatalogEntry& self, Paths& out) = nullptr;

  // Reads: how its words are judged (a role for all of them, or a function of its own that
  // gives one per word, nothing meaning every word a name), and the trees it reads. A search
  // (grep -r, rg) reads the trees of its operands after the pattern, unless one of
  // `pattern_with` gives the pattern (no operand left: the directory), when one of
  // `recursive_with` is given if that is not empty.
  WordRole words = WordRole::Name;
  std::optional<std::vector<WordRole>> (*word_roles)(const std::vector<ArgWord>& words, std::size_t end,
                                                     const CatalogEntry& self) = nullptr;
  void (*trees)(const std::vector<ArgWord>& words, std::size_t end, const CatalogEntry& self, Paths& out) = nullptr;
  bool searches = false;
  std::vector<std::string_view> recursive_with = {};
  std::vector<std::string_view> pattern_with = {};
  // Options whose value is a file of the names it reads or writes (--files-from): what those
  // are is known only at run time, a read of any file of the project.
  std::vector<std::string_view> lists_with = {};
  // The files its words name are read for what they hold (cat, grep), not only named (echo): a
  // word known only at run time (a substitution) may be any file of the project.
  bool reads_contents = false;
  // Run from the project's .venv/bin, the project's own program, which runs without asking
  // (false when these words install into the venv).
  bool (*venv_program)(const std::vector<ArgWord>& words, std::size_t end) = nullptr;

  // Operands: data only (it never runs one as a command), or a function that tells which may
  // name a program it runs and which are code.
  bool data_operands = false;
  void (*operands)(const std::vector<ArgWord>& words, OperandUse& out) = nullptr;

  // The shell's own state. A command that changes the shell's directory, and where to (nothing:
  // where the shell's state says); `home_operand`: an operand naming the home directory goes
  // where the command alone goes.
  std::optional<std::string> (*directory_target)(const std::vector<ArgWord>& words) = nullptr;
  bool home_operand = false;
  bool sources = false;      // `source FILE`: the shell reads FILE as commands
  // Without a command its redirections stay with the shell from then on (`exec 0< FILE`).
  bool redirects_shell = false;
  bool runs_unseen = false;  // runs code the gate does not see through (eval, let): asks
  // A shell: a script whose `#!` line names it is run by it (and so judged as its text).
  bool shell = false;
  // Options whose value is code or a command the program runs (a Role of code, Command, or
  // Unreadable), read with its grammar: sort --compress-program, split --filter, …
  std::vector<OptionRole> option_roles = {};
  // A command whose `{}` words stand for the paths it finds (find -exec): where it starts.
  std::vector<std::string> (*starts)(const std::vector<ArgWord>& words, bool& unknown) = nullptr;
};

// Whether the program only reads the files its words name (it never writes, links, moves or
// changes one, nor runs a command given to it).
inline bool only_reads(const CatalogEntry& p) { return p.words != WordRole::Name; }

// Whether the program runs none of its operands as a command: it only reads, or writes the
// files its operands name (so a deny rule matched against its operands would be a false alarm).
inline bool operands_are_data(const CatalogEntry& p) { return p.data_operands || only_reads(p); }

// The entry of a program by its name (the last component of its command word), as written.
const CatalogEntry* find_program(std::string_view name);
// The entry of the program a command's words run (words[0] its command word), or nothing.
const CatalogEntry* program_of(const std::vector<ArgWord>& words);

// Every entry, in the order of the table.
const std::vector<CatalogEntry>& programs();

// The paths `words` (from the command word on) write or name by the catalog (unknown when one
// is known only at run time).
Paths program_writes(const std::vector<ArgWord>& words);

// How words[1…end) of the command are judged (every word from end on: a name).
std::vector<WordRole> program_word_roles(const std::vector<ArgWord>& words, std::size_t end);

// The whole trees words[1…end) read (searches, archives and copies of directories).
Paths program_tree_reads(const std::vector<ArgWord>& words, std::size_t end);

// The operands of `words` that may name a program it runs, and the code it takes from them.
OperandUse program_operands(const std::vector<ArgWord>& words);

// Paths that are not files: /dev/null, /dev/stdout, /dev/stderr (any spelling of them).
bool is_stream_device(std::string_view path);

// The descriptor of the opening process's own that `path` names (/dev/stdin, /dev/fd/N,
// /proc/self/fd/N, /proc/thread-self/fd/N, any spelling of them), if it names one.
std::optional<int> own_descriptor(std::string_view path);

// `source FILE` of a project's virtual environment activation (`.venv/bin/activate`), as written.
bool is_venv_activation(std::string_view path);

// Whether a program's text is plain words: nothing a shell would read otherwise than blanks
// between words (no quote, escape, expansion, operator or glob).
bool plain_words(std::string_view text);

// The shell a file run as a command is run by, from its first bytes: the shell its `#!` line
// names (directly or through env), or, without one, the shell that runs it (a text file that is
// no executable of the system's is run by the calling shell). Nothing: a program of another
// kind (a binary, another interpreter).
struct ScriptShell {
  bool bash = true;
  bool posix = true;
};
std::optional<ScriptShell> script_shell(std::string_view head);

}  // namespace kelo::shell
