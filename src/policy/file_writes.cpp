#include "policy/file_writes.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <fnmatch.h>

#include "platform/shell/catalog.hpp"

namespace kelo::policy {

namespace {

using shell::ArgWord;

// One element of a glob read for matching: a literal character, `?`, a bracket expression
// (its text, for fnmatch), or `*`.
struct GlobToken {
  enum class Kind : std::uint8_t { Char, One, Set, Star } kind;
  std::string text;
};

std::vector<GlobToken> glob_tokens(std::string_view g) {
  std::vector<GlobToken> out;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const char c = g[i];
    if (c == '\\' && i + 1 < g.size()) {
      out.push_back({GlobToken::Kind::Char, std::string(1, g[++i])});
    } else if (c == '*') {
      if (out.empty() || out.back().kind != GlobToken::Kind::Star) out.push_back({GlobToken::Kind::Star, {}});
    } else if (c == '?') {
      out.push_back({GlobToken::Kind::One, {}});
    } else if (c == '[') {
      // The bracket expression ends at the first `]` after its first character (`[]…]`, `[!]…]`).
      std::size_t j = i + 1;
      if (j < g.size() && (g[j] == '!' || g[j] == '^')) ++j;
      if (j < g.size() && g[j] == ']') ++j;
      while (j < g.size() && g[j] != ']') {
        if (g[j] == '[' && j + 1 < g.size() && (g[j + 1] == ':' || g[j + 1] == '=' || g[j + 1] == '.')) {
          const std::size_t close = g.find(std::string{g[j + 1], ']'}, j + 2);
          if (close == std::string_view::npos) break;
          j = close + 2;
          continue;
        }
        ++j;
      }
      if (j >= g.size()) {
        out.push_back({GlobToken::Kind::Char, "["});  // no closing bracket: a plain `[`
      } else {
        out.push_back({GlobToken::Kind::Set, std::string(g.substr(i, j - i + 1))});
        i = j;
      }
    } else {
      out.push_back({GlobToken::Kind::Char, std::string(1, c)});
    }
  }
  return out;
}

bool token_matches(const GlobToken& t, char c) {
  switch (t.kind) {
    case GlobToken::Kind::Char:
      return t.text[0] == c;
    case GlobToken::Kind::One:
    case GlobToken::Kind::Star:
      return true;
    case GlobToken::Kind::Set: {
      const char one[2] = {c, '\0'};
      return ::fnmatch(t.text.c_str(), one, 0) == 0;
    }
  }
  return true;
}

// Whether some text matches both globs (bash's `*`, `?`, `[…]`; `*` matching a leading dot
// too). An extglob or a glob longer than a file name may match anything.
bool globs_meet(std::string_view a, std::string_view b) {
  auto extended = [](std::string_view g) {
    for (std::size_t i = 0; i + 1 < g.size(); ++i) {
      if (g[i + 1] == '(' && std::string_view("?*+@!").find(g[i]) != std::string_view::npos) return true;
    }
    return false;
  };
  if (a.size() > 255 || b.size() > 255 || extended(a) || extended(b)) return true;
  const std::vector<GlobToken> x = glob_tokens(a);
  const std::vector<GlobToken> y = glob_tokens(b);
  // meet[i][j]: the rests x[i…] and y[j…] match a common text.
  std::vector<std::vector<char>> meet(x.size() + 1, std::vector<char>(y.size() + 1, 0));
  for (std::size_t i = x.size() + 1; i-- > 0;) {
    for (std::size_t j = y.size() + 1; j-- > 0;) {
      bool m = false;
      const bool xs = i < x.size() && x[i].kind == GlobToken::Kind::Star;
      const bool ys = j < y.size() && y[j].kind == GlobToken::Kind::Star;
      if (i == x.size() && j == y.size()) {
        m = true;
      } else if (xs || ys) {
        // A star matches nothing more, or takes one more character of the other side.
        if (xs) m = meet[i + 1][j] || (j < y.size() && meet[i][j + 1]);
        if (!m && ys) m = meet[i][j + 1] || (i < x.size() && meet[i + 1][j]);
      } else if (i < x.size() && j < y.size()) {
        bool one = true;
        if (x[i].kind == GlobToken::Kind::Char) {
          one = token_matches(y[j], x[i].text[0]);
        } else if (y[j].kind == GlobToken::Kind::Char) {
          one = token_matches(x[i], y[j].text[0]);
        } else if (x[i].kind == GlobToken::Kind::Set && y[j].kind == GlobToken::Kind::Set) {
          one = false;
          for (int c = 1; c < 256 && !one; ++c) one = token_matches(x[i], static_cast<char>(c)) && token_matches(y[j], static_cast<char>(c));
        }
        m = one && meet[i + 1][j + 1];
      }
      meet[i][j] = m;
    }
  }
  return meet[0][0];
}

// One component of a path read for matching: a glob, exactly one component of any name, or any
// number of components.
struct Component {
  enum class Kind : std::uint8_t { Glob, One, Any } kind;
  std::string glob;
};

// Whether some path matches both component patterns.
bool components_meet(const std::vector<Component>& x, const std::vector<Component>& y) {
  std::vector<std::vector<char>> meet(x.size() + 1, std::vector<char>(y.size() + 1, 0));
  for (std::size_t i = x.size() + 1; i-- > 0;) {
    for (std::size_t j = y.size() + 1; j-- > 0;) {
      const bool xa = i < x.size() && x[i].kind == Component::Kind::Any;
      const bool ya = j < y.size() && y[j].kind == Component::Kind::Any;
      bool m = false;
      if (i == x.size() && j == y.size()) {
        m = true;
      } else if (xa || ya) {
        if (xa) m = meet[i + 1][j] || (j < y.size() && meet[i][j + 1]);
        if (!m && ya) m = meet[i][j + 1] || (i < x.size() && meet[i + 1][j]);
      } else if (i < x.size() && j < y.size()) {
        const bool one = x[i].kind == Component::Kind::One || y[j].kind == Component::Kind::One ||
                         globs_meet(x[i].glob, y[j].glob);
        m = one && meet[i + 1][j + 1];
      }
      meet[i][j] = m;
    }
  }
  return meet[0][0];
}

FileWrite::Kind kind_of(shell::PathUse::Kind k) {
  switch (k) {
    case shell::PathUse::Kind::Write:
      return FileWrite::Kind::Write;
    case shell::PathUse::Kind::Name:
      return FileWrite::Kind::Name;
    case shell::PathUse::Kind::Read:
      break;
  }
  return FileWrite::Kind::Read;
}

// A read of what the pattern `word` matches, each word of its brace lists on its own (only those
// that may name a process's environment when `environment_only`).
void add_pattern_read(std::vector<FileWrite>& out, std::string_view word, bool tree, bool environment_only,
                      bool& unknown) {
  const auto words = expand_braces(word);
  if (!words) {
    unknown = true;  // more than the gate follows
    return;
  }
  for (const std::string& w : *words) {
    if (environment_only && !names_process_environment(w, tree)) continue;
    out.push_back({w, tree, FileWrite::Kind::Read});
    out.back().glob = has_glob_characters(w);
  }
}

// A word a program may read as a path: the word, the value of NAME=VALUE or --opt=VALUE, and the
// rest of a short option's word (-oFILE).
void names_of_word(const ArgWord& a, std::vector<FileWrite>& out, bool& unknown,
                   FileWrite::Kind kind = FileWrite::Kind::Name) {
  auto name = [&](std::string path, bool tree = false) {
    if (path.empty() || path == "-" || path == "--") return;
    out.push_back({std::move(path), tree, kind});
  };
  if (!a.literal) {
    // Known only at run time: it may name anything (a read of it asks for its expansion).
    if (kind != FileWrite::Kind::Read) unknown = true;
    return;
  }
  const std::string& v = a.value;
  if (a.pattern) {
    // A pattern names what it matches: anything below its fixed directory part.
    const std::size_t glob = v.find_first_of("*?[{");
    const std::size_t slash = v.rfind('/', glob == std::string::npos ? std::string::npos : glob);
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : v.substr(0, slash);
    // A read of it reads whatever it matches, the judge tells what (a process's environment is
    // told from the pattern alone, wherever it is judged).
    if (kind != FileWrite::Kind::Read) name(dir, true);
    add_pattern_read(out, v, false, kind != FileWrite::Kind::Read, unknown);
    return;
  }
  name(v);
  if (const std::size_t eq = v.find('='); eq != std::string::npos) name(v.substr(eq + 1));
  if (v.size() > 2 && v[0] == '-' && v[1] != '-') name(v.substr(2));
}

// Replaces `{}` (find -exec: every path found) by each starting point, as a whole tree.
// Those trees are find's, named from where find runs (an -execdir command runs elsewhere): they
// go to `at_starts`.
void below_starts(std::vector<FileWrite>& ws, const std::vector<std::string>& starts, std::vector<FileWrite>& at_starts) {
  std::vector<FileWrite> out;
  for (FileWrite& w : ws) {
    if (w.path.find("{}") == std::string::npos) {
      out.push_back(std::move(w));
      continue;
    }
    for (const std::string& s : starts) {
      FileWrite t = w;
      t.path = s;
      t.tree = true;
      at_starts.push_back(std::move(t));
    }
  }
  ws = std::move(out);
}

// Whether `path` equals `dir` or lies below it, component by component (both lexically normal).
bool same_or_below(std::string_view dir, std::string_view path) {
  const std::filesystem::path d(dir);
  const std::filesystem::path p(path);
  auto di = d.begin();
  auto pi = p.begin();
  for (; di != d.end(); ++di, ++pi) {
    if (di->empty()) continue;  // a trailing separator
    if (pi == p.end() || *di != *pi) return false;
  }
  return true;
}

// The whole trees a command reads (recursive searches, archives and copies of directories), as
// reads of `tree`s: the judge tells whether one holds secrets. `unknown` when what it reads is
// known only at run time (names fed on standard input or from a file).
void tree_reads(const std::vector<ArgWord>& w, std::size_t end, std::vector<FileWrite>& out, bool& unknown) {
  const shell::Paths paths = shell::program_tree_reads(w, end);
  if (paths.unknown) unknown = true;
  for (const shell::PathUse& u : paths.uses) {
    const std::size_t before = out.size();
    const std::size_t k = u.word;
    if (k == static_cast<std::size_t>(-1)) {
      out.push_back({u.path, u.tree, FileWrite::Kind::Read});
      out.back().project = u.project;
    } else if (k >= end || w[k].value.empty() || w[k].value == "-") {
      continue;
    } else if (!w[k].literal) {
      if (names_files_at_run_time(w[k])) out.push_back(project_read(w[k].value));
    } else if (w[k].pattern) {
      add_pattern_read(out, w[k].value, true, false, unknown);
    } else {
      out.push_back({w[k].value, true, FileWrite::Kind::Read});
    }
    for (std::size_t i = before; i < out.size(); ++i) {
      out[i].held = u.held;
      out[i].staged = u.staged;
    }
  }
}

// `.venv/bin/python …` and `.venv/bin/kelo …`: the project's own interpreter and program, which
// the gate lets run (installing into the venv, `-m pip`, is another matter).
bool runs_venv_program(const shell::CatalogEntry* p, std::string_view name, const std::vector<ArgWord>& w,
                       std::size_t end) {
  if (!p || !p->venv_program) return false;
  const std::string first = std::filesystem::path(w[0].value).lexically_normal().string();
  if (!(first == ".venv/bin/" + std::string(name) || first.ends_with("/.venv/bin/" + std::string(name)))) return false;
  return p->venv_program(w, end);
}

// The end of a wrapper's own words: where the command it runs begins.
std::size_t own_end(const shell::CommandUse& use, std::size_t i) {
  const shell::CommandUse::Run& r = use.runs[i];
  std::size_t end = r.words.size();
  if (i + 1 < use.runs.size() && r.first != shell::kSynthesized && use.runs[i + 1].first != shell::kSynthesized &&
      use.runs[i + 1].first > r.first) {
    end = std::min(end, use.runs[i + 1].first - r.first);
  }
  return end;
}

// The paths one run names and reads with its own words: its command word when it is a path, the
// trees it reads, and each word by the role the catalog gives it.
void named_and_read(const shell::CatalogEntry* p, std::string_view name, const std::vector<ArgWord>& w, std::size_t end,
                    std::vector<FileWrite>& ws, bool& unknown) {
  const std::vector<shell::WordRole> roles = shell::program_word_roles(w, end);
  if (w[0].value.find('/') != std::string::npos) {
    names_of_word(w[0], ws, unknown);
    if (!ws.empty() && runs_venv_program(p, name, w, end)) ws.back().program = true;
  }
  tree_reads(w, end, ws, unknown);
  for (std::size_t k = 1; k < end; ++k) {
    const shell::WordRole role = roles[k];
    if (role == shell::WordRole::Skip) continue;
    if (p && p->sources && k == 1 && w[k].literal && is_venv_activation(w[k].value)) {
      ws.push_back({w[k].value, false, FileWrite::Kind::Name});
      ws.back().sourced = true;
      continue;
    }
    const bool read = role == shell::WordRole::Read || role == shell::WordRole::Held;
    // A file it reads, known only when it runs: any of the project's.
    if (read && p && p->reads_contents && names_files_at_run_time(w[k])) ws.push_back(project_read(w[k].value));
    const std::size_t before = ws.size();
    names_of_word(w[k], ws, unknown, read ? FileWrite::Kind::Read : FileWrite::Kind::Name);
    for (std::size_t i = before; i < ws.size(); ++i) {
      ws[i].held = role == shell::WordRole::Held;
      ws[i].walled = role == shell::WordRole::Walled;
    }
  }
}

}  // namespace

