#include "policy/shell_policy.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "config/secret_values.hpp"
#include "platform/process/shell_env.hpp"
#include "platform/shell/catalog.hpp"
#include "platform/shell/commands.hpp"
#include "platform/text/utf8.hpp"
#include "policy/blocks.hpp"
#include "policy/glob.hpp"
#include "policy/unicode.hpp"

namespace kelo::policy {

namespace {

using shell::Dialect;
using shell::Part;
using shell::Word;

constexpr size_t npos = std::string_view::npos;
constexpr unsigned kMaxDepth = 10;
// The scripts one command may have read whole, the files run as commands whose first bytes it
// may read (which tell whether a shell runs them), and how many of those bytes.
constexpr size_t kMaxScripts = 32;
constexpr size_t kMaxHeads = 256;
constexpr size_t kScriptHeadBytes = 512;

const regex::Regex* shell_c_regex() {
  // `(?s)`: the unwrapped text runs to the end of the segment, line breaks included.
  static const std::optional<regex::Regex> re =
      regex::Regex::compile(R"((?is)\b(?:bash|sh|zsh|dash)\s+-c\s+(.+))");
  return re ? &*re : nullptr;
}

std::vector<PolicyRule> compile_rules(const std::vector<std::string>& patterns) {
  std::vector<PolicyRule> rules;
  for (const auto& p : patterns) {
    if (auto re = glob_to_regex(p)) rules.push_back(PolicyRule{std::move(*re), p});
  }
  return rules;
}

bool any_match(const std::vector<PolicyRule>& rules, std::string_view s) {
  for (const auto& r : rules) {
    if (r.matcher.is_match(s)) return true;
  }
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Whether bash may read the text otherwise than a POSIX shell: its $'…' and $"…" quoting,
// `((`, which bash may take for arithmetic where POSIX shells see subshells, and the other way
// round for `$((`, and its `time` keyword, which times a whole pipeline (groups included) where
// POSIX shells run a program of that name.
bool may_read_as_bash(std::string_view t) {
  return t.find("$'") != npos || t.find("$\"") != npos || t.find("((") != npos || t.find("time") != npos;
}

std::string_view text_of(std::string_view src, shell::Span s) {
  if (s.begin > src.size()) return {};
  return src.substr(s.begin, std::min(s.end, src.size()) - s.begin);
}

// ---- Segments as written -----------------------------------------------------------------

// One reading of the cut: `by_parser` counts the subshells the reader opened, otherwise the
// parentheses as written.
void split_reading(std::string_view text, const shell::Parse& p, bool by_parser, Dialect d,
                   std::vector<std::string>& out);
void split_text(std::string_view text, Dialect d, std::vector<std::string>& out);

void split_parsed(std::string_view text, const shell::Parse& p, Dialect d, std::vector<std::string>& out) {
  std::vector<std::string> first;
  split_reading(text, p, false, d, first);
  std::vector<std::string> second;
  split_reading(text, p, true, d, second);
  std::unordered_set<std::string> have(first.begin(), first.end());
  for (auto& s : first) out.push_back(std::move(s));
  for (auto& s : second) {
    if (have.insert(s).second) out.push_back(std::move(s));
  }
}

void split_text(std::string_view text, Dialect d, std::vector<std::string>& out) {
  split_parsed(text, shell::parse(text, d), d, out);
}

void split_reading(std::string_view text, const shell::Parse& p, bool by_parser, Dialect d,
                   std::vector<std::string>& out) {
  size_t cursor = 0;
  unsigned depth = 0;
  auto cut = [&](size_t at) {
    if (at >= cursor) push_segment(out, text.substr(cursor, at - cursor));
    cursor = std::max(cursor, at + 1);
  };
  for (const shell::Token& tok : p.tokens) {
    const bool inside = by_parser ? tok.subshells > 0 : depth > 0;
    switch (tok.kind) {
      case shell::Token::Kind::Operator: {
        const std::string_view op = text_of(text, tok.span);
        if (!by_parser && op == "(") {
          ++depth;
          break;
        }
        if (!by_parser && op == ")") {
          if (depth > 0) --depth;
          break;
        }
        if (inside) break;
        for (size_t i = 0; i < op.size(); ++i) {
          if (op[i] == ';' || op[i] == '&' || op[i] == '|') cut(tok.span.begin + i);
        }
        break;
      }
      case shell::Token::Kind::Newline:
        if (!inside) cut(tok.span.begin);
        break;
      case shell::Token::Kind::Comment: {
        // A shell that does not take `#` as a comment (interactive zsh) runs the rest: the
        // separators in a comment cut as elsewhere.
        if (inside) break;
        const std::string_view c = text_of(text, tok.span);
        for (size_t i = 0; i < c.size(); ++i) {
          if (c[i] == ';' || c[i] == '&' || c[i] == '|') cut(tok.span.begin + i);
        }
        break;
      }
      case shell::Token::Kind::HereDocBody:
        if (inside || tok.span.begin < cursor) break;
        push_segment(out, text.substr(cursor, tok.span.begin - cursor));
        // The body's lines are cut as text of their own.
        split_text(text_of(text, tok.span), d, out);
        cursor = tok.span.end;
        break;
      default:
        break;
    }
  }
  if (cursor < text.size()) push_segment(out, text.substr(cursor));
}

// ---- Substitutions -----------------------------------------------------------------------

struct Inner {
  size_t at = 0;
  std::string text;
  bool segment_only = false;  // judged as a segment, not read as commands
};

struct SubstitutionFinder {
  std::vector<Inner>& out;

  void parts(const std::vector<Part>& ps, std::string_view src) {
    for (const Part& p : ps) part(p, src);
  }
  void part(const Part& p, std::string_view src) {
    switch (p.kind) {
      case Part::Kind::CommandSub:
      case Part::Kind::ProcessSub:
        if (p.closed || p.inner.size() > 0) out.push_back({p.span.begin, std::string(text_of(src, p.inner)), false});
        break;
      case Part::Kind::Backtick:
        if (p.closed || !p.text.empty()) out.push_back({p.span.begin, p.text, false});
        break;
      case Part::Kind::Arith:
        // `$((…))` is also read as `$(` and a parenthesised text, as the plain scan of the
        // policy reads it; the substitutions inside run either way.
        if (p.span.size() > 2 && src.substr(p.span.begin, 3) == "$((") {
          out.push_back({p.span.begin, "(" + std::string(text_of(src, p.inner)) + ")", true});
        }
        parts(p.parts, src);
        break;
      case Part::Kind::Double:
      case Part::Kind::Param:
        parts(p.parts, src);
        break;
      case Part::Kind::ArrayValue:
        for (const Word& w : p.words) parts(w.parts, src);
        break;
      default:
        break;
    }
  }
  void word(const Word& w, std::string_view src) { parts(w.parts, src); }
  void program(const shell::Program& prog, std::string_view src) {
    for (const auto& pl : prog.pipelines) {
      for (const auto& c : pl.commands) command(c, src);
    }
  }
  void command(const shell::Command& c, std::string_view src) {
    for (const auto& w : c.assignments) word(w, src);
    for (const auto& w : c.words) word(w, src);
    for (const auto& r : c.redirects) {
      word(r.target, src);
      if (r.heredoc) parts(r.heredoc->parts, src);
    }
    for (const auto& b : c.bodies) {
      if (b) program(*b, src);
    }
    for (const auto& item : c.items) {
      for (const auto& w : item.patterns) word(w, src);
      if (item.body) program(*item.body, src);
    }
    parts(c.arith, src);
    if (c.inner) command(*c.inner, src);
  }
};

std::vector<Inner> find_substitutions(const shell::Parse& p, std::string_view src, Dialect d) {
  std::vector<Inner> out;
  SubstitutionFinder{out}.program(p.program, src);
  // Substitutions in a comment run where `#` starts no comment (interactive zsh).
  for (const auto& tok : p.tokens) {
    if (tok.kind != shell::Token::Kind::Comment || tok.span.size() < 2) continue;
    const std::string rest(text_of(src, {tok.span.begin + 1, tok.span.end}));
    const shell::Parse cp = shell::parse(rest, d);
    for (auto& inner : find_substitutions(cp, rest, d)) {
      inner.at += tok.span.begin + 1;
      out.push_back(std::move(inner));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Inner& a, const Inner& b) { return a.at < b.at; });
  return out;
}

// ---- Expansions --------------------------------------------------------------------------

bool is_expanding_param(const Part& p) {
  if (p.braced) return true;
  return !p.text.empty() && (shell::is_name_start(p.text[0]) || (p.text[0] >= '0' && p.text[0] <= '9'));
}

// Identifiers in arithmetic text (a number's letters, as in 0x1F or 16#ff, are not names).
bool names_variable(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      while (i < text.size() && (shell::is_name_char(text[i]) || text[i] == '#' || text[i] == '@')) ++i;
      continue;
    }
    if (shell::is_name_start(c)) return true;
    ++i;
  }
  return false;
}

bool arithmetic_names_variable(const std::vector<Part>& parts) {
  for (const Part& p : parts) {
    switch (p.kind) {
      case Part::Kind::Literal:
        if (names_variable(p.text)) return true;
        break;
      case Part::Kind::Param:
        // $#, $?, $$ and $! are numbers; every other parameter's value is read as an expression.
        if (p.braced || p.text.empty() || std::string_view("#?$!").find(p.text[0]) == npos) return true;
        break;
      case Part::Kind::Single:
      case Part::Kind::Ansi:
        if (names_variable(p.text)) return true;
        break;
      case Part::Kind::Double:
      case Part::Kind::Arith:
        if (arithmetic_names_variable(p.parts)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

struct ExpansionFinder {
  Dialect d;
  bool found = false;

  void parts(const std::vector<Part>& ps, std::string_view src) {
    for (const Part& p : ps) {
      if (found) return;
      switch (p.kind) {
        case Part::Kind::Param:
          if (is_expanding_param(p)) found = true;
          parts(p.parts, src);
          break;
        case Part::Kind::Arith:
          // bash evaluates a variable named there, and its value, as an expression again
          // (`x='a[$(cmd)]'; echo $((x))` runs cmd).
          if (arithmetic_names_variable(p.parts)) found = true;
          break;
        case Part::Kind::Double:
          parts(p.parts, src);
          break;
        case Part::Kind::ArrayValue:
          for (const Word& w : p.words) parts(w.parts, src);
          break;
        default:
          break;
      }
    }
  }
  // Text the shell leaves alone (a quoted here-document, a comment) scanned as if it expanded.
  void plain_text(std::string_view text) {
    const auto ps = shell::parse_arithmetic(text, d);
    for (const Part& p : ps) {
      if (p.kind == Part::Kind::Param && is_expanding_param(p)) found = true;
    }
  }
  void program(const shell::Program& prog, std::string_view src) {
    for (const auto& pl : prog.pipelines) {
      for (const auto& c : pl.commands) command(c, src);
    }
  }
  void command(const shell::Command& c, std::string_view src) {
    for (const auto& w : c.assignments) parts(w.parts, src);
    // `cd $HOME` goes where `cd` alone goes.
    bool home_operand = false;
    if (c.kind == shell::Command::Kind::Simple && !c.words.empty()) {
      const shell::WordValue first = shell::word_value(c.words[0], src);
      const shell::CatalogEntry* p = first.literal ? shell::find_program(first.value) : nullptr;
      home_operand = p && p->home_operand;
    }
    for (const auto& w : c.words) {
      if (home_operand && &w != &c.words[0]) {
        const shell::WordValue v = shell::word_value(w, src);
        if (shell::names_home({v.value, v.literal && !w.tilde, w.pattern})) continue;
      }
      parts(w.parts, src);
    }
    for (const auto& r : c.redirects) {
      parts(r.target.parts, src);
      if (r.heredoc) {
        if (r.heredoc->quoted) {
          plain_text(text_of(src, r.heredoc->content));
        } else {
          parts(r.heredoc->parts, src);
        }
      }
    }
    for (const auto& b : c.bodies) {
      if (b) program(*b, src);
    }
    for (const auto& item : c.items) {
      for (const auto& w : item.patterns) parts(w.parts, src);
      if (item.body) program(*item.body, src);
    }
    if (c.kind == shell::Command::Kind::Arith || c.kind == shell::Command::Kind::ArithFor) {
      parts(c.arith, src);
    }
    if (c.inner) command(*c.inner, src);
  }
};

// ---- Compound prefixes (segment text) ----------------------------------------------------

std::optional<std::string_view> after_compound_prefix(std::string_view part) {
  auto word_end = [&](size_t from) {
    while (from < part.size() && !is_blank(part[from])) ++from;
    return from;
  };
  auto skip_blanks = [&](size_t from) {
    while (from < part.size() && is_blank(part[from])) ++from;
    return from;
  };
  const size_t first_end = word_end(0);
  const std::string_view first = part.substr(0, first_end);
  for (std::string_view kw : {"if", "then", "elif", "else", "while", "until", "do", "!"}) {
    if (first == kw) return part.substr(skip_blanks(first_end));
  }
  if (first == "function") {
    size_t p = word_end(skip_blanks(first_end));
    const size_t open = part.find('(', skip_blanks(first_end));
    if (open != npos && open < p) p = open;  // `function f() …`
    p = skip_blanks(p);
    if (p < part.size() && part[p] == '(') {
      const size_t close = skip_blanks(p + 1);
      if (close < part.size() && part[close] == ')') p = close + 1;
    }
    return part.substr(skip_blanks(p));
  }
  if (first == "case") {
    size_t p = skip_blanks(word_end(skip_blanks(first_end)));
    if (part.substr(p, 2) == "in" && (p + 2 == part.size() || is_blank(part[p + 2]))) {
      return part.substr(skip_blanks(p + 2));
    }
    return std::nullopt;
  }
  // `name()` / `name ()`: a function definition.
  if (const size_t open = part.find('('); open != npos && open > 0) {
    const std::string_view name = trim_white_space(part.substr(0, open));
    bool plain = !name.empty();
    for (char c : name) plain = plain && !is_blank(c) && c != '\'' && c != '"' && c != '$' && c != '=' && c != '`';
    const size_t close = skip_blanks(open + 1);
    if (plain && close < part.size() && part[close] == ')') return part.substr(skip_blanks(close + 1));
  }
  // A case pattern: `pat)` or `(pat)` followed by its command.
  size_t p = part.front() == '(' ? 1 : 0;
  while (p < part.size() && !is_blank(part[p]) && part[p] != '(' && part[p] != ')') ++p;
  if (p < part.size() && part[p] == ')') return part.substr(skip_blanks(p + 1));
  return std::nullopt;
}

// ---- Collection --------------------------------------------------------------------------

// Everything the policy judges in one command.
struct Collected {
  std::vector<std::string> segments;  // judged by every rule
  std::vector<std::string> views;     // judged by the deny rules and the built-in blocks only
  std::vector<std::string> names;     // command words as the shell finds them
  WriteSet writes;                    // files written and governance named, paths as written
  bool unknown_command = false;       // some command word is known only at run time
  bool unknown_write = false;         // some file written is known only at run time
  bool runtime_arguments = false;     // some command gets arguments only at run time (xargs)
  bool arithmetic_names = false;      // an arithmetic context names a variable
  bool unreadable = false;            // code or shell state the gate cannot read (hash -p, PS4=$x, …)
  bool changes_directory = false;     // relative paths after a cd mean something else
  std::string unread;                 // why a text was not read whole (the reader's limits)
  bool prints_environment = false;    // the environment's values are written out (env, set, …)
  // What the command leaves defined that the programs started later obey (the reason it asks).
  std::string definition;
  bool dotglob = false;  // the text makes the shell's globs match dotfiles (shopt -s dotglob, GLOBIGNORE)
  std::string environment_printer;    // the first command that does, as written
  // The words of a command not known to leave its operands unexecuted, from each operand on:
  // judged by the deny rules and the built-in blocks, a match asks.
  std::vector<std::string> tails;
  // The script each segment and view was read from ("": the command's own text).
  std::vector<std::string> segment_scripts;
  std::vector<std::string> view_scripts;
  std::vector<std::string> scripts;  // the scripts judged by their text, as seen from the shell
  std::string unread_script;         // why a script the command has a shell read could not be read
};

// The variables that decide where `cd` goes: set by a command, they change what a later call's
// `cd` does in a way the gate cannot see.
bool steers_directory_changes(std::string_view name) {
  return name == "CDPATH" || name == "HOME" || name == "OLDPWD" || name == "PWD" || name == "DIRSTACK";
}

// Where a variable a command sets lives: in the shell, from now on (an assignment alone, declare,
// read, `X=… :` before a special builtin), or in the environment of the one command it runs
// (`X=… cmd`, `env X=… cmd`), which may be fed a here-string or here-document on its standard
// input (the text the gate reads as what a shell it starts is fed).
enum class Reach : std::uint8_t { Shell, Command, FedCommand };

// A start-up file read through the command's own standard input: what it is fed.
bool names_own_input(std::string_view path) {
  return path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0" || path == "/proc/thread-self/fd/0";
}

// Whether the last redirection of the command's standard input is a here-string or here-document.
bool fed_on_stdin(const shell::Command& c) {
  bool fed = false;
  for (const auto& r : c.redirects) {
    using Op = shell::Redirect::Op;
    if (!(r.fd.empty() || r.fd == "0")) continue;
    if (r.op == Op::HereString || r.op == Op::HereDoc || r.op == Op::HereDocStrip) fed = true;
    if (r.op == Op::In || r.op == Op::ReadWrite || r.op == Op::DupIn) fed = false;
  }
  return fed;
}

// Whether the redirection gives the command descriptor `fd`: its own, or 0 for the input
// operators, 1 for the output ones (and 2 for `&>`).
bool opens_descriptor(const shell::Redirect& r, int fd) {
  using Op = shell::Redirect::Op;
  if (!r.fd.empty()) return r.fd.size() <= 9 && r.fd.find_first_not_of("0123456789") == npos && std::stoi(r.fd) == fd;
  switch (r.op) {
    case Op::In:
    case Op::ReadWrite:
    case Op::DupIn:
    case Op::HereDoc:
    case Op::HereDocStrip:
    case Op::HereString:
      return fd == 0;
    case Op::OutErr:
    case Op::AppendOutErr:
      return fd == 1 || fd == 2;
    default:
      return fd == 1;
  }
}

constexpr std::string_view kStartupVariable = ", a start-up variable the shells started later obey";

// `cd .` and its spellings (`./`, `.//.`): the shell stays where it is.
bool names_here(std::string_view dir) {
  if (dir.empty()) return false;
  for (char c : dir) {
    if (c != '.' && c != '/') return false;
  }
  for (size_t i = 0; i + 1 < dir.size(); ++i) {
    if (dir[i] == '.' && dir[i + 1] == '.') return false;
  }
  return dir[0] == '.';
}

// The longest command whose operands are matched as tails.
constexpr std::size_t kMaxTailWords = 32;

shell::ArgWord arg_word(const Word& w, std::string_view src) {
  shell::WordValue v = shell::word_value(w, src);
  return {std::move(v.value), v.literal && !w.tilde, w.pattern};
}

class Collector {
 public:
  // `judge`: where the scripts the command runs are read (nothing: none is).
  explicit Collector(Collected& out, const FileWriteJudge* judge = nullptr) : out_(out), judge_(judge) {}

  void run(std::string_view command, Dialect d) {
    here_ = {};
    push(std::string(command), 0, d, false, true);
    for (;;) {
      while (!stack_.empty()) {
        Pending item = std::move(stack_.back());
        stack_.pop_back();
        here_ = item.place;
        moved_ = worst_ = item.moved;
        own_scope_ = item.own_scope;
        script_ = item.script;
        process(item);
      }
      here_ = {};
      script_.clear();
      moved_ = worst_ = worst_all_;
      own_scope_ = true;
      if (!open_integer_assignments()) break;
    }
    exported_by_allexport();
    if (reads_session_input_ && shell_redirected_) {
      cannot_read("/dev/stdin", false, "it reads the standard input an `exec` of the command gives the shell");
    }
  }

 private:
  // How far the shell that runs a command has moved from the directory the call starts in.
  enum class Moved : std::uint8_t { No, Known, Unknown };  // Known: by cd to a literal directory

  struct Pending {
    std::string text;
    unsigned depth;
    Dialect dialect;
    bool segment_only;
    shell::Place place;  // where the shell that reads the text runs
    Moved moved;         // where it starts
    // Run by a shell of its own (a subshell, a substitution) or the call's: a cd there moves the
    // paths after it in it. Other code may run in any shell at any time: a cd there moves all.
    bool own_scope;
    std::string script;  // the script file it was read from
  };

  static std::string key(std::string_view text, Dialect d) {
    std::string k(1, d == Dialect::Bash ? 'b' : 'p');
    k.append(text);
    return k;
  }
  // A text read by a shell that runs elsewhere is read again there: its paths mean other files.
  static std::string key(std::string_view text, Dialect d, const shell::Place& place) {
    std::string k = key(text, d);
    if (place.elsewhere()) {
      k += '\0';
      k += place.directory;
      k += '\0';
      k += place.root;
      k += place.directory_unknown ? '1' : '0';
      k += place.root_unknown ? '1' : '0';
    }
    return k;
  }

  // Text read by a shell at the current place; with `own_scope`, by a subshell of the current
  // shell (a substitution, `( … )`). It starts where the current command runs when pushed while the
  // text is read whole, otherwise wherever any of the text's shells went.
  void push(std::string text, unsigned depth, Dialect d, bool segment_only, bool own_scope = false) {
    const std::string_view t = trim_white_space(text);
    if (t.empty()) return;
    const Moved moved = reading_whole_ ? moved_ : worst_;
    if (!here_.elsewhere() && moved == Moved::No && own_scope && seen_.contains(key(t, d))) return;
    stack_.push_back({std::string(t), depth, d, segment_only, here_, moved, own_scope, script_});
  }
  // The same, read by a shell at `place`.
  void push_code_at(const shell::Place& place, std::string text, unsigned depth, Dialect d, bool bash) {
    const shell::Place outer = here_;
    here_ = place;
    push_code(std::move(text), depth, d, bash);
    here_ = outer;
  }

  // Code a shell reads: in the reading given and, when bash may read it and it holds bash's
  // quoting, as bash reads it.
  void push_code(std::string text, unsigned depth, Dialect d, bool bash) {
    if (bash && d == Dialect::Posix && may_read_as_bash(text)) push(text, depth, Dialect::Bash, false);
    push(std::move(text), depth, d, false);
  }

  void add_segment(std::string_view s, Dialect d) {
    if (seen_.insert(key(s, d)).second && segments_have_.insert(std::string(s)).second) {
      out_.segments.emplace_back(s);
      out_.segment_scripts.push_back(script_);
    }
  }

  void process(const Pending& item) {
    const Dialect d = item.dialect;
    if (item.depth >= kMaxDepth || item.segment_only) {
      // Judged whole: neither split nor searched.
      add_segment(item.text, d);
      return;
    }
    if (!processed_.insert(key(item.text, d, item.place) + '\0' + static_cast<char>('0' + static_cast<int>(item.moved)) +
                           (item.own_scope ? 's' : 'c'))
             .second) {
      return;
    }
    const unsigned next = item.depth + 1;
    const shell::Parse whole = shell::parse(item.text, d);
    reading_whole_ = true;
    analyze(whole, item.text, next, d, true);
    reading_whole_ = false;
    if (whole.limit != shell::Limit::None) return;  // given up by the reader: nothing to split
    std::vector<std::string> parts;
    split_parsed(item.text, whole, d, parts);
    for (const auto& part : parts) {
      if (!seen_.insert(key(part, d)).second) continue;
      if (segments_have_.insert(part).second) {
        out_.segments.push_back(part);
        out_.segment_scripts.push_back(script_);
      }
      const shell::Parse pp = shell::parse(part, d);
      for (auto& inner : find_substitutions(pp, part, d)) push(std::move(inner.text), next, d, inner.segment_only, true);
      if (const auto* re = shell_c_regex()) {
        if (auto m = re->find(part); m && (*m)[1]) {
          const std::string_view captured = trim_white_space(*(*m)[1]);
          std::string_view body = captured;
          if (body.size() >= 2 && (body.front() == '\'' || body.front() == '"') && body.back() == body.front()) {
            body = body.substr(1, body.size() - 2);
          }
          push(std::string(body), next, d, false);
          // What the shell really receives: the first word after -c with its quoting removed.
          const shell::Parse cp = shell::parse(captured, d);
          if (!cp.tokens.empty() && cp.tokens[0].kind == shell::Token::Kind::Word && !cp.program.pipelines.empty()) {
            const auto& first = cp.program.pipelines[0].commands;
            if (!first.empty()) {
              const auto& c = first[0];
              const Word* w = !c.assignments.empty() ? &c.assignments[0] : !c.words.empty() ? &c.words[0] : nullptr;
              if (w && w->span.begin == cp.tokens[0].span.begin) {
                bool closed = true;
                for (const Part& p : w->parts) closed = closed && p.closed;
                if (closed) push_code(shell::word_value(*w, captured).value, next, d, true);
              }
            }
          }
        }
      }
      // Each command of the part as the shell finds it: a fragment of a compound command read
      // on its own may show a command the whole reading places elsewhere.
      analyze(pp, part, next, d, false);
      // Subshells, groups, compound commands and function bodies are opened so the rules judge
      // the commands inside them.
      if (auto rest = after_compound_prefix(part)) push(std::string(trim_white_space(*rest)), next, d, false);
      if (part.front() == '(') {
        const shell::Command* first = nullptr;
        if (!pp.program.pipelines.empty() && !pp.program.pipelines[0].commands.empty()) {
          first = &pp.program.pipelines[0].commands[0];
        }
        if (first && first->kind == shell::Command::Kind::Subshell && first->span.begin == 0 && first->bodies[0]) {
          push(std::string(text_of(part, first->bodies[0]->span)), next, d, false, true);
        } else if (first && first->kind == shell::Command::Kind::Arith && first->span.begin == 0) {
          const shell::WordValue v = shell::parts_value(first->arith, part);
          push("(" + v.value + ")", next, d, true);
          push(v.value, next, d, true);
        } else {
          push(std::string(part.substr(1)), next, d, false);
        }
      } else if (part.front() == '{') {
        size_t len = 0;
        if (part.size() == 1 || is_white_space(decode_char(part, 1, &len))) {
          push(std::string(trim_white_space(std::string_view(part).substr(1))), next, d, false);
        }
      }
    }
  }

  // A variable set by the command. Some values are read again later: the prompt strings are
  // expanded (PS4 at each traced command), PROMPT_COMMAND and the commands programs read from their
  // environment are run, and the value of a variable with the integer attribute is evaluated as
  // arithmetic. A value whose text is known only at run time cannot be judged there.
  struct Assigned {
    std::string name;
    std::optional<std::string> value;
    unsigned depth;
    Dialect dialect;
  };

  void assigned(std::string name, std::optional<std::string> value, unsigned next, Dialect d,
                Reach reach = Reach::Shell) {
    if (steers_directory_changes(name)) out_.unreadable = true;
    if (name == "GLOBIGNORE") out_.dotglob = true;  // set, it makes the globs match dotfiles
    const shell::LaterUse later = shell::later_use(name);
    if (reach == Reach::Shell && process::is_shell_startup_variable(name)) startup_set_.push_back(name);
    if (later == shell::LaterUse::StartupFile) {
      // A file the gate does not read, unless it is what the command is fed, or the script of the
      // one command it is given to (BASH_ENV, ENV: read and judged as its text).
      const bool read_as_script = value && reach != Reach::Shell && name != "ZDOTDIR" && !value->empty() &&
                                  !value->starts_with("/dev/") && !value->starts_with("/proc/");
      const bool harmless =
          value && (value->empty() || (reach == Reach::FedCommand && names_own_input(*value)) || read_as_script);
      if (!harmless) {
        define("sets `" + name + "`: a shell started with it runs the start-up file it names, which the gate does not read");
      }
    } else if (later == shell::LaterUse::Unread || (later != shell::LaterUse::None && !value)) {
      out_.unreadable = true;
    } else if (later == shell::LaterUse::Expanded) {
      open_expanded(*value, next, d);
    } else if (later == shell::LaterUse::Code) {
      push_code(std::string(shell::code_of(name, *value)), next, d, true);
    }
    if (value) open_subscripted(*value, next, d);
    assignments_.push_back({std::move(name), std::move(value), next, d});
  }

  // An array subscript in a value holding a substitution runs it when the variable has the
  // integer attribute, given in this command or an earlier one: `n='a[$(cmd)]'`.
  void open_subscripted(std::string_view value, unsigned next, Dialect d) {
    if (value.find('[') != npos && (value.find("$(") != npos || value.find('`') != npos ||
                                    value.find("${") != npos || value.find("$[") != npos)) {
      open_arithmetic(value, next, d);
    }
  }

  // The values given to variables that got the integer attribute in the same command are
  // arithmetic; true when more text was queued.
  bool open_integer_assignments() {
    if (integers_changed_) {
      integers_changed_ = false;
      integer_checked_ = 0;
    }
    bool queued = false;
    for (; integer_checked_ < assignments_.size(); ++integer_checked_) {
      const Assigned& a = assignments_[integer_checked_];
      if (!integers_.contains(a.name)) continue;
      if (!a.value) {
        out_.unreadable = true;
        continue;
      }
      const size_t before = stack_.size();
      open_arithmetic(*a.value, a.depth, a.dialect);
      queued = queued || stack_.size() != before;
    }
    return queued;
  }

  void integer(std::string name) {
    if (integers_.insert(std::move(name)).second) integers_changed_ = true;
  }

  // The first definition seen is the reason the command asks.
  void define(std::string reason) {
    if (out_.definition.empty()) out_.definition = std::move(reason);
  }

  // What the command leaves defined that later programs obey.
  void definitions(const shell::CommandUse& use, const std::vector<shell::ArgWord>& args) {
    using Kind = shell::CommandUse::Definition::Kind;
    for (const auto& def : use.defines) {
      const std::string word = def.word < args.size() ? args[def.word].value : std::string();
      const std::string name = word.substr(0, std::min(word.find('='), word.size()));
      switch (def.kind) {
        case Kind::ExportedVariable:
          if (process::is_shell_startup_variable(name)) define("exports `" + name + "`" + std::string(kStartupVariable));
          break;
        case Kind::ExportedFunction:
          define("exports the function `" + name + "`: the shells started later run it in place of a command of that name");
          break;
        case Kind::AllExported:
          exports_all_ = true;
          break;
        case Kind::DisabledBuiltin:
          define("disables the builtin `" + word + "`: a program found on PATH runs in its place");
          break;
        case Kind::LoadedBuiltin:
          define("loads builtins from a file the gate does not read: " + word);
          break;
      }
    }
    if (use.matches_dotfiles) out_.dotglob = true;
    // printenv NAME: a secret's value only when the name marks one.
    for (std::size_t i : use.printed) {
      if (i >= args.size() || config::is_secret_name(args[i].value)) out_.prints_environment = true;
    }
  }

  // Under `set -a` every variable set is handed to the programs started later.
  void exported_by_allexport() {
    if (exports_all_ && !startup_set_.empty()) {
      define("exports `" + startup_set_.front() + "` (`set -a`)" + std::string(kStartupVariable));
    }
  }

  // Text expanded once more as the shell expands a word (compgen -W, the prompts): read as if it
  // stood in double quotes, so that its substitutions and arithmetic are judged. A subscript
  // there is arithmetic on a value the gate cannot see.
  void open_expanded(std::string_view text, unsigned next, Dialect d) {
    shell::Limit limit = shell::Limit::None;
    const std::vector<Part> ps = shell::parse_arithmetic(text, d, &limit);
    if (limit != shell::Limit::None) out_.unreadable = true;
    std::vector<Inner> inner;
    SubstitutionFinder{inner}.parts(ps, text);
    for (auto& i : inner) push(std::move(i.text), next, d, i.segment_only, true);
    arith_in_parts(ps, text, next, d);
    for (const Part& p : ps) {
      if (p.kind == Part::Kind::Param && p.braced && text_of(text, p.span).find('[') != npos) out_.unreadable = true;
    }
  }

  // Whether a command runs a shell that may read what the command is fed (here-strings and
  // here-documents: `Fed`), one that reads its commands from standard input (`Stdin`), or a
  // program whose standard input holds commands the gate cannot read (`Unreadable`).
  enum class Reads : std::uint8_t { Fed, Stdin, Unreadable };
  bool feeds_a_shell(const shell::Program& prog, std::string_view src, unsigned depth, Reads stdin_only) const {
    if (depth > kMaxDepth) return true;
    for (const auto& pl : prog.pipelines) {
      for (const auto& c : pl.commands) {
        if (feeds_a_shell(c, src, depth + 1, stdin_only)) return true;
      }
    }
    return false;
  }
  bool feeds_a_shell(const shell::Command& c, std::string_view src, unsigned depth, Reads stdin_only) const {
    if (depth > kMaxDepth) return true;
    if (c.kind == shell::Command::Kind::Simple) {
      std::vector<shell::ArgWord> args;
      for (const auto& w : c.words) args.push_back(arg_word(w, src));
      const shell::CommandUse use = shell::command_use(args);
      switch (stdin_only) {
        case Reads::Fed:
          return use.fed_code;
        case Reads::Stdin:
          return use.stdin_code;
        case Reads::Unreadable:
          return std::any_of(use.scripts.begin(), use.scripts.end(),
                             [](const auto& s) { return s.descriptor == 0 && !s.unreadable.empty(); });
      }
      return true;
    }
    for (const auto& b : c.bodies) {
      if (b && feeds_a_shell(*b, src, depth + 1, stdin_only)) return true;
    }
    for (const auto& item : c.items) {
      if (item.body && feeds_a_shell(*item.body, src, depth + 1, stdin_only)) return true;
    }
    return c.inner && feeds_a_shell(*c.inner, src, depth + 1, stdin_only);
  }

  // A shell reading its commands from what the command pipes into it, or from a process
  // substitution: code the gate cannot read.
  void check_piped_code(const shell::Command& c, std::string_view src, bool piped) {
    bool from_substitution = false;
    for (const auto& r : c.redirects) {
      const bool stdin_fd = r.fd.empty() || r.fd == "0";
      if (stdin_fd && (r.op == shell::Redirect::Op::In || r.op == shell::Redirect::Op::ReadWrite) &&
          r.target.parts.size() == 1 && r.target.parts[0].kind == Part::Kind::ProcessSub) {
        from_substitution = true;
      }
    }
    if ((piped || from_substitution) && feeds_a_shell(c, src, 0, Reads::Stdin)) out_.unreadable = true;
  }

  // Arithmetic text: the substitutions in it run, and a variable named there is evaluated
  // again (its value can hold a subscript with a substitution).
  void open_arithmetic(std::string_view text, unsigned next, Dialect d) {
    const std::vector<Part> ps = shell::parse_arithmetic(text, d);
    if (arithmetic_names_variable(ps)) out_.arithmetic_names = true;
    std::vector<Inner> inner;
    SubstitutionFinder{inner}.parts(ps, text);
    for (auto& i : inner) push(std::move(i.text), next, d, i.segment_only, true);
  }

  void arith_in_parts(const std::vector<Part>& ps, std::string_view src, unsigned next, Dialect d) {
    for (const Part& p : ps) {
      if (p.kind == Part::Kind::Arith) {
        open_arithmetic(shell::parts_value(p.parts, src).value, next, d);
      } else if (p.kind == Part::Kind::Double || p.kind == Part::Kind::Param) {
        arith_in_parts(p.parts, src, next, d);
      }
    }
  }

  void analyze(const shell::Parse& p, std::string_view src, unsigned next, Dialect d, bool whole) {
    program(p.program, src, next, d, whole);
    if (whole && p.too_deep) out_.unknown_command = true;
    if (whole && p.limit != shell::Limit::None && out_.unread.empty()) out_.unread = shell::limit_text(p.limit, src.size());
  }

  void program(const shell::Program& prog, std::string_view src, unsigned next, Dialect d, bool whole) {
    for (const auto& pl : prog.pipelines) {
      // A background job runs in a subshell, and so does each segment of a pipeline but the last
      // (which zsh, and bash with lastpipe, run in the current shell).
      const bool background = in_background(pl, src);
      const Moved before = moved_;
      for (size_t i = 0; i < pl.commands.size(); ++i) {
        const Moved outer = moved_;
        if (whole) check_piped_code(pl.commands[i], src, i > 0);
        command(pl.commands[i], src, next, d, whole);
        if (i + 1 < pl.commands.size()) moved_ = outer;
      }
      if (background) moved_ = before;
    }
  }

  // Whether the pipeline is run in the background: a lone `&` follows it.
  static bool in_background(const shell::Pipeline& pl, std::string_view src) {
    size_t i = pl.span.end;
    while (i < src.size() && (src[i] == ' ' || src[i] == '\t')) ++i;
    return i < src.size() && src[i] == '&' && (i + 1 >= src.size() || (src[i + 1] != '&' && src[i + 1] != '>'));
  }

  void move(Moved m) {
    if (m > moved_) moved_ = m;
    if (moved_ > worst_) worst_ = moved_;
    if (worst_ > worst_all_) worst_all_ = worst_;
  }

  // A path the shell or a command it runs opens, after the directory changes of its shell: one
  // relative to a directory the gate cannot tell asks, a write relative to one it can is known
  // only at run time, a name or read there is judged from any directory.
  void add_moved(FileWrite w) {
    if (moved_ != Moved::No && !w.path.starts_with('/')) {
      if (moved_ == Moved::Unknown) {
        w.unfollowed = true;
      } else if (w.kind == FileWrite::Kind::Write) {
        out_.unknown_write = true;
        return;
      } else if (w.kind == FileWrite::Kind::Read && w.glob && !moved_dirs_lost_) {
        // bash expands a glob where its shell is: in each directory a `cd` of the text may have
        // gone to, or where the call started.
        for (const std::string& dir : moved_dirs_) {
          FileWrite there = w;
          there.path = dir + "/" + w.path;
          out_.writes.add(std::move(there));
        }
      } else {
        w.unanchored = true;
      }
    }
    out_.writes.add(std::move(w));
  }

  // A `cd` to `target` (known): the directories the shell may be in from then on, as seen from
  // where the call started.
  void moved_to(const std::string& target) {
    constexpr size_t kMaxDirectories = 16;
    if (here_.elsewhere() || moved_dirs_.size() >= kMaxDirectories) {
      moved_dirs_lost_ = true;
      return;
    }
    std::vector<std::string> from{std::string()};
    if (!target.starts_with('/')) from.insert(from.end(), moved_dirs_.begin(), moved_dirs_.end());
    for (const std::string& base : from) {
      std::string dir = base.empty() || target.starts_with('/') ? target : base + "/" + target;
      if (std::find(moved_dirs_.begin(), moved_dirs_.end(), dir) == moved_dirs_.end()) moved_dirs_.push_back(std::move(dir));
    }
  }

  // Paths the shell opens itself: where the text's shell runs.
  void add_write(FileWrite w) { add_moved(placed(std::move(w), here_)); }
  void add_write(std::string path, bool tree) { add_write(FileWrite{std::move(path), tree}); }

  // `fed`: where the shell that may read what the command is fed runs.
  void redirect(const shell::Redirect& r, const shell::Command& c, bool stdin_code, const shell::Place& fed,
                std::string_view src, unsigned next, Dialect d, bool whole, bool bash_code) {
    using Op = shell::Redirect::Op;
    if (!whole) return;
    for (const Word* w : {&r.target}) arith_in_parts(w->parts, src, next, d);
    if (r.heredoc && !r.heredoc->quoted) {
      // The substitutions of a body run when the shell reads it, quotes or not around them.
      std::vector<Inner> inner;
      SubstitutionFinder{inner}.parts(r.heredoc->parts, src);
      for (auto& i : inner) push(std::move(i.text), next, d, i.segment_only, true);
      arith_in_parts(r.heredoc->parts, src, next, d);
    }
    switch (r.op) {
      case Op::HereString:
        if (stdin_code) push_code_at(fed, shell::word_value(r.target, src).value, next, d, bash_code);
        return;
      case Op::HereDoc:
      case Op::HereDocStrip:
        if (stdin_code && r.heredoc) {
          // The shell reads the body as expanded (an unquoted delimiter removes its escapes).
          push_code_at(fed, std::string(text_of(src, r.heredoc->content)), next, d, bash_code);
          if (!r.heredoc->quoted) push_code_at(fed, shell::parts_value(r.heredoc->parts, src).value, next, d, bash_code);
        }
        return;
      case Op::In: {
        // A file read: judged for the secrets only. bash globs the target (`< .e*` reads .env): a
        // glob stands for what it matches, a word known only at run time for any file.
        const shell::ArgWord a = arg_word(r.target, src);
        if (a.value.empty()) return;
        if (!a.literal) {
          if (names_files_at_run_time(a)) add_write(project_read(a.value));
          return;
        }
        const auto words = a.pattern ? expand_braces(a.value) : std::optional(std::vector<std::string>{a.value});
        if (!words) out_.unknown_write = true;  // more words than the gate follows
        for (const std::string& word : words.value_or(std::vector<std::string>{})) {
          FileWrite read{word, false, FileWrite::Kind::Read};
          read.glob = a.pattern && has_glob_characters(word);
          add_write(std::move(read));
        }
        return;
      }
      case Op::DupIn:
        return;
      case Op::DupOut: {
        // >&N duplicates a descriptor and >&- closes one; >&WORD (bash) writes a file.
        const shell::WordValue v = shell::word_value(r.target, src);
        if (v.literal && (v.value == "-" || (!v.value.empty() && v.value.find_first_not_of("0123456789-") == npos))) {
          return;
        }
        break;
      }
      default:
        break;
    }
    (void)c;
    // A process substitution as the target is a pipe, not a file.
    if (r.target.parts.size() == 1 && r.target.parts[0].kind == Part::Kind::ProcessSub) return;
    if (r.target.parts.empty()) return;
    const shell::ArgWord a = arg_word(r.target, src);
    if (!a.literal || a.pattern || a.value.starts_with("~")) {
      out_.unknown_write = true;
      return;
    }
    add_write(a.value, false);
  }

  // What the shell that a command feeds (here-strings, here-documents) reads: whether it reads
  // them as commands, as bash, and where it runs.
  struct Fed {
    bool code = false;
    bool bash = true;
    shell::Place place;
  };

  void command(const shell::Command& c, std::string_view src, unsigned next, Dialect d, bool whole) {
    using Kind = shell::Command::Kind;
    out_.writes.next_command();
    Fed fed{false, true, here_};
    std::optional<Moved> moved_by;  // by a cd of this command, once its own paths are opened
    if (c.kind == Kind::Simple) {
      simple(c, src, next, d, whole, fed, moved_by);
    } else if (whole) {
      compound(c, src, next, d);
      // A compound command's here-strings and here-documents reach the shells inside it.
      for (const auto& r : c.redirects) {
        if (r.op == shell::Redirect::Op::HereString || r.heredoc) {
          fed.code = feeds_a_shell(c, src, 0, Reads::Fed);
          break;
        }
      }
      // A file on its standard input is the script of the shells inside that read theirs.
      const shell::Redirect* input = nullptr;
      for (const auto& r : c.redirects) {
        if (opens_descriptor(r, 0)) input = &r;
      }
      if (input && feeds_a_shell(c, src, 0, Reads::Unreadable)) {
        cannot_read("/dev/stdin", false, "it holds commands of a program the gate does not read");
      }
      if (input && input->op == shell::Redirect::Op::In && feeds_a_shell(c, src, 0, Reads::Stdin)) {
        const shell::ArgWord a = arg_word(input->target, src);
        if (!a.literal || a.pattern || a.value.empty()) {
          cannot_read("/dev/stdin", true, "it is known only when the command runs");
        } else if (!is_stream_device(a.value)) {
          read_script(a.value, here_, true, true, false, {}, next);
        }
      }
    }
    for (const auto& r : c.redirects) redirect(r, c, fed.code, fed.place, src, next, d, whole, fed.bash);
    if (moved_by) move(*moved_by);
    bodies(c, src, next, d, whole);
  }

  // The words of a compound command that the shell evaluates or assigns.
  void compound(const shell::Command& c, std::string_view src, unsigned next, Dialect d) {
    using Kind = shell::Command::Kind;
    if (c.kind == Kind::Cond) {
      std::vector<shell::ArgWord> args;
      for (const auto& w : c.words) args.push_back(arg_word(w, src));
      const shell::CondUse use = shell::cond_use(args);
      for (size_t i : use.arithmetic) open_arithmetic(shell::word_value(c.words[i], src).value, next, d);
      for (size_t i : use.variables) {
        if (auto sub = shell::subscript_of(args[i].value)) open_arithmetic(*sub, next, d);
      }
      for (const auto& w : c.words) arith_in_parts(w.parts, src, next, d);
    } else if (c.kind == Kind::Arith || c.kind == Kind::ArithFor) {
      open_arithmetic(shell::parts_value(c.arith, src).value, next, d);
    } else if (c.kind == Kind::For || c.kind == Kind::Select || c.kind == Kind::Case) {
      for (const auto& w : c.words) arith_in_parts(w.parts, src, next, d);
      if (c.kind == Kind::Case) return;
      for (const auto& w : c.words) {
        const shell::WordValue v = shell::word_value(w, src);
        assigned(c.name, v.literal ? std::optional<std::string>(v.value) : std::nullopt, next, d);
      }
    }
  }

  // The bodies of a command, in the shell the command runs them in.
  void bodies(const shell::Command& c, std::string_view src, unsigned next, Dialect d, bool whole) {
    using Kind = shell::Command::Kind;
    // A loop or a function runs its body again: what comes before a cd in it also comes after.
    // The session's report of its definitions goes through `builtin`: a function of that name
    // could stand in for it.
    if (c.kind == Kind::Function && c.name == "builtin") {
      define("defines a function named `builtin`, through which the session reports its definitions");
    }
    const bool repeats = c.kind == Kind::While || c.kind == Kind::Until || c.kind == Kind::For ||
                         c.kind == Kind::ArithFor || c.kind == Kind::Select || c.kind == Kind::Function;
    // A subshell and a coprocess keep their directory changes to themselves.
    const bool subshell = c.kind == Kind::Subshell || c.kind == Kind::Coproc;
    const Moved outer = moved_;
    if (repeats) ++repeating_;
    if (c.kind == Kind::Function) ++functions_;
    for (const auto& b : c.bodies) {
      if (b) program(*b, src, next, d, whole);
    }
    for (const auto& item : c.items) {
      if (item.body) program(*item.body, src, next, d, whole);
    }
    if (c.inner) command(*c.inner, src, next, d, whole);
    if (repeats) --repeating_;
    if (c.kind == Kind::Function) --functions_;
    if (subshell) moved_ = outer;
  }

  void simple(const shell::Command& c, std::string_view src, unsigned next, Dialect d, bool whole, Fed& fed,
              std::optional<Moved>& moved_by) {
    std::vector<shell::ArgWord> args;
    args.reserve(c.words.size());
    for (const auto& w : c.words) args.push_back(arg_word(w, src));
    const shell::CommandUse use = shell::command_use(args, here_);
    for (const auto& r : use.runs) {
      if (!r.words.empty()) run(r, next, d, whole, moved_by);
    }
    if (use.unreadable) out_.unreadable = true;
    if (use.prints_environment && out_.environment_printer.empty()) {
      for (const auto& a : args) out_.environment_printer += (out_.environment_printer.empty() ? "" : " ") + a.value;
    }
    if (use.prints_environment) out_.prints_environment = true;
    if (whole) {
      bool unknown = false;
      for (auto& wr : command_use_writes(use, unknown)) add_moved(std::move(wr));
      if (unknown) out_.unknown_write = true;
    }
    if (use.unknown) out_.unknown_command = true;
    if (!whole) return;
    for (const auto& s : use.scripts) {
      if (s.descriptor >= 0) {
        descriptor_script(s, c.redirects, src, next);
      } else {
        read_script(s.path, s.place, s.bash, s.sourced, false, s.unreadable, next);
      }
    }
    // exec without a command: its redirections stay with the shell, its standard input among them.
    const shell::CatalogEntry* first = use.runs.size() == 1 ? shell::program_of(use.runs[0].words) : nullptr;
    if (first && first->redirects_shell && !c.redirects.empty()) shell_redirected_ = true;
    // A command word that is a path may name a script a shell runs (its `#!` line, or none).
    for (const auto& r : use.runs) {
      if (!r.words.empty() && r.words[0].value.find('/') != npos) {
        read_script(r.words[0].value, r.place, true, false, true, {}, next);
      }
    }
    opened(use, args, c, src, next, d);
    if (use.runtime_arguments) given_at_run_time(use);
    if (use.changes_lookup) out_.unreadable = true;
    fed.code = use.fed_code;
    fed.bash = use.fed_bash;
    if (use.fed_code) fed.place = use.fed_place;
    assignments(c, src, next, d, fed);
    for (const auto& w : c.words) arith_in_parts(w.parts, src, next, d);
  }

  // One command the shell finds (wrappers looked through): its views, its name, where a cd
  // takes the shell, and the words that may name a program it runs.
  void run(const shell::CommandUse::Run& r, unsigned next, Dialect d, bool whole, std::optional<Moved>& moved_by) {
    std::string view;
    for (size_t i = 0; i < r.words.size(); ++i) {
      if (i) view += ' ';
      view += r.words[i].value;
    }
    std::string name(shell::command_name(r.words[0].value));
    const shell::CatalogEntry* p = shell::find_program(name);
    // `.` is known by its entry's name (source).
    if (p && p->sources) name = p->names[0];
    // Arguments added at run time (xargs) stand in the view as one word of their own, so that
    // `touch *` sees the `touch` that xargs runs.
    if (r.more_arguments) view += " \u2026";
    out_.views.push_back(view);
    out_.view_scripts.push_back(script_);
    if (name != r.words[0].value) {
      std::string alt = name;
      for (size_t i = 1; i < r.words.size(); ++i) alt += " " + r.words[i].value;
      if (r.more_arguments) alt += " \u2026";
      out_.views.push_back(std::move(alt));
      out_.view_scripts.push_back(script_);
    }
    if (whole && p && p->directory_target) directory_change(*p, r.words, moved_by);
    if (!(p && (shell::operands_are_data(*p) || p->sources))) tails(r.words, next, d, whole);
    // Sourcing the project's venv activation runs a file the gate protects; the judge checks
    // that it is that file.
    const bool activation =
        p && p->sources && r.words.size() >= 2 && r.words[1].literal && is_venv_activation(r.words[1].value);
    if (!activation) out_.names.push_back(std::move(name));
  }

  void directory_change(const shell::CatalogEntry& p, const std::vector<shell::ArgWord>& words,
                        std::optional<Moved>& moved_by) {
    const std::optional<std::string> target = p.directory_target(words);
    if (target && names_here(*target)) return;  // `cd .` stays
    if (own_scope_ && repeating_ == 0) {
      // Moves what its shell does after this command.
      moved_by = std::max(moved_by.value_or(Moved::No), target ? Moved::Known : Moved::Unknown);
      if (target) moved_to(*target);
      return;
    }
    out_.changes_directory = true;
    if (!target) out_.writes.unknown_directory(repeating_ > 0);
  }

  // A script file a shell reads as commands: read through the judge and judged as its text, read
  // by a shell of its own where it runs (or, `sourced`, by the current one). `command_word`: a
  // file run as a command, a script only when a shell runs it. One that cannot be read asks.
  // `opened_at`: where the file is opened, when not where its shell runs (a redirection's).
  void read_script(const std::string& path, const shell::Place& place, bool bash, bool sourced, bool command_word,
                   std::string why, unsigned next, const shell::Place* opened_at = nullptr) {
    if (!judge_) return;
    const FileWrite at = placed(FileWrite{path, false, FileWrite::Kind::Read}, opened_at ? *opened_at : place);
    if (why.empty() && (at.unfollowed || (!at.path.starts_with('/') && moved_ != Moved::No))) {
      why = "it is named after a directory change the gate cannot follow";
    }
    if (why.empty() && (at.path.starts_with("/dev/") || at.path.starts_with("/proc/"))) {
      why = "it is a device or a process's file";
    }
    if (why.empty() && next >= kMaxDepth) why = "scripts run scripts deeper than the gate reads";
    ScriptFile file;
    if (why.empty()) {
      file = command_word ? read_file(at.path, kScriptHeadBytes, why) : read_file(at.path, shell::kMaxTextBytes, why);
      if (command_word && file.kind == ScriptFile::Kind::Text) {
        const std::optional<shell::ScriptShell> shell = shell::script_shell(file.text);
        if (!shell) return;  // a program of another kind
        bash = shell->bash;
        if (!file.whole) file = read_file(at.path, shell::kMaxTextBytes, why);
      }
    }
    if (why.empty()) {
      if (file.kind == ScriptFile::Kind::Unreadable) {
        why = file.why;
      } else if (!file.whole) {
        why = "it is larger than the gate reads";
      }
    }
    if (!why.empty()) {
      cannot_read(path, sourced, why);
      return;
    }
    if (file.kind == ScriptFile::Kind::Governed) return;
    out_.scripts.push_back(at.path);
    const shell::Place outer = here_;
    const std::string outer_script = std::move(script_);
    here_ = place;
    script_ = path;
    if (bash && may_read_as_bash(file.text)) push(file.text, next, Dialect::Bash, false, !sourced);
    push(std::move(file.text), next, Dialect::Posix, false, !sourced);
    here_ = outer;
    script_ = outer_script;
  }

  // Arguments added at run time (xargs) are known then only. Inside the walls, to programs known
  // only to read they are files of the project, read as the walls let them be.
  void given_at_run_time(const shell::CommandUse& use) {
    const bool readers = std::all_of(use.runs.begin(), use.runs.end(), [](const shell::CommandUse::Run& r) {
      if (!r.more_arguments) return true;
      const shell::CatalogEntry* p = shell::program_of(r.words);
      return p && shell::only_reads(*p) && !p->runs_unseen;
    });
    if (!(readers && judge_ && judge_->walled())) {
      out_.runtime_arguments = true;
      return;
    }
    for (const auto& r : use.runs) {
      if (!r.more_arguments) continue;
      std::string shown;
      for (const auto& w : r.words) shown += w.value + " ";
      add_write(project_read(shown + "\u2026"));
    }
  }

  // The first script the gate cannot read is the reason the command asks.
  void cannot_read(std::string_view path, bool sourced, std::string_view why) {
    if (!out_.unread_script.empty()) return;
    out_.unread_script = std::string("Command ") + (sourced ? "sources a file" : "runs a script") +
                         " the gate cannot read (" + std::string(why) + "): " + std::string(path);
  }

  // A script a shell reads from one of the command's descriptors: what the command's last
  // redirection of it gives. A here-string or here-document is judged as code with what the
  // command feeds its shells; a file is read as `sh FILE` reads it; the session's standard input
  // holds nothing (one piped in asks, see check_piped_code).
  void descriptor_script(const shell::CommandUse::Script& s, const std::vector<shell::Redirect>& redirects,
                         std::string_view src, unsigned next) {
    using Op = shell::Redirect::Op;
    const shell::Redirect* given = nullptr;
    for (const auto& r : redirects) {
      if (opens_descriptor(r, s.descriptor)) given = &r;
    }
    std::string why;
    if (!s.unreadable.empty()) {
      // What it reads is no shell's code: the session's empty input only.
      if (given != nullptr || functions_ > 0) cannot_read(s.path, s.sourced, s.unreadable);
      if (given == nullptr) reads_session_input_ = true;
      return;
    }
    if (given == nullptr) {
      if (s.descriptor == 0 && functions_ == 0) {
        reads_session_input_ = true;
        return;
      }
      // A function's standard input is its caller's, known where it is called.
      why = s.descriptor == 0 ? "it reads the standard input of a function's caller"
                              : "it reads a descriptor the command does not give it";
    } else if (given->op == Op::HereString || given->op == Op::HereDoc || given->op == Op::HereDocStrip) {
      return;
    } else if (given->op == Op::In) {
      const shell::ArgWord a = arg_word(given->target, src);
      if (a.literal && !a.pattern && !a.value.empty()) {
        if (!is_stream_device(a.value)) read_script(a.value, s.place, s.bash, s.sourced, false, {}, next, &here_);
        return;
      }
      why = "it is known only when the command runs";
    } else {
      why = "it reads a descriptor the gate does not follow";
    }
    cannot_read(s.path, s.sourced, why);
  }

  // A file read through the judge, each at most once per length; `why` is set past the budget.
  ScriptFile read_file(const std::string& path, size_t limit, std::string& why) {
    const bool whole = limit > kScriptHeadBytes;
    const std::string key = std::string(whole ? "w" : "h") + path;
    if (auto it = files_.find(key); it != files_.end()) return it->second;
    if ((whole ? scripts_read_ : heads_read_) >= (whole ? kMaxScripts : kMaxHeads)) {
      why = "the command runs more scripts than the gate reads";
      return {};
    }
    ++(whole ? scripts_read_ : heads_read_);
    return files_.emplace(key, judge_->script(path, limit)).first->second;
  }

  // An operand may name a program the command runs: the deny rules see it from there.
  void tails(const std::vector<shell::ArgWord>& words, unsigned next, Dialect d, bool whole) {
    const shell::OperandUse operands = shell::program_operands(words);
    if (whole) {
      for (const auto& code : operands.code) push_code(code, next, d, true);
    }
    if (operands.unreadable) out_.unreadable = true;
    for (size_t k = 1; k < words.size() && k <= kMaxTailWords; ++k) {
      const std::string& first = words[k].value;
      if (!operands.program[k]) continue;
      std::string tail;
      for (size_t i = k; i < words.size(); ++i) {
        if (i > k) tail += ' ';
        tail += words[i].value;
      }
      if (const std::string_view base = shell::command_name(first); base != first && !base.empty()) {
        out_.tails.push_back(std::string(base) + tail.substr(first.size()));
      }
      out_.tails.push_back(std::move(tail));
    }
  }

  // The text a simple command gives the shell to read again: code, arithmetic, variables named,
  // text expanded again, and the values it assigns.
  void opened(const shell::CommandUse& use, const std::vector<shell::ArgWord>& args, const shell::Command& c,
              std::string_view src, unsigned next, Dialect d) {
    for (const auto& code : use.code) push_code_at(code.place, code.text, next, d, code.bash);
    // The text of a word from an offset on.
    auto tail = [&](size_t word, size_t from) {
      return std::string_view(args[word].value).substr(std::min(from, args[word].value.size()));
    };
    for (const auto& region : use.arithmetic) {
      if (region.word < args.size()) open_arithmetic(tail(region.word, region.begin), next, d);
    }
    for (size_t v : use.variables) {
      if (v >= args.size()) continue;
      const std::string& value = args[v].value;
      const size_t start = shell::value_start(value);
      const std::string_view name = std::string_view(value).substr(0, start == npos ? npos : start - 1);
      if (auto sub = shell::subscript_of(name)) open_arithmetic(*sub, next, d);
      if (start != npos) {
        // declare -n NAME=TARGET: the target names a variable too.
        if (auto sub = shell::subscript_of(std::string_view(value).substr(start))) open_arithmetic(*sub, next, d);
      }
    }
    for (const auto& region : use.expanded) {
      if (region.word < args.size()) open_expanded(tail(region.word, region.begin), next, d);
    }
    auto name_at = [&](size_t word, size_t from) {
      const std::string_view v = tail(word, from);
      size_t n = 0;
      while (n < v.size() && shell::is_name_char(v[n])) ++n;
      return std::string(v.substr(0, n));
    };
    for (size_t i : use.integers) {
      if (i < args.size()) integer(name_at(i, 0));
    }
    bool reads_values = false;
    const Reach for_command = fed_on_stdin(c) ? Reach::FedCommand : Reach::Command;
    for (const auto& a : use.assigned) {
      if (a.word >= args.size()) continue;
      std::optional<std::string> value;
      if (a.value != npos && args[a.word].literal) value = std::string(tail(a.word, a.value));
      reads_values = reads_values || a.value == npos;
      // What a reference names is set later, to a value known then.
      if (a.reference && value) assigned(name_at(a.word, a.value), std::nullopt, next, d);
      assigned(name_at(a.word, a.name), std::move(value), next, d, a.for_command ? for_command : Reach::Shell);
    }
    definitions(use, args);
    if (reads_values) read_values(use, args, c, src, next, d);
  }

  // read, printf -v, mapfile: the values come from the words and the text the command is fed,
  // judged as the arithmetic they become for a variable with the integer attribute.
  void read_values(const shell::CommandUse& use, const std::vector<shell::ArgWord>& args, const shell::Command& c,
                   std::string_view src, unsigned next, Dialect d) {
    for (size_t i = 0; i < args.size(); ++i) {
      const bool names = std::find(use.variables.begin(), use.variables.end(), i) != use.variables.end();
      if (args[i].literal && !names) open_subscripted(args[i].value, next, d);
    }
    for (const auto& r : c.redirects) {
      if (r.op == shell::Redirect::Op::HereString) {
        const shell::WordValue v = shell::word_value(r.target, src);
        if (v.literal) open_subscripted(v.value, next, d);
      } else if (r.heredoc) {
        open_subscripted(text_of(src, r.heredoc->content), next, d);
      }
    }
  }

  // The leading assignments of a simple command: array subscripts are arithmetic for indexed
  // arrays, and BASH_ENV or ENV makes the shell it starts read a start-up file first.
  void assignments(const shell::Command& c, std::string_view src, unsigned next, Dialect d, Fed& fed) {
    // Alone, or before a special builtin, they stay in the shell.
    Reach reach = Reach::Shell;
    if (!c.words.empty()) {
      const shell::WordValue first = shell::word_value(c.words[0], src);
      if (!(first.literal && shell::is_special_builtin(first.value))) {
        reach = fed_on_stdin(c) ? Reach::FedCommand : Reach::Command;
      }
    }
    for (const auto& a : c.assignments) {
      const std::string_view raw = text_of(src, a.span);
      if (shell::sets_startup_file(raw)) {
        // The shell the command starts reads its start-up file first: perhaps what it is fed, or
        // a script.
        fed.code = true;
        fed.bash = true;
        const shell::WordValue v = shell::word_value(a, src);
        const std::string file = v.value.substr(std::min(v.value.find('=') + 1, v.value.size()));
        if (v.literal && !file.empty() && !file.starts_with("/dev/") && !file.starts_with("/proc/")) {
          read_script(file, here_, true, false, false, {}, next);
        }
      }
      if (auto shape = shell::assignment_shape(raw)) {
        const shell::WordValue v = shell::word_value(a, src);
        std::optional<std::string> value;
        const size_t start = shell::value_start(v.value);
        if (v.literal && start != npos) value = v.value.substr(start);
        assigned(std::string(shape->name), std::move(value), next, d, reach);
        if (shape->subscript) open_arithmetic(*shape->subscript, next, d);
      }
      for (const Part& p : a.parts) {
        if (p.kind != Part::Kind::ArrayValue) continue;
        for (const Word& w : p.words) {
          const std::string_view wr = text_of(src, w.span);
          if (wr.starts_with("[")) {
            const size_t close = wr.find("]=");
            if (close != npos) open_arithmetic(wr.substr(1, close - 1), next, d);
          }
        }
      }
      arith_in_parts(a.parts, src, next, d);
    }
  }

  Collected& out_;
  const FileWriteJudge* judge_;
  std::string script_;          // the script file the current text was read from
  size_t scripts_read_ = 0;
  size_t heads_read_ = 0;
  std::unordered_map<std::string, ScriptFile> files_;  // read through the judge, by length and path
  shell::Place here_;       // where the shell that reads the current text runs
  Moved moved_ = Moved::No;      // the shell that runs the current command
  Moved worst_ = Moved::No;      // the furthest any shell of the current text went
  Moved worst_all_ = Moved::No;  // of every text
  bool own_scope_ = true;        // the current text's shell is its own or the call's
  bool reading_whole_ = false;   // the current text is read whole (not one of its parts)
  unsigned repeating_ = 0;  // inside a loop's or a function's body
  std::vector<Pending> stack_;
  std::vector<Assigned> assignments_;
  std::unordered_set<std::string> integers_;  // names given the integer attribute
  size_t integer_checked_ = 0;
  bool integers_changed_ = false;
  std::unordered_set<std::string> seen_;       // segment texts, per reading
  std::unordered_set<std::string> processed_;  // texts read, per reading
  std::unordered_set<std::string> segments_have_;
  unsigned functions_ = 0;  // inside a function's body
  // The directories a `cd` of the text to a known target may have moved a shell to (lost: more,
  // or from a shell elsewhere, than are followed).
  std::vector<std::string> moved_dirs_;
  bool moved_dirs_lost_ = false;
  bool reads_session_input_ = false;  // a shell reads its commands from the session's standard input
  bool shell_redirected_ = false;     // an `exec` gives the shell another standard input
  bool exports_all_ = false;              // set -a
  std::vector<std::string> startup_set_;  // start-up variables set in the shell
};

// Every write needs a human when no contract judges it.
// (A name is no write, and without a project there is no governance to protect.)
class AskForEveryWrite final : public FileWriteJudge {
 public:
  FileWriteVerdict judge(const FileWrite& w) const override {
    if (names_other_descriptors(w.path, w.kind == FileWrite::Kind::Read && w.tree)) {
      return {FileWriteVerdict::Kind::RequiresApproval, "Path names another process's descriptors: " + w.path};
    }
    if (w.sourced) return {FileWriteVerdict::Kind::RequiresApproval, {}};
    if (w.kind != FileWrite::Kind::Write) {
      // A process's environment holds secrets wherever it is read.
      const bool read = w.kind == FileWrite::Kind::Read;
      if (names_process_environment(read && w.project ? run_time_glob(w.path) : w.path, read && w.tree && !w.project)) {
        return {FileWriteVerdict::Kind::RequiresApproval, {}};
      }
      return {FileWriteVerdict::Kind::Allowed, {}};
    }
    return {FileWriteVerdict::Kind::RequiresApproval, {}};
  }
};

// Why a command cannot be judged as if its session's shell were plain: it runs a function or an
// alias of the session, or the session runs code of its own at every command.
std::optional<std::string> session_reason(const SessionState& session, const std::vector<std::string>& names) {
  constexpr std::string_view kCannotFollow = ", a directory change the gate cannot follow";
  if (!session.known) return "the session's definitions cannot be told" + std::string(kCannotFollow);
  if (!session.hooks.empty()) return "the session runs " + session.hooks.front() + std::string(kCannotFollow);
  for (const auto& name : names) {
    for (const auto* defined : {&session.functions, &session.aliases}) {
      if (std::find(defined->begin(), defined->end(), name) == defined->end()) continue;
      return "runs the session's " + std::string(defined == &session.functions ? "function" : "alias") + " `" +
             name + "`" + std::string(kCannotFollow);
    }
  }
  return std::nullopt;
}

}  // namespace

void push_segment(std::vector<std::string>& out, std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (!t.empty()) out.emplace_back(t);
}

std::vector<std::string> split_segments(std::string_view t, ShellDialect dialect) {
  std::vector<std::string> out;
  split_text(t, dialect, out);
  return out;
}

std::vector<std::string> extract_substitutions(std::string_view s, ShellDialect dialect) {
  std::vector<std::string> out;
  for (auto& i : find_substitutions(shell::parse(s, dialect), s, dialect)) out.push_back(std::move(i.text));
  return out;
}

std::vector<std::string> collect_segments(std::string_view command, ShellDialect dialect) {
  Collected c;
  Collector(c).run(command, dialect);
  return std::move(c.segments);
}

std::vector<std::string> collect_segments(std::string_view command, const FileWriteJudge& scripts,
                                          ShellDialect dialect) {
  Collected c;
  Collector(c, &scripts).run(command, dialect);
  return std::move(c.segments);
}

bool has_unquoted_expansion(std::string_view t, ShellDialect dialect) {
  const shell::Parse p = shell::parse(t, dialect);
  ExpansionFinder f{dialect};
  f.program(p.program, t);
  if (!f.found) {
    for (const auto& tok : p.tokens) {
      if (tok.kind == shell::Token::Kind::Comment) f.plain_text(text_of(t, tok.span));
    }
  }
  return f.found;
}

ShellPolicy::ShellPolicy(PolicyConfig config)
    : config_(std::move(config)),
      allow_(compile_rules(config_.allow)),
      deny_(compile_rules(config_.deny)),
      require_approval_(compile_rules(config_.require_approval)) {}

PolicyDecision ShellPolicy::evaluate(std::string_view command) const {
  static const AskForEveryWrite ask;
  return evaluate(command, ask);
}

// How one command is judged. Every rule below may only add denials or approval requests to the
// plain reading, never allow more.
//  - The command is read as POSIX shells read it and, when it holds $'…', $"…", `((` or `time`,
//    as bash reads it too.
//  - Segments: the command is cut at the list and pipe operators and line feeds; command and
//    process substitutions, the code given to a shell (-c, eval, trap, every here-string or
//    here-document a shell is fed, watch, su -c, flock -c, compgen -C, mapfile -C, an alias's
//    text, PROMPT_COMMAND, what a program's options tell it to run: tar -I, --to-command,
//    --checkpoint-action=exec=, …), the text of the scripts a shell reads (`bash FILE`, `source
//    FILE`, a command word naming a file a shell runs), read through `writes` (the judge) where
//    the session would read them, subshells, groups, the bodies of compound commands and function
//    definitions, the substitutions of arithmetic contexts and of text expanded again (compgen
//    -W, the prompt strings PS0, PS1, PS2, PS4), and the values that become arithmetic (given
//    to a variable with the integer attribute, or holding a subscript with a substitution) are
//    opened, recursively up to depth 10. Every segment is judged by the deny rules, the
//    built-in blocks, the require-approval rules and the allow rules, which match the segments
//    as written.
//  - Views: each command as the shell finds it (leading assignments, redirections and quoting
//    removed; wrappers such as command, env, sudo, timeout, xargs or find -exec looked through;
//    the command word also by its path's last component; `.` as `source`), judged by the deny
//    rules and the built-in blocks only.
//  - The built-in blocks also test the whole command text (the fork bomb spans `|` and `&`).
//  - Files written (redirection targets, destinations of tee, cp, mv, install, ln, dd, truncate,
//    sed -i, …) are judged by `writes`: denied by it, the command is denied; needing approval,
//    the command does. /dev/null, /dev/stdout, /dev/stderr and descriptor duplications are not
//    files. The words of a command not known to only read are names, judged by `writes` as such
//    (the governance); a path at or below a link another command of the text may make needs
//    approval (see WriteSet).
//  - Approval whenever the shell would expand a parameter, a command word or a written path is
//    known only at run time, arguments are added at run time (xargs), an arithmetic context
//    names a variable, a command is `eval` or `let`, later command words are made to run
//    something else (hash -p, alias), or a prompt string or an integer variable gets a value
//    known only at run time.
//  - A script the judge cannot read (missing, too large, not a regular file, a secret, named
//    after a directory change the gate cannot follow), or one the text itself may write, asks,
//    with the reason; a deny found in a script's text names the script.
//  - Approval, with the reason, for what the command leaves defined that the programs started
//    later obey: a start-up variable exported (export, declare -x, set -a) or a start-up file
//    named (BASH_ENV, ENV, ZDOTDIR set in the shell, or for a command other than through what it
//    is fed), a function exported, a builtin disabled or loaded (enable -n, -f); for a path
//    naming another process's descriptors (the judge's); and for the environment's values
//    printed (env, set, printenv without names or with a secret's name).
//  - A glob matches dotfiles as the session's shell globs (`session.dotglob`), or as the
//    command makes it glob (shopt -s dotglob, GLOBIGNORE).
//  - A text the reader gives up on (too large, too many commands or pieces, nested too deeply:
//    the limits of platform/shell/syntax.hpp) asks, with the reason, and is not opened further.
PolicyDecision ShellPolicy::evaluate(std::string_view command, const FileWriteJudge& writes) const {
  return evaluate(command, writes, SessionState{});
}

PolicyDecision ShellPolicy::evaluate(std::string_view command, const FileWriteJudge& writes,
                                     const SessionState& session) const {
  if (!config_.enabled) return PolicyDecision::require_approval();
  const std::string_view text = trim_white_space(command);
  using Ask = PolicyDecision::Ask;
  if (text.size() > shell::kMaxTextBytes) {
    return PolicyDecision::require_approval(Ask::Unread, shell::limit_text(shell::Limit::Bytes, text.size()));
  }
  Collected all;
  {
    Collector collector(all, &writes);
    collector.run(text, Dialect::Posix);
    if (may_read_as_bash(text)) collector.run(text, Dialect::Bash);
  }
  const auto& segments = all.segments;
  auto deny_reason = [&](std::string_view s) -> std::optional<std::string> {
    for (const auto& rule : deny_) {
      if (rule.matcher.is_match(s)) return "Command matches deny rule: " + rule.pattern;
    }
    return hard_block_reason(s);
  };
  // A text read from a script the command runs says which.
  auto in_script = [](const std::vector<std::string>& scripts, size_t i) {
    return i < scripts.size() && !scripts[i].empty() ? " (in the script " + scripts[i] + ")" : std::string();
  };
  bool judged = false;
  bool needs_approval = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string_view s = trim_white_space(segments[i]);
    if (s.empty()) continue;
    judged = true;
    if (auto reason = deny_reason(s)) return PolicyDecision::deny(*reason + in_script(all.segment_scripts, i));
    if (any_match(require_approval_, s) || !any_match(allow_, s)) needs_approval = true;
  }
  for (size_t i = 0; i < all.views.size(); ++i) {
    const std::string_view v = trim_white_space(all.views[i]);
    if (v.empty()) continue;
    if (auto reason = deny_reason(v)) return PolicyDecision::deny(*reason + in_script(all.view_scripts, i));
  }
  if (auto reason = hard_block_reason(text)) return PolicyDecision::deny(std::move(*reason));
  if (!all.unread.empty()) return PolicyDecision::require_approval(Ask::Unread, std::move(all.unread));
  if (auto why = session_reason(session, all.names)) return PolicyDecision::require_approval(Ask::Session, std::move(*why));
  if (!session.moves.empty()) all.writes.unknown_directory(true);
  if (!judged) return PolicyDecision::require_approval();
  // What an unknown command may run is not guessed: a rule that would deny it asks.
  for (const auto& tail : all.tails) {
    if (deny_reason(trim_white_space(tail))) needs_approval = true;
  }
  bool files_ask = false;
  {
    // A glob matches dotfiles as the session's shell globs, or as the command makes it glob.
    all.writes.globs_match_dotfiles(session.dotglob || all.dotglob);
    const FileWriteVerdict v = all.writes.judge(writes, all.changes_directory, all.unknown_write);
    if (v.kind == FileWriteVerdict::Kind::Denied) return PolicyDecision::deny(v.reason);
    if (v.kind == FileWriteVerdict::Kind::RequiresApproval) needs_approval = files_ask = true;
  }
  // From here on a file that asked is the cause, whichever reason is given.
  auto asks = [&](Ask ask, std::string reason = {}) {
    return PolicyDecision::require_approval(files_ask ? Ask::Files : ask, std::move(reason));
  };
  if (!all.definition.empty()) return asks(Ask::Definition, std::move(all.definition));
  // The environment holds the project's secrets (.env is loaded into it).
  if (all.prints_environment) {
    return asks(Ask::Environment, "`" + std::string(text::truncate_utf8(all.environment_printer, 100)) +
                                      "` prints the environment's values, which hold the project's secrets");
  }
  // A script is judged as the file holds it now: one the text itself may change, or that a
  // directory change the gate cannot follow may make another file, is not what runs.
  if (!all.unread_script.empty()) return asks(Ask::Script, std::move(all.unread_script));
  for (const auto& script : all.scripts) {
    if (all.unknown_write || all.writes.may_write(writes, script)) {
      return asks(Ask::Script, "Command runs a script the command itself may write: " + script);
    }
    if (!script.starts_with('/') && (all.changes_directory || !session.moves.empty())) {
      return asks(Ask::Script, "Command runs a script after a directory change the gate cannot follow: " + script);
    }
  }
  auto expands = [&](std::string_view t) {
    return has_unquoted_expansion(t, Dialect::Posix) ||
           (may_read_as_bash(text) && has_unquoted_expansion(t, Dialect::Bash));
  };
  if (expands(text)) return asks(Ask::RunTime);
  // The body of `sh -c '…'` is quoted for the outer shell but expanded by the inner one.
  for (const auto& segment : segments) {
    if (expands(segment)) return asks(Ask::RunTime);
  }
  if (all.unknown_command || all.unknown_write || all.runtime_arguments || all.arithmetic_names || all.unreadable) {
    return asks(Ask::RunTime);
  }
  // A command that runs code the gate does not see through (eval, let) asks.
  auto runs_unseen = [](const std::string& name) {
    const shell::CatalogEntry* p = shell::find_program(name);
    return p && p->runs_unseen;
  };
  for (const auto& segment : segments) {
    const std::string_view s = trim_white_space(segment);
    const std::vector<std::string_view> words = split_white_space(s);
    const shell::CatalogEntry* first = words.empty() ? nullptr : shell::find_program(words[0]);
    if (words.size() == 2 && first && first->sources && is_venv_activation(words[1])) continue;
    if (runs_unseen(parse_command(s).name)) return asks(Ask::RunTime);
    if (s.substr(0, 2) == "((") {
      for (char c : s) {
        if (shell::is_name_start(c)) return asks(Ask::RunTime);
      }
    }
  }
  for (const auto& name : all.names) {
    if (runs_unseen(ascii_lower(name))) return asks(Ask::RunTime);
  }
  if (!needs_approval) return PolicyDecision::allow();
  return asks(Ask::Lists);
}

}  // namespace kelo::policy
