#pragma once
// Inside the catalog: the runs walker as the entries' functions see it, the collector of the
// paths a command writes, and the functions of the programs with a grammar of their own, one
// file per family (programs_*.cpp).
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/catalog.hpp"
#include "platform/shell/commands.hpp"

namespace kelo::shell {

inline constexpr std::size_t npos = std::string_view::npos;

bool one_of(std::string_view s, std::initializer_list<std::string_view> list);
bool is_digits(std::string_view s);

// Whether one of these options is given; the values of these options, in turn.
bool any_given(const OptionsRead& o, std::initializer_list<std::string_view> names);
bool any_given(const OptionsRead& o, const std::vector<std::string_view>& names);
std::vector<std::string> values_of(const OptionsRead& o, std::initializer_list<std::string_view> names);

// The walk of one simple command's words: the command at word `k` is run (a run is recorded
// for it); an entry's function reads its words and moves `k` to the command it runs, if any.
class Walk {
 public:
  Walk(CommandUse& out, Place here) : out(out), here(std::move(here)) {}

  // `w` are the words of one command; `origin[i]` the index of w[i] in the caller's words
  // (kSynthesized for words made at run time).
  void walk(std::vector<ArgWord> words, std::vector<std::size_t> origins, unsigned depth);

  CommandUse& out;
  Place here;  // where the command being walked runs
  std::vector<ArgWord> w;
  std::vector<std::size_t> origin;
  std::size_t k = 0;  // the command word
  unsigned depth = 0;
  bool more_arguments = false;  // arguments are appended to the commands from here on (xargs)

  std::size_t at(std::size_t i) const { return i < origin.size() ? origin[i] : kSynthesized; }
  // The command's name, in lower case (its entry's).
  std::string name() const;
  // Code made of whole words (joined with spaces), read by bash and/or a POSIX shell.
  void code(std::vector<std::size_t> idx, bool bash, bool posix);
  // --command=CODE: the code is the rest of word j after `prefix` (followed as text; the word
  // itself is read again in a way the renderer does not follow).
  void attached_code(std::size_t j, std::string_view prefix, bool bash = false, bool posix = true);
  // The code an option carries: its own word after the option, or the rest of the option's word.
  void option_code(const OptionsRead::Option& o, bool bash, bool posix);
  // An output option whose value, after its first character (`|`, `!`), is a shell command.
  void piped_code(const OptionsRead::Option& o);
  // A shell that may read what the command feeds it (here-strings, here-documents).
  void feeds_shell(bool bash, bool posix);
  // NAME=VALUE words from j on: the first other word.
  std::size_t skip_assignments(std::size_t j);
  // The command is given only these words (a program that permutes its options and operands).
  void keep_only(const std::vector<std::size_t>& idx);
  // The words from i on, each an operand.
  std::vector<std::size_t> from(std::size_t i) const;
  // The options from word `first` on by `grammar` (its strictness included); nothing, with
  // `unknown` set, when the gate cannot tell which word is the command.
  std::optional<OptionsRead> read(std::size_t first, const Grammar& grammar);
  // An option's value as a word of its own (attached: the rest of the option's word).
  std::optional<ArgWord> value_word(const OptionsRead::Option* o) const;
  // The wrapped command runs in `dir` (nothing: a directory the gate cannot tell).
  void change_directory(const std::optional<ArgWord>& dir);
  // The wrapped command runs with `root` as its root directory; `enters`: in that root's /.
  void change_root(const std::optional<ArgWord>& root, bool enters);
  // The command words[first…] (a sub-command of this one: find -exec) walked here.
  void walk_inner(std::size_t first, std::size_t end, unsigned more_depth);
  // A command an option gives as text the program splits at blanks and adds arguments to
  // (Role::Command): walked as the command of its words when they are plain, else unreadable.
  void command_text(std::string_view text);
  // Word j (from offset `from` on) names a script file a shell reads as commands (`sourced`: the
  // current shell).
  void script(std::size_t j, bool bash, bool posix, bool sourced, std::size_t from = 0);
  // A shell reads its commands from the command's descriptor `fd` (`sourced`: the current shell).
  // `unreadable`: what it holds is no shell's code, and why the gate cannot read it.
  void descriptor_script(int fd, std::string path, std::size_t word, bool bash, bool posix, bool sourced,
                         std::string unreadable = {});

