// The runs walker: a command's words read by the catalog's entries, each command a wrapper runs
// recorded in turn. No program is named here; what each does is its entry's.
#include "platform/shell/commands.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/shell/catalog.hpp"
#include "platform/shell/programs.hpp"

namespace kelo::shell {

namespace {

// Lowercases ASCII letters only, by adding 32 to 'A'..'Z'; every other byte, including those of
// multibyte characters, is left as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// An empty directory gives the path unchanged, and an empty or "." path gives the directory.
// Otherwise exactly one slash joins them, so "/srv" or "/srv/" with "a" both give "/srv/a".
// Nothing else is normalized, so ".." stays in the result.
std::string join_place(std::string_view dir, std::string_view path) {
  if (dir.empty()) return std::string(path);
  if (path.empty() || path == ".") return std::string(dir);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out.append(path);
  return out;
}

// A directory or root the gate can follow: known before the command runs.
bool followable(const std::optional<ArgWord>& a) { return a && a->literal && !a->pattern && !a->value.empty(); }

}  // namespace

// ---- The walk ------------------------------------------------------------------------------------

void Walk::walk(std::vector<ArgWord> words, std::vector<std::size_t> origins, unsigned d) {
  // The run is recorded before its program is looked up, so a program missing from the catalog
  // still leaves its run and simply ends the walk. The entry's handler decides whether the walk
  // carries on from the k it leaves behind.
  w = std::move(words);
  origin = std::move(origins);
  depth = d;
  k = 0;
  // The guard caps the passes of one walk at 4096, and depth grows with each nested walk, so a
  // command wrapping itself without end is marked unknown instead of looping.
  for (unsigned guard = 0; k < w.size(); ++guard) {
    if (guard > 4096 || depth > 32) {
      out.unknown = true;
      return;
    }
    const ArgWord& word = w[k];
    // A command word that is expanded or globbed names a program only known at run time, so the
    // whole use becomes unknown.
    if (!word.literal || word.pattern) {
      out.unknown = true;
      return;
    }
    out.runs.push_back({origin[k], {w.begin() + static_cast<std::ptrdiff_t>(k), w.end()}, more_arguments, here});
    // A command word in another case names the same program where the file system folds case.
    const CatalogEntry* p = find_program(lower(command_name(word.value)));
    if (!p) return;
    // Option roles are applied before the handler runs, reading the options that follow the
    // command word with the entry's own grammar.
    if (!p->option_roles.empty()) apply_code_roles(*this, read_options(w, k + 1, p->options), p->option_roles);
    // An entry's runs handler takes precedence over the generic wrapper. An entry with neither
    // ends the walk after this run.
    const bool goes_on = p->runs ? p->runs(*this, *p) : p->wraps ? run_wrapper(*this, *p) : false;
    if (!goes_on) return;
  }
}

// Reads the word at the current k, so it names the command being handled only while that handler
// runs.
std::string Walk::name() const { return lower(command_name(w[k].value)); }

// Copies words [first, end) with their original positions, so runs found inside still point at
// words of the outermost command.
void Walk::walk_inner(std::size_t first, std::size_t end, unsigned more_depth) {
  std::vector<ArgWord> sub(w.begin() + static_cast<std::ptrdiff_t>(first),
                           w.begin() + static_cast<std::ptrdiff_t>(end));
  std::vector<std::size_t> sub_origin;
  for (std::size_t i = first; i < end; ++i) sub_origin.push_back(at(i));
  walk_nested(std::move(sub), std::move(sub_origin), more_depth);
}

// Splits on single spaces and skips the empty pieces that repeated spaces leave, so "env  A=1 ls"
// gives three words.
void Walk::command_text(std::string_view text) {
  if (!plain_words(text)) {
    out.unreadable = true;  // split by the program its own way
    return;
  }
  std::vector<ArgWord> words;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = std::min(text.find(' ', i), text.size());
    if (end > i) words.push_back({std::string(text.substr(i, end - i))});
    i = end + 1;
  }
  if (words.empty()) return;
  // Remembers where the nested runs begin, so only runs added by this text are marked as taking
  // extra arguments.
  const std::size_t first = out.runs.size();
  // These words come from inside another word's text, so none of them has a position of its own.
  std::vector<std::size_t> origins(words.size(), kSynthesized);
  walk_nested(std::move(words), std::move(origins), 1);
  // The program adds arguments of its own: its runs' views end in a word of their own.
  for (std::size_t i = first; i < out.runs.size(); ++i) out.runs[i].more_arguments = true;
}

