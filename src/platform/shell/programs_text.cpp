// Text processors and the languages they run: sed scripts, awk programs, perl -i, grep and the
// other searches. What they write in place, and when they only read the files they are given.
#include "platform/shell/programs.hpp"

#include <algorithm>
#include <optional>

#include "platform/shell/syntax.hpp"

namespace kelo::shell {

namespace {

// A sed script read as GNU sed reads it, far enough to tell whether it only prints.
class SedScript {
 public:
  // `written`: the files its `w`, `W` and `s///w` write are gathered there (otherwise they make
  // it more than a reader).
  explicit SedScript(std::string_view s, std::vector<std::string>* written = nullptr)
      : s_(s), n_(s.size()), written_(written) {}

  // Addresses, `!`, blocks, labels and the commands that print or move text between its
  // buffers, `s` and `y` without a flag that writes or runs (`w`, `e`); never `e`, `r`, `R`,
  // and `w`, `W` only where the files written are gathered.
  bool prints_only() {
    while (true) {
      while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == ';')) ++i_;
      if (i_ >= n_) return true;
      if (s_[i_] == '#') {
        while (i_ < n_ && s_[i_] != '\n') ++i_;
        continue;
      }
      if (!addresses()) return false;
      if (i_ >= n_) return false;
      if (!command(s_[i_++])) return false;
    }
  }

 private:
  void space() {
    while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Text up to the unescaped delimiter `d`; false when it does not end.
  bool delimited(char d) {
    for (; i_ < n_; ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
        continue;
      }
      if (s_[i_] == '\n' && d != '\n') return false;
      if (s_[i_] == d) {
        ++i_;
        return true;
      }
    }
    return false;
  }
  bool digits() {
    const std::size_t from = i_;
    while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool regex_address() {
    if (s_[i_] == '/') {
      ++i_;
      if (!delimited('/')) return false;
    } else {
      if (i_ + 1 >= n_ || s_[i_ + 1] == '\n' || s_[i_ + 1] == '\\') return false;
      const char d = s_[i_ + 1];
      i_ += 2;
      if (!delimited(d)) return false;
    }
    while (i_ < n_ && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
    return true;
  }
  // 1 read, 0 none, -1 not understood.
  int address() {
    if (i_ >= n_) return 0;
    if (s_[i_] >= '0' && s_[i_] <= '9') {
      digits();
      if (i_ < n_ && s_[i_] == '~' && (++i_, !digits())) return -1;
      return 1;
    }
    if (s_[i_] == '$') {
      ++i_;
      return 1;
    }
    if (s_[i_] == '/' || s_[i_] == '\\') return regex_address() ? 1 : -1;
    return 0;
  }
  // A command's addresses (one, or a range) and its `!`s.
  bool addresses() {
    const int first = address();
    if (first < 0) return false;
    space();
    if (first == 1 && i_ < n_ && s_[i_] == ',') {
      ++i_;
      space();
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '~')) {
        ++i_;
        if (!digits()) return false;
      } else if (address() != 1) {
        return false;
      }
      space();
    }
    while (i_ < n_ && s_[i_] == '!') {
      ++i_;
      space();
    }
    return true;
  }
  // After a command: the end, a separator, a block's end or a comment.
  bool ends() {
    space();
    return i_ >= n_ || s_[i_] == ';' || s_[i_] == '\n' || s_[i_] == '}' || s_[i_] == '#';
  }
  // Command `c`, its addresses read: false when it may do more than print.
  bool command(char c) {
    switch (c) {
      case '{':
      case '}':
        return true;
      case 'p': case 'P': case '=': case 'd': case 'D': case 'n': case 'N': case 'g': case 'G': case 'h':
      case 'H': case 'x': case 'z': case 'F':
        return ends();
      case 'l': case 'q': case 'Q':
        space();
        digits();
        return ends();
      case ':': case 'b': case 't': case 'T':
        // A label (b, t, T: perhaps none) runs to a separator.
        while (i_ < n_ && s_[i_] != '\n' && s_[i_] != ';') ++i_;
        return true;
      case 'a': case 'i': case 'c':
        // Text to print, to the end of the line (continued by a trailing backslash).
        for (; i_ < n_ && s_[i_] != '\n'; ++i_) {
          if (s_[i_] == '\\' && i_ + 1 < n_) ++i_;
        }
        return true;
      case 's':
      case 'y':
        return substitution(c);
      case 'w':
      case 'W':
        return written_ != nullptr && file_written();
      default:
        return false;  // e, r, R, v and anything not known
    }
  }
  // The file a `w` writes: the rest of the line.
  bool file_written() {
    space();
    const std::size_t from = i_;
    while (i_ < n_ && s_[i_] != '\n') ++i_;
    if (i_ == from) return false;
    written_->emplace_back(s_.substr(from, i_ - from));
    return true;
  }
  bool substitution(char c) {
    if (i_ >= n_ || s_[i_] == '\n' || s_[i_] == '\\') return false;
    const char d = s_[i_++];
    if (!delimited(d) || !delimited(d)) return false;
    if (c == 's') {
      while (i_ < n_ && std::string_view("gpiImM0123456789").find(s_[i_]) != npos) ++i_;
      if (i_ < n_ && s_[i_] == 'w' && written_ != nullptr) {
        ++i_;
        return file_written();
      }
    }
    return ends();
  }