std::vector<FileWrite> command_writes(const std::vector<ArgWord>& w, bool& unknown) {
  const shell::Paths paths = shell::program_writes(w);
  if (paths.unknown) unknown = true;
  std::vector<FileWrite> out;
  for (const shell::PathUse& u : paths.uses) {
    out.push_back({u.path, u.tree, kind_of(u.kind), u.link});
    out.back().held = u.held;
    out.back().staged = u.staged;
    out.back().project = u.project;
    out.back().walled = u.walled;
  }
  return out;
}

bool is_venv_activation(std::string_view path) { return shell::is_venv_activation(path); }

std::optional<std::vector<std::string>> expand_braces(std::string_view word, std::size_t limit) {
  // The first `{` whose list holds a `,` or `..` at its own depth.
  for (std::size_t open = word.find('{'); open != std::string_view::npos; open = word.find('{', open + 1)) {
    int depth = 0;
    std::vector<std::size_t> commas;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = open; i < word.size(); ++i) {
      if (word[i] == '\\') {
        ++i;
      } else if (word[i] == '{') {
        ++depth;
      } else if (word[i] == '}' && --depth == 0) {
        close = i;
        break;
      } else if (word[i] == ',' && depth == 1) {
        commas.push_back(i);
      }
    }
    if (close == std::string_view::npos) break;
    const std::string_view body = word.substr(open + 1, close - open - 1);
    std::vector<std::string> items;
    if (!commas.empty()) {
      std::size_t from = open + 1;
      for (std::size_t c : commas) {
        items.emplace_back(word.substr(from, c - from));
        from = c + 1;
      }
      items.emplace_back(word.substr(from, close - from));
    } else if (body.find("..") != std::string_view::npos && body.find_first_of("/{}") == std::string_view::npos) {
      items.emplace_back("*");
    } else {
      continue;
    }
    std::vector<std::string> out;
    const std::string head(word.substr(0, open));
    const std::string rest(word.substr(close + 1));
    for (const std::string& item : items) {
      auto more = expand_braces(head + item + rest, limit);
      if (!more) return std::nullopt;
      for (auto& m : *more) {
        if (out.size() >= limit) return std::nullopt;
        out.push_back(std::move(m));
      }
    }
    return out;
  }
  return std::vector<std::string>{std::string(word)};
}