void Walk::script(std::size_t j, bool bash, bool posix, bool sourced, std::size_t from) {
  if (!w[j].literal || w[j].pattern) {
    out.unknown = true;  // a script known only at run time: bash <(…), bash "$f"
    return;
  }
  // `from` skips a prefix inside the word; for BASH_ENV=/x it starts after the '=', giving "/x".
  const std::string path = w[j].value.substr(from);
  if (path.empty()) return;
  // The command's own descriptors (`bash /dev/stdin`, `. /dev/fd/3`) hold what it gives them.
  if (const std::optional<int> fd = own_descriptor(path)) {
    descriptor_script(*fd, path, at(j), bash, posix, sourced);
    return;
  }
  // Normalizing lets "/dev//null" and "/dev/./null" count as the empty script too.
  if (std::filesystem::path(path).lexically_normal() == "/dev/null") return;  // empty
  out.scripts.push_back({at(j), path, bash, posix, sourced, here, {}});
}

// Standard input (fd 0) also records which shell dialect reads it. Text that cannot be read does
// not mark the shell as fed.
void Walk::descriptor_script(int fd, std::string path, std::size_t word, bool bash, bool posix, bool sourced,
                             std::string unreadable) {
  // Here-strings and here-documents reach it as they reach a shell's standard input.
  if (unreadable.empty()) feeds_shell(bash, posix);
  if (fd == 0) {
    out.stdin_code = true;
    out.stdin_bash = bash;
    out.stdin_posix = posix;
  }
  out.scripts.push_back({word, std::move(path), bash, posix, sourced, here, std::move(unreadable), fd});
}

// Saves the whole walk state, walks the sub-command and restores it. Without the restore, the
// outer walk would resume with the inner words and k, and a cd inside the nested command would
// move the outer place. `out` is not saved, so nested runs, code and scripts all land in the same
// result.
void Walk::walk_nested(std::vector<ArgWord> sub, std::vector<std::size_t> sub_origin, unsigned more_depth) {
  std::vector<ArgWord> outer_w = std::move(w);
  std::vector<std::size_t> outer_origin = std::move(origin);
  const Place outer_here = here;
  const std::size_t outer_k = k;
  const unsigned outer_depth = depth;
  const bool outer_more = more_arguments;
  // Each nested walk starts without extra arguments; only command_text marks its own runs
  // afterwards.
  more_arguments = false;
  walk(std::move(sub), std::move(sub_origin), depth + more_depth);
  w = std::move(outer_w);
  origin = std::move(outer_origin);
  here = outer_here;
  k = outer_k;
  depth = outer_depth;
  more_arguments = outer_more;
}

// Joins the chosen words with spaces. If any of them was synthesized, no word positions are kept,
// because the text then has no single source in the original command.
void Walk::code(std::vector<std::size_t> idx, bool bash, bool posix) {
  CommandUse::Code c;
  c.bash = bash;
  c.posix = posix;
  c.place = here;
  bool synthesized = false;
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (i) c.text += ' ';
    c.text += w[idx[i]].value;
    if (at(idx[i]) == kSynthesized) synthesized = true;
  }
  if (!synthesized) {
    for (std::size_t i : idx) c.words.push_back(at(i));
  }
  out.code.push_back(std::move(c));
}

