#include "policy/shell_policy.hpp"

#include <unordered_set>

#include "policy/blocks.hpp"
#include "policy/glob.hpp"
#include "policy/unicode.hpp"

namespace kelo::policy {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr unsigned kMaxDepth = 10;

// Finds where the region opened at `t[pos]` (', ", ` or () closes, following the shell's
// nesting: inside double quotes $(…) and backticks open new regions; inside (…) every kind opens;
// backslash escapes outside single quotes. npos when it runs to the end. Iterative, so deep
// nesting costs no stack; every region met while scanning is remembered, so repeated openers
// ("$($($(…") cost linear, not quadratic, time.
class Closer {
 public:
  Closer(std::string_view t, ShellDialect dialect)
      : t_(t),
        bash_(dialect == ShellDialect::Bash || dialect == ShellDialect::BashCase),
        case_(dialect == ShellDialect::PosixCase || dialect == ShellDialect::BashCase) {}

  // `ansi`: the quote at `pos` opens bash's $'…' (the `$` before it already read).
  size_t find(size_t pos, bool ansi = false) {
    if (memo_.empty()) {
      memo_.assign(t_.size(), kUnknown);
      memo_ansi_.assign(t_.size(), kUnknown);
    }
    if (const size_t known = (ansi ? memo_ansi_ : memo_)[pos]; known != kUnknown) return known;
    std::vector<std::pair<char, size_t>> stack{{ansi ? 'A' : t_[pos], pos}};
    auto memo_of = [&](const std::pair<char, size_t>& open) -> size_t& {
      return (open.first == 'A' ? memo_ansi_ : memo_)[open.second];
    };
    auto pop = [&](size_t at) {
      memo_of(stack.back()) = at;
      stack.pop_back();
    };
    size_t i = pos + 1;
    while (i < t_.size() && !stack.empty()) {
      const char top = stack.back().first;
      const char c = t_[i];
      if (top == '\'') {
        if (c == '\'') pop(i);
        ++i;
        continue;
      }
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (top == 'A') {  // $'…': backslash escapes, a quote closes
        if (c == '\'') pop(i);
        ++i;
        continue;
      }
      if (top == '`') {
        if (c == '`') pop(i);
        ++i;
        continue;
      }
      if (top == '"') {
        if (c == '"') {
          pop(i);
        } else if (c == '`') {
          stack.emplace_back('`', i);
        } else if (c == '$' && i + 1 < t_.size() && t_[i + 1] == '(') {
          stack.emplace_back('(', i + 1);
          ++i;
        }
        ++i;
        continue;
      }
      if (bash_ && c == '$' && i + 1 < t_.size() && t_[i + 1] == '\'') {
        stack.emplace_back('A', i + 1);
        i += 2;
        continue;
      }
      if (case_ && is_word_at(i, "case") && at_command_start(i)) {
        stack.emplace_back('C', i);  // `case … esac`: its patterns' `)` close nothing
        i += 4;
        continue;
      }
      if (top == 'C' && is_word_at(i, "esac")) {
        pop(i + 3);
        i += 4;
        continue;
      }
      switch (c) {  // inside (…) or case … esac
        case '\'':
        case '"':
        case '`':
        case '(':
          stack.emplace_back(c, i);
          break;
        case ')':
          if (top != 'C') pop(i);
          break;
        default:
          break;
      }
      ++i;
    }
    for (const auto& open : stack) memo_of(open) = npos;
    return (ansi ? memo_ansi_ : memo_)[pos];
  }

 private:
  static bool breaks_word(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')';
  }
  bool is_word_at(size_t i, std::string_view w) const {
    return t_.substr(i, w.size()) == w && (i == 0 || breaks_word(t_[i - 1])) &&
           (i + w.size() == t_.size() || breaks_word(t_[i + w.size()]));
  }
  bool at_command_start(size_t i) const {
    while (i > 0 && (t_[i - 1] == ' ' || t_[i - 1] == '\t')) --i;
    return i == 0 || t_[i - 1] == '(' || t_[i - 1] == ';' || t_[i - 1] == '&' || t_[i - 1] == '|' ||
           t_[i - 1] == '\n';
  }