bool has_glob_characters(std::string_view text) { return text.find_first_of("*?[(") != std::string_view::npos; }

bool glob_matches_dotfiles(std::string_view component, bool dotglob) {
  if (dotglob || component.starts_with('.') || component.starts_with("\\.")) return true;
  for (std::size_t i = 0; i + 1 < component.size(); ++i) {
    if (component[i + 1] == '(' && std::string_view("?*+@!").find(component[i]) != std::string_view::npos) return true;
  }
  return false;
}

bool may_match_secret_name(std::string_view component, bool dotglob) {
  return glob_matches_dotfiles(component, dotglob) && globs_meet(component, ".env*");
}

bool may_match_environment_name(std::string_view component) { return globs_meet(component, "environ"); }

std::string run_time_glob(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c != '$' && c != '`') {
      out += c;
      continue;
    }
    // To the end of the substitution or parameter: its closing bracket, quote or name.
    if (c == '`') {
      const std::size_t close = word.find('`', i + 1);
      i = close == std::string_view::npos ? word.size() : close;
    } else if (i + 1 < word.size() && (word[i + 1] == '(' || word[i + 1] == '{' || word[i + 1] == '[')) {
      const char open = word[i + 1];
      const char closing = open == '(' ? ')' : open == '{' ? '}' : ']';
      int depth = 0;
      std::size_t j = i + 1;
      for (; j < word.size(); ++j) {
        if (word[j] == open) ++depth;
        if (word[j] == closing && --depth == 0) break;
      }
      i = j;
    } else {
      std::size_t j = i + 1;
      if (j < word.size() && std::string_view("$?#!-@*0123456789").find(word[j]) != std::string_view::npos) {
        ++j;
      } else {
        while (j < word.size() && (std::isalnum(static_cast<unsigned char>(word[j])) || word[j] == '_')) ++j;
      }
      i = j - 1;
    }
    if (out.empty() || out.back() != '*') out += '*';
  }
  return out;
}