  std::string_view s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::vector<std::string>* written_;
};

// The backup an in-place editor keeps with suffix `suffix`: the file's name with the suffix
// appended, or, when the suffix holds `*`, the suffix with each `*` replaced by `name`.
std::string backup_name(std::string_view file, std::string_view suffix, std::string_view name) {
  if (suffix.find('*') == npos) return std::string(file) + std::string(suffix);
  std::string out;
  for (char c : suffix) {
    if (c == '*') {
      out += name;
    } else {
      out += c;
    }
  }
  return out;
}

// sed -i: each file edited in place, and its backup.
void sed_in_place(const std::vector<ArgWord>& w, const OptionsRead& p, Collector& c) {
  const bool script_given = any_given(p, {"e", "f", "expression", "file"});
  const std::vector<std::string> suffixes = values_of(p, {"i", "in-place"});
  for (std::size_t i = script_given ? 0 : 1; i < p.operands.size(); ++i) {
    const std::size_t k = p.operands[i];
    c.add_word(k);
    if (!c.known(k)) continue;
    // The backup: `*` in the suffix stands for the file's base name, read from the working
    // directory or from the file's (both are judged).
    const std::string& file = w[k].value;
    for (const auto& suffix : suffixes) {
      if (suffix.empty()) continue;
      const std::string backup = backup_name(file, suffix, base_of(file));
      c.add_value(backup);
      if (suffix.find('*') != npos && !backup.starts_with("/")) c.add_value(join_path(dir_of(file), backup));
    }
  }
}

}  // namespace

bool sed_script_prints_only(std::string_view script) { return SedScript(script).prints_only(); }

bool sed_script_writes(std::string_view script, std::vector<std::string>& files) {
  return SedScript(script, &files).prints_only();
}

void sed_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  // A script may write files it names (w, W, s///w) or run commands (e, s///e): where and what
  // is not followed here.
  Collector c{w, out};
  const OptionsRead p = read_options(w, 1, self.options, Reading::Paths);
  if (p.unknown) c.unknown();
  std::vector<std::string> scripts = values_of(p, {"e", "expression"});
  if (any_given(p, {"f", "file"})) c.unknown();
  if (scripts.empty() && !p.operands.empty()) scripts.push_back(w[p.operands[0]].value);
  for (const auto& script : scripts) {
    std::vector<std::string> files;
    if (!sed_script_writes(script, files)) c.unknown();
    for (const auto& file : files) c.add(file);
  }
  if (any_given(p, {"i", "in-place"})) sed_in_place(w, p, c);
}