// The code follows a prefix inside one word, so "-cecho hi" with prefix "-c" gives "echo hi". The
// word is recorded as opaque unless it was synthesized.
void Walk::attached_code(std::size_t j, std::string_view prefix, bool bash, bool posix) {
  CommandUse::Code c;
  c.text = w[j].value.substr(prefix.size());
  c.bash = bash;
  c.posix = posix;
  c.place = here;
  out.code.push_back(std::move(c));
  if (at(j) != kSynthesized) out.opaque.push_back(at(j));
}

// The prefix of an attached value is the word less its value's length at the end: "--command=ls"
// with value "ls" leaves "--command=". A separate value is the next word.
void Walk::option_code(const OptionsRead::Option& o, bool bash, bool posix) {
  if (!o.value) return;
  if (o.value_attached) {
    attached_code(o.word, std::string_view(w[o.word].value).substr(0, w[o.word].value.size() - o.value->size()), bash,
                  posix);
  } else {
    code({o.word + 1}, bash, posix);
  }
}

// Expects a value: the first character is dropped and the rest runs as POSIX shell, never bash.
// The opaque word is the one that holds the value.
void Walk::piped_code(const OptionsRead::Option& o) {
  CommandUse::Code c;
  c.text = o.value->substr(1);
  c.bash = false;
  c.posix = true;
  c.place = here;
  out.code.push_back(std::move(c));
  const std::size_t word = o.value_attached ? o.word : o.word + 1;
  if (at(word) != kSynthesized) out.opaque.push_back(at(word));
}

// Dialect flags accumulate across calls, but the place is that of the latest call.
void Walk::feeds_shell(bool bash, bool posix) {
  out.fed_bash = out.fed_bash || bash;
  out.fed_posix = out.fed_posix || posix;
  out.fed_code = true;
  out.fed_place = here;
}

// Leading NAME=value words are skipped. A word without '=' or one starting with '-' or '=' ends
// them, so "A=1 ls" from 0 returns 1. The '=' check also rules out an empty word before value[0]
// is read.
std::size_t Walk::skip_assignments(std::size_t j) {
  while (j < w.size() && w[j].value.find('=') != npos && w[j].value[0] != '-' && w[j].value[0] != '=') {
    if (sets_startup_file(w[j].value)) {
      feeds_shell(true, true);
      script(j, true, true, false, w[j].value.find('=') + 1);  // the start-up file, read first
    }
    if (at(j) != kSynthesized) out.assigned.push_back({at(j), 0, w[j].value.find('=') + 1, true});
    ++j;
  }
  return j;
}

// Indexes are in the old order. Afterwards every index into w refers to the kept list.
void Walk::keep_only(const std::vector<std::size_t>& idx) {
  std::vector<ArgWord> kept;
  std::vector<std::size_t> kept_origin;
  for (std::size_t i : idx) {
    kept.push_back(w[i]);
    kept_origin.push_back(at(i));
  }
  w = std::move(kept);
  origin = std::move(kept_origin);
}

// Empty when i is already at or past the end.
std::vector<std::size_t> Walk::from(std::size_t i) const {
  std::vector<std::size_t> idx;
  for (; i < w.size(); ++i) idx.push_back(i);
  return idx;
}

// A strict grammar rejects any option it does not list, and any option whose word is not literal.
// A leading '+' in the shorts is not itself an option, and ':' never counts as a short option.
std::optional<OptionsRead> Walk::read(std::size_t first, const Grammar& grammar) {
  OptionsRead o = read_options(w, first, grammar);
  if (o.unknown) {
    out.unknown = true;
    return std::nullopt;
  }
  if (!grammar.strict) return o;
  const bool permute = grammar.shorts.empty() || grammar.shorts[0] != '+';
  const std::string_view shorts = permute ? grammar.shorts : grammar.shorts.substr(1);
  for (const auto& opt : o.options) {
    bool known = opt.name.size() == 1 && opt.name[0] != ':' && shorts.find(opt.name[0]) != npos;
    for (const LongOption& lo : grammar.longs) known = known || lo.name == opt.name;
    if (!known || !w[opt.word].literal) {
      out.unknown = true;
      return std::nullopt;
    }
  }
  return o;
}