bool names_process_environment(std::string_view path, bool tree) {
  if (!path.starts_with('/')) return false;
  std::vector<std::string> parts;
  for (const auto& c : std::filesystem::path(path).lexically_normal()) {
    const std::string part = c.string();
    if (part != "/" && !part.empty()) parts.push_back(part);
  }
  if (parts.size() > 256) return true;  // more than the gate reads: taken to name one
  // `**` stands for any number of components (globstar).
  std::vector<Component> pattern;
  for (const auto& p : parts) {
    pattern.push_back(p == "**" ? Component{Component::Kind::Any, {}} : Component{Component::Kind::Glob, p});
  }
  // /proc/PID/environ, /proc/PID/task/TID/environ and any path below a process's links (root,
  // cwd) that ends in environ: "proc", one or more components, "environ".
  using K = Component::Kind;
  if (components_meet(pattern, {{K::Glob, "proc"}, {K::One, {}}, {K::Any, {}}, {K::Glob, "environ"}})) return true;
  // The tree below a path that begins one of those holds them (`/`, `/proc`, `/proc/self`, …).
  if (tree) {
    pattern.push_back({K::Any, {}});
    if (components_meet(pattern, {{K::Glob, "proc"}, {K::One, {}}, {K::Any, {}}, {K::Glob, "environ"}})) return true;
  }
  return false;
}