 private:
  void walk_nested(std::vector<ArgWord> words, std::vector<std::size_t> origins, unsigned more_depth);
};

// Applies the roles of code, commands and unreadable values of `roles` to the options read.
void apply_code_roles(Walk& walk, const OptionsRead& o, const std::vector<OptionRole>& roles);

struct Collector;

// A wrapper read by its entry's data (see `Wrapper`).
bool run_wrapper(Walk& walk, const CatalogEntry& program);
// The same, its options read from word `first` on.
bool run_wrapper(Walk& walk, const CatalogEntry& program, std::size_t first);
// The files a wrapper's options from word `first` on with the role of a file written name, read
// as the runs walker reads them and word by word; true when one is given.
bool wrapper_outputs(const std::vector<ArgWord>& w, std::size_t first, const CatalogEntry& self, Collector& c);

// The paths a command writes, as its functions find them.
struct Collector {
  const std::vector<ArgWord>& w;
  Paths& paths;
  bool link = false;  // the writes made now may be links

  // Whether word k is known before the command runs (else `unknown`).
  bool known(std::size_t k);
  void add(std::string path, bool tree = false);
  // A path the command reaches without writing it (the source of a link).
  void add_name(std::string path);
  void add_word(std::size_t k, bool tree = false);
  void add_operands(const OptionsRead& p, bool tree = false);
  void add_value(const std::string& v, bool tree = false);
  void unknown() { paths.unknown = true; }
};

// Trees read: word k (checked and globbed by the reader of the paths), or a path as it stands.
void read_tree_word(Paths& out, std::size_t k);
void read_tree(Paths& out, std::string path);
// Files whose names the command is given only when it runs (a list file, standard input), as the
// word that gives them (`-T`, `--files-from=list`) shows: any file of the project.
void read_listed(Paths& out, std::string shown);

// Path helpers of the writers.
std::string copy_name(std::string_view source);
std::string join_path(std::string_view dir, std::string_view name);
std::string dir_of(std::string_view path);
std::string base_of(std::string_view path);

// ---- The families ------------------------------------------------------------------------------

// Wrappers with a grammar of their own (programs_wrappers.cpp).
bool runs_command_word(Walk& walk, const CatalogEntry& self);  // busybox, ccache: the next word, unless an option
bool runs_after_loader(Walk& walk, const CatalogEntry& self);  // ld.so PROGRAM
bool is_program_loader(std::string_view name);
bool runs_setarch(Walk& walk, const CatalogEntry& self);
bool runs_sg(Walk& walk, const CatalogEntry& self);
bool runs_logsave(Walk& walk, const CatalogEntry& self);
bool runs_start_stop_daemon(Walk& walk, const CatalogEntry& self);
bool runs_flock(Walk& walk, const CatalogEntry& self);
void sudo_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void flock_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
bool runs_watch(Walk& walk, const CatalogEntry& self);
bool runs_parallel(Walk& walk, const CatalogEntry& self);
bool runs_chroot(Walk& walk, const CatalogEntry& self);
bool runs_su(Walk& walk, const CatalogEntry& self);
bool runs_script(Walk& walk, const CatalogEntry& self);
bool runs_env(Walk& walk, const CatalogEntry& self);
bool runs_sandbox_words(Walk& walk, const CatalogEntry& self);  // firejail
// The word after the options of a program whose options are one word each (--name,
// --name=value; `--` ends them), each shown to `option` first, which returns false where the
// program then runs nothing. Nothing then, or when an option is known only at run time (`unknown`).
std::optional<std::size_t> after_one_word_options(Walk& walk, const std::function<bool(const std::string&)>& option);
bool runs_bwrap(Walk& walk, const CatalogEntry& self);

// Debuggers and tracers (programs_debuggers.cpp).
bool runs_perf(Walk& walk, const CatalogEntry& self);
bool runs_valgrind(Walk& walk, const CatalogEntry& self);
bool runs_gdb(Walk& walk, const CatalogEntry& self);
void perf_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void valgrind_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);