namespace {

// GNU sed's long options: those that leave it a reader that prints, and the others.
constexpr std::string_view kSedLong[] = {
    "--expression", "--line-length", "--quiet", "--silent", "--regexp-extended", "--separate", "--null-data",
    "--zero-terminated", "--unbuffered", "--posix", "--sandbox", "--debug",
    // Not a plain read: a script from a file, editing in place, and the rest.
    "--file", "--in-place", "--follow-symlinks", "--binary", "--help", "--version"};

// Resolves a GNU long option given as written (or a unique prefix of one) among kSedLong.
std::optional<std::string_view> sed_long_option(std::string_view given) {
  std::optional<std::string_view> found;
  for (std::string_view name : kSedLong) {
    if (name == given) return name;
    if (name.starts_with(given)) {
      if (found) return std::nullopt;
      found = name;
    }
  }
  return found;
}

// The reading of sed's words that only prints: the operands, whether a script was given by an
// option, and false when one of its words may make it more than a reader.
struct SedReading {
  const std::vector<ArgWord>& w;
  std::size_t end;
  std::vector<std::size_t> operands;
  bool scripts = false;
  bool writes = false;  // a script writes the files it names

  bool script(std::size_t k, std::string_view text) {
    scripts = true;
    if (k >= end || !w[k].literal) return false;
    if (sed_script_prints_only(text)) return true;
    std::vector<std::string> files;
    if (!sed_script_writes(text, files)) return false;
    writes = true;
    return true;
  }
  bool long_option(std::size_t& k) {
    const std::string& v = w[k].value;
    const std::size_t eq = v.find('=');
    const auto name = sed_long_option(std::string_view(v).substr(0, eq));
    if (!name || one_of(*name, {"--file", "--in-place", "--follow-symlinks", "--binary", "--help", "--version"})) {
      return false;
    }
    if (*name == "--expression") {
      const bool attached = eq != npos;
      if (!attached) ++k;
      const std::string_view text = attached ? std::string_view(v).substr(eq + 1)
                                    : k < end ? std::string_view(w[k].value)
                                              : std::string_view();
      return script(k, text);
    }
    if (*name == "--line-length" && eq == npos) ++k;
    return true;
  }
  bool short_options(std::size_t& k) {
    const std::string& v = w[k].value;
    for (std::size_t c = 1; c < v.size(); ++c) {
      if (std::string_view("nErszu").find(v[c]) != npos) continue;
      if (v[c] != 'e' && v[c] != 'l') return false;  // -i, -f and anything not known
      if (c + 1 < v.size()) {
        if (v[c] == 'e' && !script(k, std::string_view(v).substr(c + 1))) return false;
      } else {
        if (v[c] == 'e' && !script(k + 1, k + 1 < end ? std::string_view(w[k + 1].value) : std::string_view())) {
          return false;
        }
        ++k;
      }
      return true;
    }
    return true;
  }
  bool read() {
    bool options_end = false;
    for (std::size_t k = 1; k < end; ++k) {
      const std::string& v = w[k].value;
      if (options_end || !w[k].literal || v.size() < 2 || v[0] != '-') {
        operands.push_back(k);
      } else if (v == "--") {
        options_end = true;
      } else if (!(v.starts_with("--") ? long_option(k) : short_options(k))) {
        return false;
      }
    }
    return true;
  }
};

// Whether an awk program may send output to a file or a command. Inside a print or printf
// statement, outside the parentheses and brackets it opened, `>`, `>>` and `|` redirect its
// output; elsewhere `>` compares (`NR>1`, `$1 > 5 { … }`, `if (a > b)`) and `||` is a logical or.
// Strings, regular expressions and comments are stepped over; any other `|` (`"cmd" | getline`)
// is a pipe, and text the reader cannot follow (an unterminated string or regular expression,
// an unbalanced parenthesis) counts as a redirection.
bool awk_redirects(std::string_view p) {
  const std::size_t n = p.size();
  int depth = 0;                     // open parentheses and brackets
  std::optional<int> print_at;       // the depth at which the current print statement started
  bool operand = false;              // the last token ends an operand: a `/` after it divides
  auto end_statement = [&] {
    if (print_at && depth <= *print_at) print_at.reset();
    operand = false;
  };
  for (std::size_t i = 0; i < n;) {
    const char c = p[i];
    if (c == '\\' && i + 1 < n && p[i + 1] == '\n') {
      i += 2;  // a line continued
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\n' || c == ';' || c == '}' || c == '{') {
      end_statement();
      ++i;
    } else if (c == '#') {
      while (i < n && p[i] != '\n') ++i;
    } else if (c == '"' || (c == '/' && !operand)) {
      // A string, or a regular expression (a `/` inside a bracket expression does not end it).
      bool bracket = false;
      for (++i;; ++i) {
        if (i >= n || p[i] == '\n') return true;
        if (p[i] == '\\') {
          ++i;
          continue;
        }
        if (c == '/' && p[i] == '[') bracket = true;
        if (c == '/' && p[i] == ']') bracket = false;
        if (p[i] == c && !bracket) break;
      }
      ++i;
      operand = true;
    } else if (is_name_start(c)) {
      const std::size_t from = i;
      while (i < n && is_name_char(p[i])) ++i;
      const std::string_view word = p.substr(from, i - from);
      if (word == "print" || word == "printf") print_at = depth;
      operand = !one_of(word, {"print", "printf", "return", "do", "else"});
    } else if (c >= '0' && c <= '9') {
      while (i < n && (is_name_char(p[i]) || p[i] == '.')) ++i;
      operand = true;
    } else if (c == '(' || c == '[') {
      ++depth;
      operand = false;
      ++i;
    } else if (c == ')' || c == ']') {
      if (--depth < 0) return true;
      operand = true;
      ++i;
    } else if (c == '|') {
      if (i + 1 >= n || p[i + 1] != '|') return true;
      operand = false;
      i += 2;
    } else if (c == '>') {
      if (print_at && depth <= *print_at) return true;
      operand = false;
      i += i + 1 < n && p[i + 1] == '=' ? 2 : 1;
    } else if ((c == '+' || c == '-') && i + 1 < n && p[i + 1] == c) {
      operand = true;  // x++ / 2 divides; a regular expression after ++ would be no program
      i += 2;
    } else {
      operand = false;
      ++i;
    }
  }
  return depth != 0;
}

}  // namespace