std::optional<ArgWord> Walk::value_word(const OptionsRead::Option* o) const {
  if (!o || !o->value) return std::nullopt;
  // Takes the value text from the option read, and the literal and pattern flags from the word
  // that holds it.
  const ArgWord& in = w[o->value_attached ? o->word : o->word + 1];
  return ArgWord{*o->value, in.literal, in.pattern};
}

void Walk::change_directory(const std::optional<ArgWord>& dir) {
  if (!followable(dir)) {
    here.directory_unknown = true;
    return;
  }
  // An absolute directory is known only if the root is. A relative one inherits the current
  // directory's state: `cd /tmp` under an unknown root leaves the directory unknown.
  here.directory_unknown = dir->value.starts_with('/') ? here.root_unknown : here.directory_unknown;
  here.directory = place_path(here, dir->value);
}

void Walk::change_root(const std::optional<ArgWord>& root, bool enters) {
  if (!followable(root)) {
    here.root_unknown = true;
  } else {
    here.root_unknown = root->value.starts_with('/') ? here.root_unknown : here.directory_unknown;
    here.root = place_path(here, root->value);
  }
  // Entering the root also moves the directory to it, carrying over whether it is known.
  if (enters) {
    here.directory = here.root;
    here.directory_unknown = here.root_unknown;
  }
}

// ---- What the shell does with words and variables ----------------------------------------------

namespace {

// A variable whose value programs run as a command, mostly through `sh -c`: `lead` is what comes
// before the command in its value (less's input filters start with `|`, `||` or `-`).
struct CommandVariable {
  std::string_view name;
  std::string_view lead;
};
// `lead` lists characters stripped from the front of the value by code_of, in any mix and count.
constexpr CommandVariable kCommandVariables[] = {
    {"PROMPT_COMMAND", ""},  {"PAGER", ""},       {"GIT_PAGER", ""},         {"MANPAGER", ""},
    {"SYSTEMD_PAGER", ""},   {"PSQL_PAGER", ""},  {"EDITOR", ""},            {"VISUAL", ""},
    {"GIT_EDITOR", ""},      {"SUDO_EDITOR", ""}, {"GIT_SEQUENCE_EDITOR", ""}, {"FCEDIT", ""},
    {"GIT_SSH_COMMAND", ""}, {"GIT_SSH", ""},     {"GIT_PROXY_COMMAND", ""}, {"GIT_EXTERNAL_DIFF", ""},
    {"GIT_ASKPASS", ""},     {"SSH_ASKPASS", ""}, {"SUDO_ASKPASS", ""},      {"RSYNC_RSH", ""},
    {"CVS_RSH", ""},         {"BROWSER", ""},     {"LESSOPEN", "|-"},        {"LESSCLOSE", "|-"},
};

const CommandVariable* command_variable(std::string_view name) {
  for (const CommandVariable& v : kCommandVariables) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

}  // namespace

LaterUse later_use(std::string_view variable) {
  // The prompts come first, then command variables, then start-up files; a name matching none is
  // None.
  if (one_of(variable, {"PS0", "PS1", "PS2", "PS4"})) return LaterUse::Expanded;
  if (command_variable(variable)) return LaterUse::Code;
  if (one_of(variable, {"BASH_ENV", "ENV", "ZDOTDIR"})) return LaterUse::StartupFile;
  // git's settings given through its environment, as `-c` gives them: they may name code it runs.
  if (one_of(variable, {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}))
    return LaterUse::Unread;
  return LaterUse::None;
}

// Variables not listed return their whole value. LESSOPEN "||-lesspipe %s" gives "lesspipe %s",
// and a value made only of lead characters gives an empty view.
std::string_view code_of(std::string_view variable, std::string_view value) {
  const CommandVariable* v = command_variable(variable);
  if (v == nullptr) return value;
  const std::size_t start = value.find_first_not_of(v->lead);
  return start == npos ? std::string_view() : value.substr(start);
}

// ZDOTDIR is a start-up variable in later_use but is not matched here.
bool sets_startup_file(std::string_view assignment) {
  return assignment.starts_with("BASH_ENV=") || assignment.starts_with("ENV=");
}

bool is_special_builtin(std::string_view name) {
  return one_of(name, {":", ".", "break", "continue", "eval", "exec", "exit", "export", "readonly", "return", "set",
                       "shift", "times", "trap", "unset"});
}

// Everything after the last slash: "/usr/bin/env" gives "env", and "dir/" gives an empty name.
std::string_view command_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == npos ? word : word.substr(slash + 1);
}