bool names_other_descriptors(std::string_view path, bool tree) {
  if (!path.starts_with('/')) return false;
  using K = Component::Kind;
  // Lexically normal, and as written with each `..` standing anywhere (after a link it climbs
  // from where the link leads: /proc/self/cwd/../../proc/1/fd).
  std::vector<std::vector<Component>> forms(2);
  for (const auto& c : std::filesystem::path(path).lexically_normal()) {
    const std::string part = c.string();
    if (part == "/" || part.empty()) continue;
    forms[0].push_back(part == "**" ? Component{K::Any, {}} : Component{K::Glob, part});
  }
  for (const auto& c : std::filesystem::path(path)) {
    const std::string part = c.string();
    if (part == "/" || part.empty() || part == ".") continue;
    forms[1].push_back(part == "**" || part == ".." ? Component{K::Any, {}} : Component{K::Glob, part});
  }
  if (forms[1].size() > 256) return true;  // more than the gate reads: taken to name one
  const Component pid{K::Glob, "[0-9]*"};  // a process other than self and thread-self
  const Component any{K::Any, {}};
  const Component one{K::One, {}};
  const Component fd{K::Glob, "fd"};
  const Component proc{K::Glob, "proc"};
  const std::vector<std::vector<Component>> reaches = {
      {proc, pid, fd, any},
      {proc, pid, {K::Glob, "task"}, one, fd, any},
      // Through a link that leads anywhere: a process's root or cwd, a descriptor of a directory.
      {proc, one, {K::Glob, "root"}, any, fd, any},
      {proc, one, {K::Glob, "cwd"}, any, fd, any},
      {proc, one, fd, one, any, fd, any},
      {proc, one, {K::Glob, "task"}, one, fd, one, any, fd, any},
      {{K::Glob, "dev"}, fd, one, any, fd, any},
  };
  for (auto& pattern : forms) {
    if (tree) pattern.push_back(any);
    if (std::any_of(reaches.begin(), reaches.end(), [&](const auto& r) { return components_meet(pattern, r); })) {
      return true;
    }
  }
  return false;
}