std::optional<std::vector<WordRole>> sed_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                    const CatalogEntry&) {
  // sed that only prints what it reads: the files it reads (options and scripts are no paths),
  // or nothing when it may write, run or read a file its script names.
  SedReading r{w, end, {}};
  if (!r.read()) return std::nullopt;
  std::vector<WordRole> roles(w.size(), WordRole::Skip);
  std::size_t files = 0;
  if (!r.scripts) {
    if (r.operands.empty() || !r.script(r.operands[0], w[r.operands[0]].value)) return std::nullopt;
    files = 1;
  }
  // The files it reads; while it writes those its script names, it could write them too.
  for (; files < r.operands.size(); ++files) roles[r.operands[files]] = r.writes ? WordRole::Walled : WordRole::Read;
  return roles;
}

std::optional<std::vector<WordRole>> awk_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                    const CatalogEntry&) {
  // awk whose program only reads the files it is given and prints: no output redirection or pipe, no
  // system(), getline, ENVIRON, ARGV/ARGC (which choose the files read), no `@` (include, load,
  // indirect calls), options -F and -v only.
  std::vector<WordRole> roles(w.size(), WordRole::Skip);
  std::size_t k = 1;
  for (; k < end; ++k) {
    const std::string& v = w[k].value;
    if (!w[k].literal) return std::nullopt;
    if (v == "--") {
      ++k;
      break;
    }
    if (v.size() < 2 || v[0] != '-') break;
    if (v == "-F" || v == "-v" || v == "--field-separator" || v == "--assign") {
      ++k;
    } else if (!(v.starts_with("-F") || v.starts_with("-v") || v.starts_with("--field-separator=") ||
                 v.starts_with("--assign="))) {
      return std::nullopt;
    }
  }
  if (k >= end || !w[k].literal) return std::nullopt;
  const std::string& program = w[k].value;
  if (program.find('@') != npos || awk_redirects(program)) return std::nullopt;
  for (std::string_view bad : {"system", "getline", "ENVIRON", "ARGV", "ARGC", "PROCINFO"}) {
    if (program.find(bad) != npos) return std::nullopt;
  }
  for (++k; k < end; ++k) {
    if (w[k].value.size() > 1 && w[k].value[0] == '-') return std::nullopt;
    roles[k] = WordRole::Read;
  }
  return roles;
}