  static constexpr size_t kUnknown = npos - 1;
  std::string_view t_;
  bool bash_;
  bool case_;
  std::vector<size_t> memo_;
  std::vector<size_t> memo_ansi_;
};

bool opens_ansi(std::string_view t, size_t i, ShellDialect dialect) {
  return (dialect == ShellDialect::Bash || dialect == ShellDialect::BashCase) && t[i] == '$' && i + 1 < t.size() &&
         t[i + 1] == '\'';
}

// Decodes the body of $'…' starting after the quote; returns the position after the closing
// quote, or npos when it stays open.
size_t decode_ansi(std::string_view t, size_t i, std::string& out) {
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\'') return i + 1;
    if (c == '\\' && i + 1 < t.size()) {
      const char e = t[i + 1];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'e': case 'E': out += '\x1b'; break;
        case '\\': case '\'': case '"': case '?': out += e; break;
        default: out += c; out += e;
      }
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return npos;
}

// Backtick bodies are unescaped by the shell before they run: \\, \` and \$ lose their backslash.
std::string unescape_backtick_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() &&
        (body[i + 1] == '\\' || body[i + 1] == '`' || body[i + 1] == '$')) {
      ++i;
    }
    out += body[i];
  }
  return out;
}

// The first shell word of `t` with its quoting removed, as the shell hands it to `-c`; nothing
// when a quote in it is left open.
std::optional<std::string> dequote_first_word(std::string_view t, ShellDialect dialect) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n') break;
    if (opens_ansi(t, i, dialect)) {
      i = decode_ansi(t, i + 2, out);
      if (i == npos) return std::nullopt;
    } else if (c == '\'') {
      const size_t end = t.find('\'', i + 1);
      if (end == npos) return std::nullopt;
      out.append(t.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < t.size()) {
        const char d = t[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < t.size()) {
          const char e = t[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            out += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        out += d;
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 < t.size()) {
        if (t[i + 1] != '\n') out += t[i + 1];
        i += 2;
      } else {
        out += c;
        ++i;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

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

// ---- The command word as the shell finds it ----------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// One shell word of a segment: the text as written and its value after quote removal.
struct Word {
  std::string raw;
  std::string value;
  bool dynamic = false;  // an expansion or substitution outside single quotes: the value is known only at run time
  bool pattern = false;  // unquoted *, ?, [ or a brace list: the shell may turn it into other words
};

// After a `$` at `i` (not the last byte): whether it starts an expansion.
bool starts_expansion(std::string_view t, size_t i) {
  if (i + 1 >= t.size()) return false;
  const char n = t[i + 1];
  return n == '(' || n == '{' || n == '[' || is_name_char(n) || n == '@' || n == '*' || n == '#' || n == '?' ||
         n == '-' || n == '$' || n == '!';
}

// The words of a segment, split at unquoted blanks, with quotes and backslashes removed from the
// values (bash's $'…' decoded in the bash reading). Substitutions stay as written in the value.
std::vector<Word> read_words(std::string_view t, ShellDialect dialect) {
  Closer closer(t, dialect);
  std::vector<Word> words;
  size_t i = 0;
  auto region_end = [&](size_t open) {
    const size_t end = closer.find(open);
    return end == npos ? t.size() : end + 1;
  };
  while (i < t.size()) {
    if (is_blank(t[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    Word w;
    bool brace_open = false;
    bool brace_list = false;
    bool bracket_open = false;
    while (i < t.size() && !is_blank(t[i])) {
      const char c = t[i];
      if (opens_ansi(t, i, dialect)) {
        const size_t end = decode_ansi(t, i + 2, w.value);
        i = end == npos ? t.size() : end;
      } else if (c == '\'') {
        const size_t end = t.find('\'', i + 1);
        const size_t stop = end == npos ? t.size() : end;
        w.value.append(t.substr(i + 1, stop - i - 1));
        i = end == npos ? t.size() : end + 1;
      } else if (c == '"') {
        const size_t stop = region_end(i);
        const size_t body_end = (stop == t.size() && (stop == i + 1 || t[stop - 1] != '"')) ? stop : stop - 1;
        for (size_t j = i + 1; j < body_end; ++j) {
          const char d = t[j];
          if (d == '\\' && j + 1 < body_end &&
              (t[j + 1] == '$' || t[j + 1] == '`' || t[j + 1] == '"' || t[j + 1] == '\\' || t[j + 1] == '\n')) {
            if (t[j + 1] != '\n') w.value += t[j + 1];
            ++j;
            continue;
          }
          if (d == '`' || (d == '$' && starts_expansion(t, j))) w.dynamic = true;
          w.value += d;
        }
        i = stop;
      } else if (c == '\\') {
        if (i + 1 < t.size()) {
          if (t[i + 1] != '\n') w.value += t[i + 1];
          i += 2;
        } else {
          w.value += c;
          ++i;
        }
      } else if (c == '$' && starts_expansion(t, i)) {
        w.dynamic = true;
        const size_t stop = t[i + 1] == '(' ? region_end(i + 1) : i + 2;
        w.value.append(t.substr(i, stop - i));
        i = stop;
      } else if (c == '`' || c == '(') {
        // A backquoted command, a process substitution <(…) >(…), or parentheses inside a word.
        if (c == '`' || (i > start && (t[i - 1] == '<' || t[i - 1] == '>'))) w.dynamic = true;
        const size_t stop = region_end(i);
        w.value.append(t.substr(i, stop - i));
        i = stop;
      } else {
        // `[` alone (the test command) stays a word; `[…]`, `*`, `?` and `{a,b}` may expand.
        if (c == '*' || c == '?' || (c == ']' && bracket_open)) w.pattern = true;
        if (c == '[') bracket_open = true;
        if (c == '{') brace_open = true;
        if (c == ',' && brace_open) brace_list = true;
        if (c == '}' && brace_list) w.pattern = true;
        w.value += c;
        ++i;
      }
    }
    w.raw = std::string(t.substr(start, i - start));
    words.push_back(std::move(w));
  }
  return words;
}

// NAME=…, NAME+=… or NAME[…]=… written without quotes before the `=`.
bool is_assignment(std::string_view raw) {
  if (raw.empty() || !is_name_start(raw[0])) return false;
  size_t i = 1;
  while (i < raw.size() && is_name_char(raw[i])) ++i;
  if (i < raw.size() && raw[i] == '[') {
    const size_t close = raw.find(']', i);
    if (close == npos) return false;
    i = close + 1;
  }
  if (i < raw.size() && raw[i] == '+') ++i;
  return i < raw.size() && raw[i] == '=';
}

// A redirection word (`>f`, `2>>f`, `<f`, `&>f`, `{fd}>f`); `operator_only` when its target is
// the next word.
bool is_redirection(std::string_view raw, bool* operator_only) {
  size_t i = 0;
  if (!raw.empty() && raw[0] == '{') {
    const size_t close = raw.find('}');
    if (close == npos) return false;
    i = close + 1;
  } else {
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') ++i;
  }
  if (i < raw.size() && raw[i] == '&' && i + 1 < raw.size() && raw[i + 1] == '>') ++i;
  if (i >= raw.size() || (raw[i] != '<' && raw[i] != '>')) return false;
  // `<(` and `>(` are process substitutions, words of their own.
  size_t j = i;
  while (j < raw.size() && (raw[j] == '<' || raw[j] == '>' || raw[j] == '&' || raw[j] == '|' || raw[j] == '-')) ++j;
  if (j < raw.size() && raw[j] == '(' && j == i + 1) return false;
  *operator_only = j == raw.size();
  return true;
}

std::string_view last_component(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == npos ? name : name.substr(slash + 1);
}

std::string join_values(const std::vector<Word>& words, size_t from) {
  std::string out;
  for (size_t k = from; k < words.size(); ++k) {
    if (k > from) out += ' ';
    out += words[k].value;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Skips the options of a command that runs the rest of its words as a command; `takes_value`
// lists the short options whose value is the next word (or the rest of the same word), `long_values`
// the long ones written with a separate value. Returns the index of the first word of the command.
size_t skip_options(const std::vector<Word>& w, size_t k, std::string_view takes_value,
                    std::initializer_list<std::string_view> long_values = {}) {
  while (k < w.size()) {
    const std::string& v = w[k].value;
    if (v == "--") return k + 1;
    if (v.size() < 2 || v[0] != '-') return k;
    if (starts_with(v, "--")) {
      bool separate = false;
      for (auto l : long_values) separate = separate || v == l;
      k += separate ? 2 : 1;
      continue;
    }
    // A cluster of short options: the first one taking a value ends it.
    bool value_next = false;
    for (size_t c = 1; c < v.size(); ++c) {
      if (takes_value.find(v[c]) != npos) {
        value_next = c + 1 == v.size();
        break;
      }
    }
    k += value_next ? 2 : 1;
  }
  return k;
}

// What one segment runs, read as the shell reads it: `views` are the command with leading
// assignments, redirections and quoting removed and each wrapper looked through (the command
// word also by its path's last component, `.` as `source`); `unknown` when the command word
// is only known at run time (an expansion, a substitution or a pattern); `shell_body` the command
// text given to bash/sh/zsh/dash with -c or to eval.
struct CommandViews {
  std::vector<std::string> views;
  std::vector<std::string> names;  // the command words met, last component, `.` as `source`
  bool unknown = false;
  std::optional<std::string> shell_body;
};

CommandViews command_views(std::string_view segment, ShellDialect dialect) {
  CommandViews out;
  std::vector<Word> w = read_words(segment, dialect);
  size_t k = 0;
  // Every step consumes words (env -S replaces its words by the shorter text they split); the
  // bound only keeps a pathological segment from costing more, and gives up safely.
  for (unsigned guard = 0; k < w.size(); ++guard) {
    if (guard == 100000) {
      out.unknown = true;
      return out;
    }
    bool operator_only = false;
    if (is_assignment(w[k].raw)) {
      ++k;
      continue;
    }
    if (is_redirection(w[k].raw, &operator_only)) {
      k += operator_only ? 2 : 1;
      continue;
    }
    const Word& word = w[k];
    if (word.dynamic || word.pattern) {
      out.unknown = true;
      return out;
    }
    std::string name(last_component(word.value));
    if (name == ".") name = "source";
    out.names.push_back(name);
    out.views.push_back(join_values(w, k));
    if (name != word.value) out.views.push_back(name + (k + 1 < w.size() ? " " + join_values(w, k + 1) : ""));
    const std::string lower = ascii_lower(name);
    if (lower == "command" || lower == "builtin" || lower == "nohup") {
      k = skip_options(w, k + 1, "");
    } else if (lower == "exec") {
      k = skip_options(w, k + 1, "a");
    } else if (lower == "nice") {
      k = skip_options(w, k + 1, "n", {"--adjustment"});
    } else if (lower == "time") {
      k = skip_options(w, k + 1, "fo", {"--format", "--output"});
    } else if (lower == "sudo") {
      k = skip_options(w, k + 1, "ughpCrtUDTR",
                       {"--user", "--group", "--host", "--prompt", "--close-from", "--role", "--type",
                        "--other-user", "--chdir", "--command-timeout", "--chroot"});
    } else if (lower == "env") {
      // env's -S splits its value into words that start the command.
      size_t j = k + 1;
      std::optional<std::string> split;
      while (j < w.size()) {
        const std::string& v = w[j].value;
        if (v == "--") {
          ++j;
          break;
        }
        if (v == "-S" || v == "--split-string") {
          if (j + 1 < w.size()) split = w[j + 1].value;
          j += 2;
          break;
        }
        if (starts_with(v, "-S") || starts_with(v, "--split-string=")) {
          split = v.substr(v[1] == 'S' ? 2 : 15);
          ++j;
          break;
        }
        if (v == "-u" || v == "-C" || v == "--unset" || v == "--chdir") {
          j += 2;
        } else if (v.size() >= 1 && v[0] == '-') {
          ++j;
        } else {
          break;
        }
      }
      if (split) {
        std::vector<Word> rest = read_words(*split, dialect);
        rest.insert(rest.end(), std::make_move_iterator(w.begin() + static_cast<std::ptrdiff_t>(std::min(j, w.size()))),
                    std::make_move_iterator(w.end()));
        w = std::move(rest);
        k = 0;
      } else {
        k = j;
      }
    } else {
      if (lower == "bash" || lower == "sh" || lower == "zsh" || lower == "dash") {
        bool c_flag = false;
        size_t j = k + 1;
        while (j < w.size()) {
          const std::string& v = w[j].value;
          if (v == "--" || v == "-") {
            ++j;
            break;
          }
          if (v.size() < 2 || (v[0] != '-' && v[0] != '+')) break;
          if (v == "-o" || v == "+o" || v == "-O" || v == "+O" || v == "--rcfile" || v == "--init-file") {
            j += 2;
            continue;
          }
          if (v[0] == '-' && v[1] != '-' && v.find('c') != npos) c_flag = true;
          ++j;
        }
        if (c_flag && j < w.size()) out.shell_body = w[j].value;
      } else if (lower == "eval") {
        // eval runs its arguments, joined by spaces, as a command.
        if (k + 1 < w.size()) out.shell_body = join_values(w, k + 1);
      }
      break;
    }
  }
  return out;
}

// The commands that a compound command or function definition introduces at the start of a
// segment: the text after `if`, `then`, `elif`, `else`, `while`, `until`, `do`, `!`, a function
// header `name()` or `function name`, `case WORD in`, or a case pattern `pat)`. The segment
// splitter has already cut the compound at its `;` and line feeds, so every body command starts
// a segment of its own behind one of these.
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

}  // namespace

void push_segment(std::vector<std::string>& out, std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (!t.empty()) out.emplace_back(t);
}

std::vector<std::string> split_segments(std::string_view t, ShellDialect dialect) {
  Closer closer(t, dialect);
  std::vector<std::string> out;
  std::string buf;
  size_t i = 0;
  auto cut = [&] {
    push_segment(out, buf);
    buf.clear();
  };
  while (i < t.size()) {
    const char c = t[i];
    switch (c) {
      case ';':
      case '\n':  // an unquoted line feed ends a command like `;`
        cut();
        ++i;
        break;
      case '&':
      case '|':
        cut();
        i += (i + 1 < t.size() && t[i + 1] == c) ? 2 : 1;
        break;
      case '\\':
        buf.append(t.substr(i, 2));
        i += 2;
        break;
      case '$': {
        if (!opens_ansi(t, i, dialect)) {
          buf += c;
          ++i;
          break;
        }
        const size_t end = closer.find(i + 1, true);
        buf.append(end == npos ? t.substr(i) : t.substr(i, end - i + 1));
        i = end == npos ? t.size() : end + 1;
        break;
      }
      case '\'':
      case '"':
      case '`':
      case '(': {
        const size_t end = closer.find(i);
        if (end == npos) {
          buf.append(t.substr(i));
          i = t.size();
        } else {
          buf.append(t.substr(i, end - i + 1));
          i = end + 1;
        }
        break;
      }
      default:
        buf += c;
        ++i;
    }
  }
  cut();
  return out;
}

std::vector<std::string> extract_substitutions(std::string_view s, ShellDialect dialect) {
  Closer closer(s, dialect);
  std::vector<std::string> out;
  bool in_double = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' && !in_double) {
      const size_t end = s.find('\'', i + 1);
      if (end == npos) break;  // the rest is quoted
      i = end + 1;
    } else if (!in_double && opens_ansi(s, i, dialect)) {
      const size_t end = closer.find(i + 1, true);
      if (end == npos) break;
      i = end + 1;
    } else if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      in_double = !in_double;
      ++i;
    } else if ((c == '$' || (!in_double && (c == '<' || c == '>'))) && i + 2 < s.size() && s[i + 1] == '(') {
      // A command substitution, or a process substitution, which bash runs wherever it stands.
      const size_t end = closer.find(i + 1);
      if (end == npos) {
        ++i;
      } else {
        out.emplace_back(s.substr(i + 2, end - i - 2));
        i = end + 1;
      }
    } else if (c == '`' && i + 1 < s.size()) {
      const size_t end = closer.find(i);
      if (end == npos) {
        ++i;
      } else {
        out.push_back(unescape_backtick_body(s.substr(i + 1, end - i - 1)));
        i = end + 1;
      }
    } else {
      ++i;
    }
  }
  return out;
}

namespace {

// Everything the policy judges in one command under one reading.
struct Collected {
  std::vector<std::string> segments;  // judged by every rule
  std::vector<std::string> views;     // judged by the deny rules and the built-in blocks only
  std::vector<std::string> names;     // command words as the shell finds them
  bool unknown_command = false;       // some command word is known only at run time
};

Collected collect(std::string_view command, ShellDialect dialect) {
  struct Pending {
    std::string text;
    unsigned depth;
  };
  Collected out;
  std::vector<Pending> stack{{std::string(command), 0}};
  std::unordered_set<std::string> seen;
  auto push_if_new = [&](std::string text, unsigned depth) {
    if (!text.empty() && !seen.contains(text)) stack.push_back({std::move(text), depth});
  };
  auto add_views = [&](std::string_view part) {
    CommandViews cv = command_views(part, dialect);
    for (auto& v : cv.views) out.views.push_back(std::move(v));
    for (auto& n : cv.names) out.names.push_back(std::move(n));
    out.unknown_command = out.unknown_command || cv.unknown;
    return std::move(cv.shell_body);
  };
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    if (item.depth >= kMaxDepth) {
      if (seen.insert(item.text).second) {
        out.segments.push_back(item.text);
        add_views(item.text);
      }
      continue;
    }
    const unsigned next = item.depth + 1;
    for (auto& part : split_segments(item.text, dialect)) {
      if (!seen.insert(part).second) continue;
      out.segments.push_back(part);
      for (auto& inner : extract_substitutions(part, dialect)) push_if_new(std::move(inner), next);
      if (const auto* re = shell_c_regex()) {
        if (auto m = re->find(part); m && (*m)[1]) {
          const std::string_view captured = trim_white_space(*(*m)[1]);
          std::string_view body = captured;
          if (body.size() >= 2 && (body.front() == '\'' || body.front() == '"') && body.back() == body.front()) {
            body = body.substr(1, body.size() - 2);
          }
          push_if_new(std::string(body), next);
          // What the shell really receives: the first word after -c with its quoting removed.
          if (auto word = dequote_first_word(captured, dialect)) push_if_new(std::move(*word), next);
        }
      }
      // The command word as the shell finds it; a shell started with -c under any spelling
      // (`"bash" -c …`, `env sh -c …`, `bash -lc …`) has its command text judged too.
      if (auto body = add_views(part)) push_if_new(std::move(*body), next);
      // Subshells, groups, compound commands and function bodies are opened so the rules judge
      // the commands inside them.
      if (auto rest = after_compound_prefix(part)) push_if_new(std::string(trim_white_space(*rest)), next);
      if (part.front() == '(') {
        const size_t end = Closer(part, dialect).find(0);
        const std::string_view inner =
            end == npos ? std::string_view(part).substr(1) : std::string_view(part).substr(1, end - 1);
        push_if_new(std::string(trim_white_space(inner)), next);
      } else if (part.front() == '{') {
        size_t len = 0;
        if (part.size() == 1 || is_white_space(decode_char(part, 1, &len))) {
          push_if_new(std::string(trim_white_space(std::string_view(part).substr(1))), next);
        }
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> collect_segments(std::string_view command, ShellDialect dialect) {
  return collect(command, dialect).segments;
}

bool has_unquoted_expansion(std::string_view t, ShellDialect dialect) {
  bool in_double = false;
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\'' && !in_double) {
      const size_t end = t.find('\'', i + 1);
      if (end == npos) return false;
      i = end + 1;
      continue;
    }
    if (!in_double && opens_ansi(t, i, dialect)) {
      std::string ignored;
      i = decode_ansi(t, i + 2, ignored);
      if (i == npos) return false;
      continue;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') {
      in_double = !in_double;
    } else if (c == '$' && i + 1 < t.size()) {
      const char n = t[i + 1];
      if ((n == '(' && i + 2 < t.size() && t[i + 2] == '(') || n == '[') {
        // Arithmetic ($((…)) and bash's $[…]): bash evaluates a variable named there, and its
        // value, as an expression again (`x='a[$(cmd)]'; echo $((x))` runs cmd). A name or `$`
        // up to the closing `))` or `]` counts as an expansion.
        const std::string_view closing = n == '[' ? "]" : "))";
        const size_t from = i + (n == '[' ? 2 : 3);
        const size_t close = t.find(closing, from);
        const size_t stop = close == npos ? t.size() : close;
        for (size_t j = from; j < stop; ++j) {
          if (is_name_start(t[j]) || t[j] == '$') return true;
        }
        i = close == npos ? t.size() : close + closing.size();
        continue;
      }
      if (n == '(') {
        i += 2;
        continue;
      }
      if (n == '_' || n == '{' || (n >= '0' && n <= '9') || (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
        return true;
      }
    }
    ++i;
  }
  return false;
}

ShellPolicy::ShellPolicy(PolicyConfig config)
    : config_(std::move(config)),
      allow_(compile_rules(config_.allow)),
      deny_(compile_rules(config_.deny)),
      require_approval_(compile_rules(config_.require_approval)) {}

// How one command is judged. Every rule below may only add denials or approval requests to the
// plain reading, never allow more.
//  - The command is read as POSIX shells read it and, when it holds $'…', as bash reads it too.
//  - Segments: the command is cut at the list and pipe operators and line feeds; command and
//    process substitutions ($(…), `…`, <(…), >(…), wherever they stand), the text given to a shell
//    with -c, subshells, groups, the bodies of if/while/until/for/case, `!` and function
//    definitions are opened, recursively up to depth 10. Every segment is judged by the deny
//    rules, the built-in blocks, the require-approval rules and the allow rules, which match the
//    segments as written.
//  - Views: each segment also as the shell finds its command (leading assignments, redirections
//    and quoting removed; command, builtin, exec, env, nice, nohup, time and sudo looked through;
//    the command word also by its path's last component; `.` as `source`), judged by the deny
//    rules and the built-in blocks only.
//  - The built-in blocks also test the whole command text (the fork bomb spans `|` and `&`).
//  - Approval whenever the shell would expand a parameter, a command word is known only at run
//    time (an expansion, a substitution or a pattern), or a command is `source`, `eval` or `let`
//    or an arithmetic command `((…))` that names a variable.
PolicyDecision ShellPolicy::evaluate(std::string_view command) const {
  if (!config_.enabled) return PolicyDecision::require_approval();
  const std::string_view text = trim_white_space(command);
  // Judged as both POSIX shells and bash read it: bash's $'…' quoting can hide a separator from
  // one reading or the other.
  // A `case … esac` inside parentheses is read both with its pattern `)` closing nothing (as the
  // shell reads it) and without (so a stray `case` word cannot hide the rest of the command).
  Collected all = collect(text, ShellDialect::Posix);
  const bool bash_quoting = text.find("$'") != std::string_view::npos;
  const bool has_case = text.find("esac") != std::string_view::npos;
  std::unordered_set<std::string> have(all.segments.begin(), all.segments.end());
  for (const ShellDialect reading : {ShellDialect::Bash, ShellDialect::PosixCase, ShellDialect::BashCase}) {
    const bool bash_reading = reading != ShellDialect::PosixCase;
    const bool case_reading = reading != ShellDialect::Bash;
    if ((bash_reading && !bash_quoting) || (case_reading && !has_case)) continue;
    Collected b = collect(text, reading);
    for (auto& s : b.segments) {
      if (have.insert(s).second) all.segments.push_back(std::move(s));
    }
    for (auto& v : b.views) all.views.push_back(std::move(v));
    for (auto& n : b.names) all.names.push_back(std::move(n));
    all.unknown_command = all.unknown_command || b.unknown_command;
  }
  const auto& segments = all.segments;
  auto deny_reason = [&](std::string_view s) -> std::optional<std::string> {
    for (const auto& rule : deny_) {
      if (rule.matcher.is_match(s)) return "Command matches deny rule: " + rule.pattern;
    }
    return hard_block_reason(s);
  };
  bool judged = false;
  bool needs_approval = false;
  for (const auto& segment : segments) {
    const std::string_view s = trim_white_space(segment);
    if (s.empty()) continue;
    judged = true;
    if (auto reason = deny_reason(s)) return PolicyDecision::deny(std::move(*reason));
    if (any_match(require_approval_, s) || !any_match(allow_, s)) needs_approval = true;
  }
  for (const auto& view : all.views) {
    const std::string_view v = trim_white_space(view);
    if (v.empty()) continue;
    if (auto reason = deny_reason(v)) return PolicyDecision::deny(std::move(*reason));
  }
  if (auto reason = hard_block_reason(text)) return PolicyDecision::deny(std::move(*reason));
  if (!judged) return PolicyDecision::require_approval();
  auto expands = [&](std::string_view t) {
    return has_unquoted_expansion(t, ShellDialect::Posix) ||
           (bash_quoting && has_unquoted_expansion(t, ShellDialect::Bash));
  };
  if (expands(text)) return PolicyDecision::require_approval();
  // The body of `sh -c '…'` is quoted for the outer shell but expanded by the inner one.
  for (const auto& segment : segments) {
    if (expands(segment)) return PolicyDecision::require_approval();
  }
  if (all.unknown_command) return PolicyDecision::require_approval();
  auto runs_unseen = [](std::string_view name) { return name == "source" || name == "eval" || name == "let"; };
  for (const auto& segment : segments) {
    const std::string_view s = trim_white_space(segment);
    if (runs_unseen(parse_command(s).name)) return PolicyDecision::require_approval();
    if (s.substr(0, 2) == "((") {
      for (char c : s) {
        if (is_name_start(c)) return PolicyDecision::require_approval();
      }
    }
  }
  for (const auto& name : all.names) {
    if (runs_unseen(ascii_lower(name))) return PolicyDecision::require_approval();
  }
  return needs_approval ? PolicyDecision::require_approval() : PolicyDecision::allow();
}

}  // namespace kelo::policy