// Only expanded words qualify. "~" and "~/bin" do, "~user" and "$HOME/$x" do not.
bool names_home(const ArgWord& word) {
  if (word.literal || word.pattern) return false;
  std::string_view v = word.value;
  for (std::string_view home : {"~", "$HOME", "${HOME}"}) {
    if (!v.starts_with(home)) continue;
    const std::string_view rest = v.substr(home.size());
    // Nothing else is expanded: the rest is a literal path below it.
    return rest.empty() || (rest[0] == '/' && rest.find_first_of("$`~") == npos);
  }
  return false;
}

// Uses the last ']', so "a[b[1]]" gives "b[1]". A leading '[' or a ']' before the '[' gives
// nothing.
std::optional<std::string_view> subscript_of(std::string_view name) {
  const std::size_t open = name.find('[');
  if (open == npos || open == 0) return std::nullopt;
  const std::size_t close = name.rfind(']');
  if (close == npos || close < open) return std::nullopt;
  return name.substr(open + 1, close - open - 1);
}

// An '=' inside brackets is part of the name: "a[x=1]=v" returns 7, the index just after the
// second '='.
std::size_t value_start(std::string_view word) {
  int depth = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '[') ++depth;
    if (word[i] == ']' && depth > 0) --depth;
    if (word[i] == '=' && depth == 0) return i + 1;
  }
  return npos;
}

// Relative paths join the directory. Absolute ones join the root without their leading slashes, so
// root "/jail" with "/etc/x" gives "/jail/etc/x", and "/" gives "/jail".
std::string place_path(const Place& place, std::string_view path) {
  if (!path.starts_with('/')) return join_place(place.directory, path);
  if (place.root.empty()) return std::string(path);
  const std::size_t rest = path.find_first_not_of('/');
  return join_place(place.root, rest == npos ? std::string_view() : path.substr(rest));
}

CommandUse command_use(const std::vector<ArgWord>& words, const Place& place) {
  CommandUse out;
  std::vector<std::size_t> origin;
  origin.reserve(words.size());
  // Each top-level word is its own origin.
  for (std::size_t i = 0; i < words.size(); ++i) origin.push_back(i);
  Walk(out, place).walk(words, std::move(origin), 0);
  return out;
}

CondUse cond_use(const std::vector<ArgWord>& words) {
  CondUse out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& v = words[i].value;
    // Both operands of an arithmetic comparison are recorded by index: ["$a", "-lt", "3"] gives 0
    // and 2.
    if (one_of(v, {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"})) {
      if (i > 0) out.arithmetic.push_back(i - 1);
      if (i + 1 < words.size()) out.arithmetic.push_back(i + 1);
    } else if (v == "-v" && i + 1 < words.size()) {
      out.variables.push_back(i + 1);
    }
  }
  return out;
}

}  // namespace kelo::shell