void awk_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  // A program may write files, run commands or read files it chooses itself.
  if (!awk_word_roles(w, w.size(), self)) out.unknown = true;
}

void perl_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  // perl -i edits the files it is given in place, keeping a backup when -i has an extension.
  Collector c{w, out};
  bool in_place = false;
  bool script_given = false;
  std::vector<std::string> extensions;
  std::size_t k = 1;
  for (; k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (v == "--") {
      ++k;
      break;
    }
    if (v.size() < 2 || v[0] != '-' || !w[k].literal) break;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char o = v[i];
      if (o == 'e' || o == 'E') {
        script_given = true;
        if (i + 1 == v.size()) ++k;  // the code is the next word
        break;
      }
      if (o == 'i') {
        in_place = true;
        if (i + 1 < v.size()) extensions.push_back(v.substr(i + 1));
        break;
      }
      if (std::string_view("IMmxdDCFV").find(o) != npos) break;  // the rest is its value
      if (o == '0' || o == 'l') {
        while (i + 1 < v.size() && std::string_view("0123456789abcdefABCDEFx").find(v[i + 1]) != npos) ++i;
      }
    }
  }
  if (!in_place) return;
  for (std::size_t j = script_given ? k : k + 1; j < w.size(); ++j) {
    if (!c.known(j)) continue;
    const std::string& file = w[j].value;
    c.add(file);
    for (const auto& ext : extensions) c.add(backup_name(file, ext, file));
  }
}

void grep_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out) {
  // grep -r (rgrep always): the first operand is the pattern unless -e or -f gave one; no path
  // left: the directory.
  const std::vector<ArgWord> own(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end));
  const OptionsRead p = read_options(own, 1, self.options, Reading::Paths);
  if (p.unknown) out.unknown = true;
  bool recursive = command_name(w[0].value) == "rgrep" || any_given(p, {"r", "R", "recursive", "dereference-recursive"});
  for (const auto& v : values_of(p, {"d", "directories"})) {
    recursive = recursive || std::string_view("recurse").starts_with(v);
  }
  if (!recursive) return;
  const std::size_t first = any_given(p, {"e", "f", "regexp", "file"}) ? 0 : 1;
  if (p.operands.size() <= first) read_tree(out, ".");
  for (std::size_t i = first; i < p.operands.size(); ++i) read_tree_word(out, p.operands[i]);
}

void diff_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out) {
  // diff -r: the trees of its operands, and of a file it compares every operand with.
  const std::vector<ArgWord> own(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end));
  const OptionsRead p = read_options(own, 1, self.options, Reading::Paths);
  if (!any_given(p, {"recursive"})) return;
  for (std::size_t k : p.operands) read_tree_word(out, k);
  for (const auto& v : values_of(p, {"from-file", "to-file"})) read_tree(out, v);
}

}  // namespace kelo::shell