bool names_files_at_run_time(const shell::ArgWord& a) {
  const std::string& v = a.value;
  if (a.literal || v.starts_with("<(") || v.starts_with(">(")) return false;
  return !(v.starts_with('~') && v.find_first_of("$`") == std::string::npos);
}

FileWrite project_read(std::string shown) {
  FileWrite w{std::move(shown), true, FileWrite::Kind::Read};
  w.project = true;
  return w;
}

FileWrite placed(FileWrite write, const shell::Place& place) {
  if (write.path.starts_with('/') ? place.root_unknown : place.directory_unknown) {
    write.unfollowed = true;
  } else {
    write.path = shell::place_path(place, write.path);
  }
  return write;
}

std::vector<FileWrite> command_use_writes(const shell::CommandUse& use, bool& unknown) {
  std::vector<FileWrite> out;
  std::optional<std::vector<std::string>> starts;  // of the command whose `{}` the commands that follow name
  shell::Place starts_place;                        // where that command runs
  for (std::size_t i = 0; i < use.runs.size(); ++i) {
    const shell::CommandUse::Run& r = use.runs[i];
    if (r.words.empty()) continue;
    const std::string name(shell::command_name(r.words[0].value));
    const shell::CatalogEntry* p = shell::find_program(name);
    std::vector<FileWrite> ws = command_writes(r.words, unknown);
    const bool finds = p && p->starts;
    if (finds) {
      bool ignored = false;
      starts = p->starts(r.words, ignored);
    } else {
      named_and_read(p, name, r.words, own_end(use, i), ws, unknown);
    }
    if (starts && !finds) {
      std::vector<FileWrite> at_starts;
      below_starts(ws, *starts, at_starts);
      for (auto& w : at_starts) out.push_back(placed(std::move(w), starts_place));
    }
    if (finds) starts_place = r.place;
    for (auto& w : ws) out.push_back(placed(std::move(w), r.place));
  }
  return out;
}