// The shells and their builtins (programs_shells.cpp).
bool runs_shell(Walk& walk, const CatalogEntry& self);
bool runs_completion(Walk& walk, const CatalogEntry& self);
bool runs_mapfile(Walk& walk, const CatalogEntry& self);
bool runs_hash(Walk& walk, const CatalogEntry& self);
bool runs_alias(Walk& walk, const CatalogEntry& self);
bool runs_eval(Walk& walk, const CatalogEntry& self);
bool runs_trap(Walk& walk, const CatalogEntry& self);
bool runs_let(Walk& walk, const CatalogEntry& self);
bool runs_declare(Walk& walk, const CatalogEntry& self);
bool runs_printenv(Walk& walk, const CatalogEntry& self);
bool runs_enable(Walk& walk, const CatalogEntry& self);
bool runs_shopt(Walk& walk, const CatalogEntry& self);
bool runs_ps(Walk& walk, const CatalogEntry& self);
bool runs_set(Walk& walk, const CatalogEntry& self);
bool runs_printf(Walk& walk, const CatalogEntry& self);
bool runs_read(Walk& walk, const CatalogEntry& self);
bool runs_unset(Walk& walk, const CatalogEntry& self);
bool runs_test(Walk& walk, const CatalogEntry& self);
bool runs_source(Walk& walk, const CatalogEntry& self);
std::optional<std::string> directory_target(const std::vector<ArgWord>& w);
std::optional<std::string> stack_target(const std::vector<ArgWord>& w);

// Editors and terminal multiplexers (programs_interactive.cpp).
// The ex command in word j from offset `from` on: a shell command it runs is code, any other asks.
void editor_command(Walk& walk, std::size_t j, std::size_t from);
bool runs_vim(Walk& walk, const CatalogEntry& self);
bool runs_tmux(Walk& walk, const CatalogEntry& self);
bool runs_pager(Walk& walk, const CatalogEntry& self);  // less: its +CMD

// find and xargs (programs_find.cpp).
bool runs_find(Walk& walk, const CatalogEntry& self);
void find_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
std::vector<std::string> find_starts(const std::vector<ArgWord>& w, bool& unknown);

// Files (programs_files.cpp).
void copy_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
std::optional<std::vector<WordRole>> copy_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                     const CatalogEntry& self);
void copy_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out);
void dd_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void link_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void magic_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void split_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void patch_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void mount_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void compressor_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void sqlite_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
std::optional<std::vector<WordRole>> sqlite_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                       const CatalogEntry& self);
void sqlite_operands(const std::vector<ArgWord>& w, OperandUse& out);

// Archives (programs_archives.cpp).
bool runs_tar(Walk& walk, const CatalogEntry& self);
bool runs_zip(Walk& walk, const CatalogEntry& self);
void tar_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
std::optional<std::vector<WordRole>> tar_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                    const CatalogEntry& self);
void tar_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out);
void zip_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
std::optional<std::vector<WordRole>> zip_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                    const CatalogEntry& self);
void zip_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out);
void unzip_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void seven_zip_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out);
void cpio_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out);

// Text processors and their languages (programs_text.cpp).
void sed_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
std::optional<std::vector<WordRole>> sed_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                    const CatalogEntry& self);
bool sed_script_prints_only(std::string_view script);
// The same, where it may also write the files it names (w, W, s///w): they are added to `files`.
bool sed_script_writes(std::string_view script, std::vector<std::string>& files);
void awk_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
std::optional<std::vector<WordRole>> awk_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                    const CatalogEntry& self);
void perl_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void grep_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out);
void diff_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out);

// The project's own tools (programs_project.cpp).
std::optional<std::vector<WordRole>> kelo_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                     const CatalogEntry& self);
bool runs_venv_kelo(const std::vector<ArgWord>& w, std::size_t end);
bool runs_venv_python(const std::vector<ArgWord>& w, std::size_t end);
bool is_versioned_python(std::string_view name);
void pytest_operands(const std::vector<ArgWord>& w, OperandUse& out);

// Downloads and copies between hosts (programs_net.cpp).
void curl_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void wget_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
void rsync_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
bool runs_ssh(Walk& walk, const CatalogEntry& self);  // ssh and scp: the commands their ssh options run
void remote_copy_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out);

// git (programs_git.cpp).
void git_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out);
std::optional<std::vector<WordRole>> git_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                    const CatalogEntry& self);
void git_operands(const std::vector<ArgWord>& w, OperandUse& out);
void git_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out);

}  // namespace kelo::shell