std::string FileWriteJudge::place(std::string_view path) const {
  return std::filesystem::path(path).lexically_normal().string();
}

ScriptFile FileWriteJudge::script(std::string_view, std::size_t) const { return {}; }

bool WriteSet::may_write(const FileWriteJudge& judge, std::string_view path) const {
  const std::string at = judge.place(path);
  return std::any_of(writes_.begin(), writes_.end(), [&](const FileWrite& w) {
    if (w.kind != FileWrite::Kind::Write) return false;
    if (w.unfollowed) return true;
    const std::string there = judge.place(w.path);
    return there == at || ((w.tree || w.link) && same_or_below(there, at));
  });
}

void WriteSet::add(FileWrite write) {
  if (write.kind == FileWrite::Kind::Write && is_stream_device(write.path)) return;
  const auto have = std::find(writes_.begin(), writes_.end(), write);
  if (have == writes_.end()) {
    writes_.push_back(std::move(write));
    commands_.push_back({command_});
    return;
  }
  auto& commands = commands_[static_cast<std::size_t>(have - writes_.begin())];
  if (std::find(commands.begin(), commands.end(), command_) == commands.end()) commands.push_back(command_);
}

FileWriteVerdict WriteSet::judge(const FileWriteJudge& judge, bool changes_directory, bool& unknown) const {
  using Kind = FileWriteVerdict::Kind;
  std::vector<std::string> places;
  if (std::any_of(writes_.begin(), writes_.end(), [](const FileWrite& w) { return w.link; })) {
    places.reserve(writes_.size());
    for (const auto& w : writes_) places.push_back(judge.place(w.path));
  }
  FileWriteVerdict verdict{Kind::Allowed, {}};
  auto ask = [&](std::string reason) {
    if (verdict.kind == Kind::Allowed) verdict = {Kind::RequiresApproval, std::move(reason)};
  };
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    FileWrite w = writes_[i];
    if (w.glob) w.dotglob = dotglob_;
    if (w.walled && judge.walled()) w.kind = FileWrite::Kind::Read;
    const bool relative = !w.path.starts_with("/");
    if (unknown_directory_from_ && relative && w.kind != FileWrite::Kind::Read &&
        std::any_of(commands_[i].begin(), commands_[i].end(), [&](unsigned c) { return c > *unknown_directory_from_; })) {
      ask("Path after a directory change the gate cannot follow: " + w.path);
    }
    if (w.unfollowed) {
      // Run by a wrapper somewhere the gate cannot tell: a write or a name there asks, a read
      // is judged from any directory.
      if (w.kind != FileWrite::Kind::Read) ask("Path after a directory change the gate cannot follow: " + w.path);
      if (w.kind == FileWrite::Kind::Write) continue;
      w.unanchored = true;
    }
    if (changes_directory && relative) {
      if (w.kind == FileWrite::Kind::Write) {
        unknown = true;
        continue;
      }
      w.unanchored = true;
    }
    const FileWriteVerdict v = judge.judge(w);
    if (v.kind == Kind::Denied) return v;
    if (v.kind == Kind::RequiresApproval) ask(v.reason);
    for (std::size_t j = 0; j < writes_.size(); ++j) {
      if (!writes_[j].link) continue;
      // Made by another command than one that uses it (a text read twice gives each command two
      // numbers).
      bool other = false;
      for (unsigned c : commands_[i]) {
        other = other || std::find(commands_[j].begin(), commands_[j].end(), c) == commands_[j].end();
      }
      if (other && same_or_below(places[j], places[i])) ask("Path reached through a link the command makes: " + w.path);
    }
  }
  return verdict;
}

}  // namespace kelo::policy
