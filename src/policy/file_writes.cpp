#include "policy/file_writes.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>

#include <fnmatch.h>

namespace kelo::policy {

namespace {

using shell::ArgWord;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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

bool one_of_text(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto l : list) {
    if (s == l) return true;
  }
  return false;
}

// Options read as GNU getopt_long reads them (options may follow operands; `--` ends them; long
// options may be abbreviated to a unique prefix).
struct OptionSpec {
  std::string_view short_value;     // letters whose value is the rest of the word or the next word
  std::string_view short_optional;  // letters whose optional value is the rest of the word only
  std::initializer_list<std::string_view> long_value;     // value after `=` or as the next word
  std::initializer_list<std::string_view> long_optional;  // value after `=` only
  std::initializer_list<std::string_view> long_flags;     // known long options without a value
};

struct Parsed {
  std::vector<std::pair<std::string, std::optional<std::string>>> options;  // "-x" or "--name"
  std::vector<std::size_t> operands;

  bool has(std::string_view name) const {
    for (const auto& [n, v] : options) {
      if (n == name) return true;
    }
    return false;
  }
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : options) {
      if (n == name && v) out.push_back(*v);
    }
    return out;
  }
};

std::string resolve_long(std::string_view given, const OptionSpec& spec, bool& takes_value, bool& optional) {
  std::string match;
  int found = 0;
  auto consider = [&](std::initializer_list<std::string_view> list, bool value, bool opt) {
    for (auto name : list) {
      if (name == given) {
        match = std::string(name);
        takes_value = value;
        optional = opt;
        found = 100;
        return;
      }
      if (found < 100 && starts_with(name, given)) {
        match = std::string(name);
        takes_value = value;
        optional = opt;
        ++found;
      }
    }
  };
  consider(spec.long_value, true, false);
  consider(spec.long_optional, true, true);
  consider(spec.long_flags, false, false);
  if (found == 1 || found >= 100) return match;
  takes_value = false;
  optional = false;
  return std::string(given);
}

Parsed parse_options(const std::vector<ArgWord>& w, const OptionSpec& spec) {
  Parsed p;
  bool options_end = false;
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (options_end || v.size() < 2 || v[0] != '-' || !w[k].literal) {
      p.operands.push_back(k);
      continue;
    }
    if (v == "--") {
      options_end = true;
      continue;
    }
    if (starts_with(v, "--")) {
      const std::size_t eq = v.find('=');
      const std::string_view given = std::string_view(v).substr(0, eq);
      bool takes_value = false;
      bool optional = false;
      const std::string name = resolve_long(given, spec, takes_value, optional);
      if (eq != std::string::npos) {
        p.options.emplace_back(name, v.substr(eq + 1));
      } else if (takes_value && !optional && k + 1 < w.size()) {
        p.options.emplace_back(name, w[++k].value);
      } else {
        p.options.emplace_back(name, std::nullopt);
      }
      continue;
    }
    for (std::size_t c = 1; c < v.size(); ++c) {
      const std::string name = std::string("-") + v[c];
      if (spec.short_value.find(v[c]) != std::string_view::npos) {
        if (c + 1 < v.size()) {
          p.options.emplace_back(name, v.substr(c + 1));
        } else if (k + 1 < w.size()) {
          p.options.emplace_back(name, w[++k].value);
        } else {
          p.options.emplace_back(name, std::nullopt);
        }
        break;
      }
      if (spec.short_optional.find(v[c]) != std::string_view::npos) {
        p.options.emplace_back(name, c + 1 < v.size() ? std::optional<std::string>(v.substr(c + 1)) : std::nullopt);
        break;
      }
      p.options.emplace_back(name, std::nullopt);
    }
  }
  return p;
}

// The last component a copy into a directory takes its name from; empty for "." and "..",
// which put the source's content into the directory itself.
std::string copy_name(std::string_view source) {
  while (source.size() > 1 && source.back() == '/') source.remove_suffix(1);
  const std::size_t slash = source.rfind('/');
  std::string_view last = slash == std::string_view::npos ? source : source.substr(slash + 1);
  if (last == "." || last == ".." || last == "/") return {};
  return std::string(last);
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (name.empty()) return std::string(dir);
  if (!dir.empty() && dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// The directory part of a path ("." when it has none).
std::string dir_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string base_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The backup an in-place editor keeps with suffix `suffix`: the file's name with the suffix
// appended, or, when the suffix holds `*`, the suffix with each `*` replaced by `name`.
std::string backup_name(std::string_view file, std::string_view suffix, std::string_view name) {
  if (suffix.find('*') == std::string_view::npos) return std::string(file) + std::string(suffix);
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

// The name a download takes from its URL: the last path component, without query or fragment.
std::string url_name(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const std::size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "index.html";
  rest = rest.substr(slash);
  const std::size_t last = rest.rfind('/');
  std::string_view name = rest.substr(last + 1);
  return name.empty() ? "index.html" : std::string(name);
}

enum class WordUse : std::uint8_t { Name, Read, Skip };
bool sed_script_prints_only(std::string_view s);
std::optional<std::vector<WordUse>> awk_reading(const std::vector<ArgWord>& w, std::size_t end);

struct Collector {
  const std::vector<ArgWord>& w;
  bool& unknown;
  std::vector<FileWrite> out;
  bool link = false;  // the writes made now may be links

  bool known(std::size_t k) {
    const ArgWord& a = w[k];
    if (!a.literal || a.pattern || starts_with(a.value, "~")) {
      unknown = true;
      return false;
    }
    return true;
  }
  void add(std::string path, bool tree = false) {
    if (starts_with(path, "~")) {
      unknown = true;
      return;
    }
    if (is_stream_device(path)) return;
    out.push_back({std::move(path), tree, FileWrite::Kind::Write, link});
  }
  // A path the command reaches without writing it (the source of a link).
  void add_name(std::string path) {
    if (path.empty() || starts_with(path, "~")) return;
    out.push_back({std::move(path), false, FileWrite::Kind::Name});
  }
  void add_word(std::size_t k, bool tree = false) {
    if (known(k)) add(w[k].value, tree);
  }
  void add_operands(const Parsed& p, bool tree = false) {
    for (std::size_t k : p.operands) add_word(k, tree);
  }
  void add_value(const std::string& v, bool tree = false) {
    if (v.empty()) return;
    add(v, tree);
  }
};

// find's starting points: the words before the first expression word, after -H, -L, -P, -D and
// -O. `unknown` when one is known only at run time. None: find starts at ".".
std::vector<std::string> find_starts(const std::vector<ArgWord>& w, bool& unknown) {
  std::vector<std::string> starts;
  std::size_t j = 1;
  while (j < w.size()) {
    const std::string& v = w[j].value;
    if (v == "-H" || v == "-L" || v == "-P") {
      ++j;
    } else if (v == "-D" || v == "-O" || (v.size() > 2 && v.starts_with("-O"))) {
      j += v.size() == 2 ? 2 : 1;
    } else {
      break;
    }
  }
  for (; j < w.size(); ++j) {
    const std::string& v = w[j].value;
    if (v.empty() || v[0] == '-' || v == "(" || v == "!" || v == ",") break;
    if (!w[j].literal || w[j].pattern) {
      unknown = true;
      continue;
    }
    starts.push_back(v);
  }
  if (starts.empty()) starts.emplace_back(".");
  return starts;
}

// find's actions that write: -delete removes what it finds below each starting point;
// -fprint, -fprint0, -fls and -fprintf write the file they name.
void find_writes(Collector& c) {
  const auto& w = c.w;
  bool unknown_start = false;
  const std::vector<std::string> starts = find_starts(w, unknown_start);
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (!w[k].literal) continue;
    if (v == "-delete") {
      if (unknown_start) c.unknown = true;
      for (const auto& s : starts) c.add(s, true);
    } else if ((v == "-fprint" || v == "-fprint0" || v == "-fls" || v == "-fprintf") && k + 1 < w.size()) {
      c.add_word(++k);
    }
  }
}

// gzip, bzip2, xz and lzma replace each file by its compressed form (or the other way round):
// the file is removed, the other one written.
void compressor_writes(Collector& c, std::string_view name) {
  Parsed p = parse_options(c.w, {"STFCM", "",
                                 {"--suffix", "--threads", "--format", "--check", "--memlimit", "--memory",
                                  "--block-size", "--block-list", "--memlimit-compress", "--memlimit-decompress"},
                                 {"--files", "--files0"},
                                 {"--stdout", "--to-stdout", "--decompress", "--uncompress", "--keep", "--force",
                                  "--test", "--list", "--recursive", "--name", "--no-name", "--compress", "--quiet",
                                  "--verbose", "--fast", "--best", "--rsyncable", "--synchronous"}});
  const bool decompress = name.starts_with("gun") || name.starts_with("bun") || name.starts_with("un") ||
                          p.has("-d") || p.has("--decompress") || p.has("--uncompress");
  if (p.has("-c") || p.has("--stdout") || p.has("--to-stdout") || p.has("-t") || p.has("--test") || p.has("-l") ||
      p.has("--list")) {
    return;
  }
  if (p.has("--files") || p.has("--files0")) c.unknown = true;  // the names are read from a file
  // gzip -N restores the name kept in the compressed file.
  if (decompress && name.find("gz") != std::string_view::npos && (p.has("-N") || p.has("--name"))) c.unknown = true;
  const bool recursive = p.has("-r") || p.has("--recursive");
  const bool keep = p.has("-k") || p.has("--keep");
  std::string suffix = name.find("gz") != std::string_view::npos    ? ".gz"
                       : name.find("bz") != std::string_view::npos  ? ".bz2"
                       : name.find("lzma") != std::string_view::npos ? ".lzma"
                                                                      : ".xz";
  for (const char* o : {"-S", "--suffix"}) {
    for (const auto& v : p.values(o)) suffix = v;
  }
  for (std::size_t k : p.operands) {
    if (!c.known(k)) continue;
    const std::string& file = c.w[k].value;
    if (file == "-") continue;
    if (recursive) {
      c.add(file, true);
      continue;
    }
    if (!keep) c.add(file);
    if (!decompress) {
      c.add(file + suffix);
      continue;
    }
    const std::string base = base_of(file);
    if (file.ends_with(suffix) && file.size() > suffix.size()) {
      c.add(file.substr(0, file.size() - suffix.size()));
    } else if (const std::size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) {
      const std::string stem = file.substr(0, file.size() - (base.size() - dot));
      c.add(stem);
      c.add(stem + ".tar");  // .tgz, .tbz2, .txz
    }
  }
}

// perl -i edits the files it is given in place, keeping a backup when -i has an extension.
void perl_writes(Collector& c) {
  const auto& w = c.w;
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
      if (std::string_view("IMmxdDCFV").find(o) != std::string_view::npos) break;  // the rest is its value
      if (o == '0' || o == 'l') {
        while (i + 1 < v.size() && std::string_view("0123456789abcdefABCDEFx").find(v[i + 1]) != std::string_view::npos) {
          ++i;
        }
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

// sqlite3 [OPTIONS] FILE [SQL…] writes FILE (unless it is opened read-only or in memory).
void sqlite_writes(Collector& c) {
  const auto& w = c.w;
  bool read_only = false;
  for (std::size_t k = 1; k < w.size(); ++k) {
    std::string_view v = w[k].value;
    if (!w[k].literal) {
      c.unknown = true;
      return;
    }
    if (v.size() > 1 && v[0] == '-') {
      v.remove_prefix(v.starts_with("--") ? 2 : 1);
      if (v == "readonly") read_only = true;
      if (v.starts_with("A")) {
        c.unknown = true;  // archive mode: its own options name the file
        return;
      }
      for (std::string_view one : {"cmd", "init", "separator", "newline", "nullvalue", "mmap", "vfs", "maxsize",
                                   "escape", "pcachetrace"}) {
        if (v == one) ++k;
      }
      for (std::string_view two : {"lookaside", "pagecache", "heap"}) {
        if (v == two) k += 2;
      }
      continue;
    }
    std::string file(v);
    if (file.starts_with("file:")) {
      file = file.substr(5);
      if (const std::size_t q = file.find('?'); q != std::string::npos) {
        if (file.find("mode=ro", q) != std::string::npos) read_only = true;
        file.resize(q);
      }
      if (file.starts_with("//")) {
        const std::size_t slash = file.find('/', 2);
        file = slash == std::string::npos ? std::string() : file.substr(slash);
      }
    }
    if (read_only || file.empty() || file == ":memory:") return;
    c.add(file);
    return;
  }
}

// tar: extraction writes the archive's members below each -C directory (or here), under the
// names the archive gives; the other modes that write write the archive.
void tar_writes(Collector& c) {
  const auto& w = c.w;
  bool extract = false;
  bool writes_archive = false;
  std::vector<std::string> dirs;
  std::vector<std::string> archives;
  bool absolute = false;  // -P: members keep their absolute names and `..`
  bool remove_files = false;
  auto mode_letters = [&](std::string_view letters) {
    extract = extract || letters.find('x') != std::string_view::npos;
    absolute = absolute || letters.find('P') != std::string_view::npos;
    writes_archive = writes_archive || letters.find_first_of("cruA") != std::string_view::npos;
  };
  std::size_t values_from = 1;  // old style (`tar xf A`): the values follow the first word in order
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (v == "--") break;
    if (k == 1 && !v.empty() && v[0] != '-') {
      mode_letters(v);
      values_from = 2;
      for (char o : v) {
        if ((o == 'f' || o == 'C') && values_from < w.size()) {
          (o == 'f' ? archives : dirs).push_back(w[values_from].value);
          if (!w[values_from].literal) c.unknown = true;
          ++values_from;
        }
      }
      k = values_from - 1;
      continue;
    }
    if (v.starts_with("--")) {
      const std::size_t eq = v.find('=');
      const std::string opt = v.substr(0, eq);
      auto value = [&]() -> std::optional<std::string> {
        if (eq != std::string::npos) return v.substr(eq + 1);
        if (k + 1 < w.size()) return w[++k].value;
        return std::nullopt;
      };
      // tar takes a unique prefix of a long option: any prefix counts here.
      auto is = [&](std::string_view full) { return opt.size() > 2 && full.starts_with(opt); };
      if (is("--extract") || is("--get")) extract = true;
      if (is("--remove-files")) remove_files = true;
      if (is("--absolute-names")) absolute = true;
      if (is("--create") || is("--append") || is("--update") || is("--catenate") || is("--delete")) {
        writes_archive = true;
      }
      if (is("--directory")) {
        if (auto d = value()) dirs.push_back(*d);
      } else if (is("--file")) {
        if (auto f = value()) archives.push_back(*f);
      }
      continue;
    }
    if (v.size() < 2 || v[0] != '-') continue;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char o = v[i];
      mode_letters(std::string_view(&v[i], 1));
      if (o == 'f' || o == 'C') {
        std::string value;
        if (i + 1 < v.size()) {
          value = v.substr(i + 1);
        } else if (k + 1 < w.size()) {
          value = w[++k].value;
        }
        (o == 'f' ? archives : dirs).push_back(value);
        break;
      }
      if (std::string_view("bgHIKLNTVX").find(o) != std::string_view::npos) {
        if (i + 1 == v.size()) ++k;  // its value is the next word
        break;
      }
    }
  }
  if (remove_files && !extract) {
    // The files it takes in are removed afterwards (relative to the -C directories).
    if (!dirs.empty()) c.unknown = true;
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (w[k].value.empty() || w[k].value[0] == '-' || k < values_from) continue;
      if (std::find(archives.begin(), archives.end(), w[k].value) != archives.end()) continue;
      c.add_word(k, true);
    }
  }
  if (extract) {
    if (absolute) c.unknown = true;
    if (dirs.empty()) dirs.emplace_back(".");
    for (const auto& d : dirs) c.add_value(d, true);
  }
  if (writes_archive) {
    for (const auto& a : archives) {
      if (a != "-") c.add_value(a);
    }
  }
}

}  // namespace

bool is_stream_device(std::string_view path) {
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  return normal == "/dev/null" || normal == "/dev/stdout" || normal == "/dev/stderr";
}

bool changes_directory(std::string_view name) { return name == "cd" || name == "pushd" || name == "popd"; }

std::vector<FileWrite> command_writes(const std::vector<ArgWord>& w, bool& unknown) {
  Collector c{w, unknown, {}};
  if (w.empty()) return {};
  const std::string name(shell::command_name(w[0].value));

  if (name == "strace" || name == "ltrace" || name == "perf") {
    // The trace or the profile goes to -o FILE (strace and ltrace: unless it is `|CMD`); perf
    // record writes perf.data here without one, renaming an old one to perf.data.old.
    std::size_t k = 1;
    std::string_view values = name == "perf" ? "eoptCGIrxDMcFmujkTN" : "abeEIoOpPsSuUXAFlLnwx";
    bool records = false;
    if (name == "perf") {
      while (k < w.size() && (w[k].value == "--no-pager" || w[k].value == "-P")) ++k;
      if (k >= w.size() || !one_of_text(w[k].value, {"record", "stat", "trace"})) return {};
      records = w[k].value == "record";
      ++k;
    }
    bool output = false;
    auto add_output = [&](std::size_t word, std::string value) {
      output = true;
      if (value.starts_with("|") || value.starts_with("!")) return;
      if (!c.known(word)) return;
      c.add_value(value);
    };
    for (; k < w.size(); ++k) {
      const std::string& v = w[k].value;
      if (v == "--" || v.size() < 2 || v[0] != '-') break;
      if (v.starts_with("--output=")) {
        add_output(k, v.substr(9));
      } else if (v == "--output") {
        if (k + 1 < w.size()) add_output(k + 1, w[k + 1].value);
        ++k;
      } else if (v[1] != '-') {
        for (std::size_t i = 1; i < v.size(); ++i) {
          if (values.find(v[i]) == std::string_view::npos) continue;
          std::size_t word = k;
          std::string value = v.substr(i + 1);
          if (value.empty() && k + 1 < w.size()) value = w[word = ++k].value;
          if (v[i] == 'o') add_output(word, value);
          break;
        }
      }
    }
    if (records && !output) {
      c.add("perf.data");
      c.add("perf.data.old");
    }
  } else if (name == "valgrind") {
    // The log and the tools' profiles (callgrind.out.<pid> and the like, here by default).
    std::string tool = "memcheck";
    std::vector<std::string> outputs;
    for (std::size_t k = 1; k < w.size() && w[k].value.starts_with("-"); ++k) {
      const std::string& v = w[k].value;
      if (v.starts_with("--tool=")) tool = v.substr(7);
      const std::size_t eq = v.find('=');
      if (eq == std::string::npos) continue;
      const std::string opt = v.substr(0, eq);
      if (opt == "--log-file" || opt == "--xml-file" || opt.ends_with("-out-file")) {
        if (!c.known(k)) continue;
        const std::string value = v.substr(eq + 1);
        if (value.find("%q") != std::string::npos) c.unknown = true;  // an environment variable's value
        outputs.push_back(opt);
        c.add_value(value);
      }
    }
    if (one_of_text(tool, {"callgrind", "cachegrind", "massif", "dhat"}) &&
        std::none_of(outputs.begin(), outputs.end(), [](const std::string& o) { return o.ends_with("-out-file"); })) {
      c.add(tool + ".out.%p");
    }
  } else if (name == "zip") {
    // zip ARCHIVE FILES…: the archive (".zip" appended when it has no suffix) is written; -m
    // removes the files it takes in.
    std::optional<std::size_t> archive;
    bool moves = false;
    for (std::size_t k = 1; k < w.size(); ++k) {
      const std::string& v = w[k].value;
      if (v.size() > 1 && v[0] == '-') {
        if (v == "--move" || (v[1] != '-' && v.find('m') != std::string::npos)) moves = true;
        if (v == "-b" || v == "-n" || v == "-t" || v == "-tt" || v == "-O" || v == "-P" || v == "-Z" || v == "-s" ||
            v == "--temp-path" || v == "--output-file") {
          if (k + 1 < w.size() && (v == "-b" || v == "-O" || v == "--temp-path" || v == "--output-file")) {
            c.add_word(k + 1, v == "-b" || v == "--temp-path");
          }
          ++k;
        }
        if (v == "-x" || v == "-i" || v == "--exclude" || v == "--include") break;  // patterns follow
        continue;
      }
      if (!archive) {
        archive = k;
        if (c.known(k)) {
          c.add(v);
          if (base_of(v).find('.') == std::string::npos) c.add(v + ".zip");
        }
      } else if (moves) {
        c.add_word(k, true);
      }
    }
  } else if (name == "file") {
    // file -C compiles the magic file into NAME.mgc here.
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (w[k].value == "-C" || w[k].value == "--compile") c.add(".", false);
    }
  } else if (name == "git") {
    // diff, log and show write their output to --output=FILE.
    for (std::size_t k = 1; k < w.size(); ++k) {
      const std::string& v = w[k].value;
      if (v == "--") break;
      if (v.starts_with("--output=")) {
        if (c.known(k)) c.add_value(v.substr(9));
      } else if (v == "--output" && k + 1 < w.size()) {
        c.add_word(++k);
      }
    }
  } else if (name == "tee") {
    Parsed p = parse_options(w, {"", "", {}, {"--output-error"}, {"--append", "--ignore-interrupts"}});
    c.add_operands(p);
  } else if (name == "cp" || name == "mv" || name == "ln" || name == "install") {
    const bool is_install = name == "install";
    const OptionSpec copy_spec{is_install ? "gmoSt" : "St",
                               "",
                               {"--target-directory", "--suffix", "--mode", "--owner", "--group", "--strip-program",
                                "--no-preserve", "--sparse"},
                               {"--backup", "--reflink", "--preserve", "--context"},
                               {"--recursive", "--archive", "--no-target-directory", "--directory", "--force",
                                "--verbose", "--interactive", "--no-clobber", "--update", "--parents", "--link",
                                "--symbolic-link", "--no-dereference", "--dereference", "--strip",
                                "--one-file-system", "--attributes-only", "--remove-destination"}};
    const OptionSpec ln_spec{"St",
                             "",
                             {"--target-directory", "--suffix"},
                             {"--backup"},
                             {"--force", "--symbolic", "--verbose", "--interactive", "--no-target-directory",
                              "--no-dereference", "--logical", "--physical", "--relative", "--directory"}};
    Parsed p = parse_options(w, name == "ln" ? ln_spec : copy_spec);
    // What a copy may leave as links: cp -s/-l, and cp -r/-a/-d/-P, which copy links as links.
    bool copies_links = false;
    for (const char* o : {"-s", "-l", "-r", "-R", "-a", "-d", "-P", "--symbolic", "--symbolic-link", "--link",
                          "--recursive", "--archive", "--no-dereference"}) {
      copies_links = copies_links || p.has(o);
    }
    for (const auto& v : p.values("--preserve")) {
      copies_links = copies_links || v.find("links") != std::string::npos || v.find("all") != std::string::npos;
    }
    c.link = name == "ln" || name == "mv" || (name == "cp" && copies_links);
    const bool recursive = name == "mv" || p.has("-r") || p.has("-R") || p.has("-a") || p.has("--recursive") ||
                           p.has("--archive");
    const bool no_target = p.has("-T") || p.has("--no-target-directory");
    std::vector<std::string> target_dirs = p.values("-t");
    for (auto& d : p.values("--target-directory")) target_dirs.push_back(d);
    for (std::size_t k : p.operands) c.known(k);
    if (is_install && (p.has("-d") || p.has("--directory"))) {
      c.add_operands(p);
    } else if (!target_dirs.empty()) {
      for (const std::string& dir : target_dirs) {
        for (std::size_t k : p.operands) {
          const std::string n = copy_name(w[k].value);
          c.add_value(join_path(dir, n), recursive || n.empty());
        }
      }
    } else if (p.operands.size() >= 2) {
      const std::size_t dest = p.operands.back();
      if (c.known(dest)) {
        const std::string& d = w[dest].value;
        c.add(d, recursive);
        if (!no_target) {
          for (std::size_t i = 0; i + 1 < p.operands.size(); ++i) {
            const std::string n = copy_name(w[p.operands[i]].value);
            c.add_value(join_path(d, n), recursive || n.empty());
          }
        }
      }
    } else if (p.operands.size() == 1 && name == "ln") {
      const std::string n = copy_name(w[p.operands[0]].value);
      if (c.known(p.operands[0])) c.add_value(n.empty() ? "." : n, n.empty());
    }
    if (name == "ln" && (p.has("-s") || p.has("--symbolic")) && !p.has("-r") && !p.has("--relative")) {
      // A relative target of a symbolic link is read from the link's directory.
      const bool one = target_dirs.empty() && p.operands.size() == 1;
      // Without a target directory the last operand is the link (none at all: nothing is made).
      const std::size_t sources =
          target_dirs.empty() && !one ? std::max<std::size_t>(p.operands.size(), 1) - 1 : p.operands.size();
      for (std::size_t i = 0; i < sources && !one; ++i) {
        const std::string& source = w[p.operands[i]].value;
        if (!w[p.operands[i]].literal || source.starts_with("/")) continue;
        if (!target_dirs.empty()) {
          for (const std::string& dir : target_dirs) c.add_name(join_path(dir, source));
        } else {
          const std::string& dest = w[p.operands.back()].value;
          c.add_name(join_path(dir_of(dest), source));
          c.add_name(join_path(dest, source));
        }
      }
    }
    if (name == "mv") {
      // The sources are removed from where they were.
      c.link = false;
      const std::size_t sources = target_dirs.empty() && !p.operands.empty() ? p.operands.size() - 1 : p.operands.size();
      for (std::size_t i = 0; i < sources; ++i) c.add_word(p.operands[i], true);
    }
  } else if (name == "time") {
    // GNU time writes its report to -o FILE (a wrapper: the command it runs is judged apart).
    for (std::size_t k = 1; k + 1 < w.size(); ++k) {
      if (w[k].value == "-o" || w[k].value == "--output") {
        c.add_word(k + 1);
        break;
      }
      if (w[k].value.starts_with("--output=")) {
        if (c.known(k)) c.add_value(w[k].value.substr(9));
        break;
      }
      if (w[k].value.empty() || w[k].value[0] != '-') break;
    }
  } else if (name == "dd") {
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (starts_with(w[k].value, "of=")) {
        if (c.known(k)) c.add_value(w[k].value.substr(3));
      }
    }
  } else if (name == "truncate") {
    Parsed p = parse_options(w, {"sr", "", {"--size", "--reference"}, {}, {"--no-create", "--io-blocks"}});
    c.add_operands(p);
  } else if (name == "sed") {
    Parsed p = parse_options(w, {"efl", "i", {"--expression", "--file", "--line-length"}, {"--in-place"},
                                 {"--quiet", "--silent", "--regexp-extended", "--separate", "--null-data",
                                  "--unbuffered", "--posix", "--sandbox", "--debug", "--follow-symlinks"}});
    // A script may write files it names (w, W, s///w) or run commands (e, s///e): where and
    // what is not followed here.
    std::vector<std::string> scripts = p.values("-e");
    for (auto& v : p.values("--expression")) scripts.push_back(v);
    if (p.has("-f") || p.has("--file")) c.unknown = true;
    if (scripts.empty() && !p.operands.empty()) scripts.push_back(w[p.operands[0]].value);
    for (const auto& script : scripts) {
      if (!sed_script_prints_only(script)) c.unknown = true;
    }
    if (p.has("-i") || p.has("--in-place")) {
      const bool script_given = p.has("-e") || p.has("-f") || p.has("--expression") || p.has("--file");
      std::vector<std::string> suffixes = p.values("-i");
      for (auto& v : p.values("--in-place")) suffixes.push_back(v);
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
          if (suffix.find('*') != std::string::npos && !backup.starts_with("/")) c.add_value(join_path(dir_of(file), backup));
        }
      }
    }
  } else if (one_of_text(name, {"awk", "gawk", "mawk", "nawk"})) {
    // A program may write files, run commands or read files it chooses itself.
    if (!awk_reading(w, w.size())) c.unknown = true;
  } else if (name == "touch") {
    Parsed p = parse_options(w, {"drt", "", {"--date", "--reference", "--time"}, {}, {"--no-create", "--no-dereference"}});
    c.add_operands(p);
  } else if (name == "mkdir") {
    Parsed p = parse_options(w, {"m", "", {"--mode"}, {"--context"}, {"--parents", "--verbose"}});
    c.add_operands(p);
  } else if (name == "rm" || name == "rmdir" || name == "unlink" || name == "shred") {
    Parsed p = parse_options(w, {name == "shred" ? "ns" : "", "",
                                 {"--iterations", "--size", "--random-source"},
                                 {"--interactive", "--preserve-root", "--remove"},
                                 {"--recursive", "--force", "--dir", "--verbose", "--one-file-system",
                                  "--no-preserve-root", "--ignore-fail-on-non-empty", "--parents"}});
    const bool tree = p.has("-r") || p.has("-R") || p.has("--recursive");
    c.add_operands(p, tree);
  } else if (name == "sort") {
    Parsed p = parse_options(w, {"ktSTo", "",
                                 {"--key", "--field-separator", "--buffer-size", "--temporary-directory", "--output",
                                  "--files0-from", "--batch-size", "--compress-program", "--random-source", "--sort",
                                  "--parallel"},
                                 {}, {}});
    for (const auto& v : p.values("-o")) c.add_value(v);
    for (const auto& v : p.values("--output")) c.add_value(v);
    // Its temporary files are made in -T DIR.
    for (const auto& v : p.values("-T")) c.add_value(v);
    for (const auto& v : p.values("--temporary-directory")) c.add_value(v);
  } else if (name == "curl") {
    // Options that take a value, so that their values are not read as URLs.
    Parsed p = parse_options(w, {"AbcCdDeEFHKmoPQrTuUwxXyYz", "",
                                 {"--output", "--dump-header", "--cookie-jar", "--output-dir", "--url", "--data",
                                  "--header", "--request", "--user", "--user-agent", "--referer", "--cookie",
                                  "--form", "--upload-file", "--write-out", "--proxy", "--max-time", "--range",
                                  "--cert", "--config", "--continue-at", "--trace", "--trace-ascii", "--stderr",
                                  "--libcurl", "--connect-timeout", "--retry", "--data-raw", "--data-binary",
                                  "--data-urlencode", "--json", "--oauth2-bearer", "--resolve", "--cacert"},
                                 {}, {"--remote-name", "--remote-name-all", "--remote-header-name", "--location",
                                      "--silent", "--show-error", "--fail", "--insecure", "--create-dirs"}});
    std::string dir;
    for (const auto& v : p.values("--output-dir")) dir = v;
    auto place = [&](const std::string& f) { return dir.empty() || f.starts_with("/") ? f : join_path(dir, f); };
    for (const char* o : {"-o", "--output"}) {
      for (const auto& v : p.values(o)) {
        if (v != "-") c.add_value(place(v));
      }
    }
    for (const char* o : {"-D", "--dump-header", "-c", "--cookie-jar", "--trace", "--trace-ascii", "--stderr", "--libcurl"}) {
      for (const auto& v : p.values(o)) {
        if (v != "-") c.add_value(v);
      }
    }
    if (p.has("-J") || p.has("--remote-header-name")) {
      unknown = true;
    } else if (p.has("-O") || p.has("--remote-name") || p.has("--remote-name-all")) {
      std::vector<std::string> urls = p.values("--url");
      for (std::size_t k : p.operands) {
        if (c.known(k)) urls.push_back(w[k].value);
      }
      if (urls.empty()) unknown = true;
      for (const auto& u : urls) c.add_value(place(url_name(u)));
    }
  } else if (name == "wget") {
    Parsed p = parse_options(w, {"OoaPeiBtTwQUYlAR", "",
                                 {"--output-document", "--output-file", "--append-output", "--directory-prefix",
                                  "--execute", "--input-file", "--base", "--tries", "--timeout", "--wait", "--quota",
                                  "--user-agent", "--level", "--accept", "--reject", "--header", "--post-data",
                                  "--user", "--password"},
                                 {}, {"--recursive", "--mirror", "--no-directories", "--quiet", "--continue"}});
    std::string dir = ".";
    for (const char* o : {"-P", "--directory-prefix"}) {
      for (const auto& v : p.values(o)) dir = v;
    }
    for (const char* o : {"-o", "--output-file", "-a", "--append-output"}) {
      for (const auto& v : p.values(o)) c.add_value(v);
    }
    std::vector<std::string> documents = p.values("-O");
    for (auto& v : p.values("--output-document")) documents.push_back(v);
    if (!documents.empty()) {
      for (const auto& v : documents) {
        if (v != "-") c.add_value(v);
      }
    } else if (p.has("-r") || p.has("--recursive") || p.has("-m") || p.has("--mirror")) {
      c.add_value(dir, true);
    } else {
      for (std::size_t k : p.operands) {
        if (c.known(k)) c.add_value(dir == "." ? url_name(w[k].value) : join_path(dir, url_name(w[k].value)));
      }
    }
  } else if (name == "rsync") {
    Parsed p = parse_options(w, {"efBMT", "",
                                 {"--rsh", "--filter", "--exclude", "--include", "--exclude-from", "--include-from",
                                  "--files-from", "--backup-dir", "--suffix", "--temp-dir", "--compare-dest",
                                  "--copy-dest", "--link-dest", "--chmod", "--chown", "--log-file",
                                  "--password-file", "--partial-dir", "--timeout", "--bwlimit", "--rsync-path"},
                                 {}, {}});
    if (p.operands.size() >= 2) {
      const std::size_t dest = p.operands.back();
      const std::string& d = w[dest].value;
      const std::size_t colon = d.find(':');
      const bool remote = colon != std::string::npos && d.find('/') > colon;
      c.link = true;  // -a and -l copy links as links
      if (!remote) c.add_word(dest, true);
    }
  } else if (name == "link") {
    // link FILE1 FILE2: a hard link.
    c.link = true;
    if (w.size() == 3) c.add_word(2);
  } else if (name == "find") {
    find_writes(c);
  } else if (name == "uniq") {
    Parsed p = parse_options(w, {"fsw", "", {"--skip-fields", "--skip-chars", "--check-chars"},
                                 {"--all-repeated", "--group"},
                                 {"--count", "--repeated", "--ignore-case", "--unique", "--zero-terminated"}});
    if (p.operands.size() >= 2) c.add_word(p.operands[1]);
  } else if (name == "split") {
    Parsed p = parse_options(w, {"abClnt", "",
                                 {"--suffix-length", "--additional-suffix", "--bytes", "--line-bytes", "--lines",
                                  "--number", "--separator", "--filter"},
                                 {"--numeric-suffixes", "--hex-suffixes"},
                                 {"--elide-empty-files", "--unbuffered", "--verbose"}});
    if (p.has("--filter")) {
      unknown = true;  // a command of its own writes the pieces
    } else if (p.operands.size() >= 2) {
      // The pieces' names are the prefix and suffixes: any name of the prefix's directory.
      if (c.known(p.operands[1])) c.add(dir_of(w[p.operands[1]].value), true);
    } else {
      c.add(".", true);
    }
  } else if (name == "gzip" || name == "gunzip" || name == "bzip2" || name == "bunzip2" || name == "xz" ||
             name == "unxz" || name == "lzma" || name == "unlzma") {
    compressor_writes(c, name);
  } else if (name == "patch") {
    Parsed p = parse_options(w, {"BdDFgioprVYz", "",
                                 {"--prefix", "--directory", "--ifdef", "--fuzz", "--get", "--input", "--output",
                                  "--strip", "--reject-file", "--version-control", "--basename-prefix", "--suffix",
                                  "--quoting-style", "--reject-format", "--read-only"},
                                 {"--merge"},
                                 {"--backup", "--dry-run", "--forward", "--reverse", "--batch", "--force", "--silent",
                                  "--quiet", "--posix", "--binary", "--follow-symlinks", "--remove-empty-files",
                                  "--backup-if-mismatch", "--no-backup-if-mismatch", "--verbose", "--unified",
                                  "--context", "--normal", "--ed", "--set-utc", "--set-time", "--ignore-whitespace"}});
    if (p.has("--dry-run")) return std::move(c.out);
    std::vector<std::string> outputs = p.values("-o");
    for (auto& v : p.values("--output")) outputs.push_back(v);
    for (const char* o : {"-r", "--reject-file"}) {
      for (const auto& v : p.values(o)) c.add_value(v);
    }
    std::vector<std::string> prefixes = p.values("-B");
    for (auto& v : p.values("--prefix")) prefixes.push_back(v);
    std::vector<std::string> base_prefixes = p.values("-Y");
    for (auto& v : p.values("--basename-prefix")) base_prefixes.push_back(v);
    std::vector<std::string> suffixes = p.values("-z");
    for (auto& v : p.values("--suffix")) suffixes.push_back(v);
    if (p.has("-d") || p.has("--directory")) {
      unknown = true;  // paths are read from another directory
    } else if (!outputs.empty()) {
      for (const auto& v : outputs) {
        if (v == "-") continue;
        c.add_value(v);
        c.add_value(v + ".rej");
      }
    } else if (!p.operands.empty() && c.known(p.operands[0])) {
      const std::string& file = w[p.operands[0]].value;
      c.add(file);
      c.add(file + ".orig");
      c.add(file + ".rej");
      for (const auto& pre : prefixes) c.add_value(pre + file);
      for (const auto& pre : base_prefixes) c.add_value(join_path(dir_of(file), pre + base_of(file)));
      for (const auto& suf : suffixes) c.add_value(file + suf);
    } else {
      unknown = true;  // the files are named in the patch
    }
  } else if (name == "perl") {
    perl_writes(c);
  } else if (name == "mount") {
    Parsed p = parse_options(w, {"toOLUTNX", "",
                                 {"--types", "--options", "--test-opts", "--label", "--uuid", "--fstab",
                                  "--namespace", "--source", "--target", "--target-prefix", "--mkdir"},
                                 {}, {"--bind", "--rbind", "--move", "--all", "--fake", "--read-only", "--rw"}});
    std::vector<std::string> targets = p.values("--target");
    if (!targets.empty()) {
      for (const auto& t : targets) c.add_value(t, true);
    } else if (p.has("-a") || p.has("--all")) {
      unknown = true;
    } else if (!p.operands.empty()) {
      c.add_word(p.operands.back(), true);
    }
  } else if (name == "mkfifo") {
    Parsed p = parse_options(w, {"m", "", {"--mode"}, {"--context"}, {}});
    c.add_operands(p);
  } else if (name == "mknod") {
    Parsed p = parse_options(w, {"m", "", {"--mode"}, {"--context"}, {}});
    if (!p.operands.empty()) c.add_word(p.operands[0]);
  } else if (name == "sqlite3") {
    sqlite_writes(c);
  } else if (name == "tar") {
    tar_writes(c);
  } else if (name == "unzip") {
    // The members land below the -d directory (or here), under the names the archive gives.
    bool writes = true;
    std::string dir = ".";
    for (std::size_t k = 1; k < w.size(); ++k) {
      const std::string& v = w[k].value;
      if (v.size() < 2 || v[0] != '-') continue;
      if (v == "-d" && k + 1 < w.size()) {
        if (c.known(k + 1)) dir = w[k + 1].value;
        ++k;
      } else if (v.starts_with("-d")) {
        dir = v.substr(2);
      } else if (v.find_first_of("ltvpzZ") != std::string::npos && v.find('d') == std::string::npos) {
        writes = false;
      } else if (v.find(':') != std::string::npos) {
        c.unknown = true;  // -: keeps the members' `../`
      }
    }
    if (writes) c.add(dir, true);
  }
  return std::move(c.out);
}

namespace {

// The programs known to only read the files their words name. Wrappers are not here: each
// command they run is judged on its own, their own words as any other's.
constexpr std::string_view kOnlyRead[] = {
    "cat",      "tac",       "head",      "tail",      "grep",      "egrep",     "fgrep",  "ls",
    "dir",      "vdir",      "wc",        "du",        "stat",      "readlink",  "realpath", "basename",
    "dirname",  "pwd",       "echo",      "printf",    "true",      "false",     "test",   "[",
    ":",        "cmp",       "diff",      "md5sum",    "sha1sum",   "sha224sum", "sha256sum", "sha384sum",
    "sha512sum", "b2sum",    "cksum",     "sum",       "od",        "hexdump",   "strings", "nl",
    "cut",      "tr",        "paste",     "join",      "comm",      "fold",      "fmt",    "expand",
    "unexpand", "rev",       "column",    "jq",        "sort",      "zcat",      "bzcat",  "xzcat",
    "type",     "which",     "whoami",    "id",        "uname",     "printenv",  "date",   "nproc",
    "sleep",    "file",
    // Builtins that set or read shell variables and options only.
    "export",   "declare",   "typeset",   "local",     "readonly",  "unset",     "shift",  "set",
    "read",     "return",    "exit",      "break",     "continue",  "wait",
};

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

// git's subcommands that only read the paths they are given (without an option that runs a
// program or writes: -O, --open-files-in-pager, --output), and those whose -m is a message.
std::vector<WordUse> git_uses(const std::vector<ArgWord>& w, std::size_t end) {
  std::vector<WordUse> uses(w.size(), WordUse::Name);
  std::size_t k = 1;
  while (k < end && one_of_text(w[k].value, {"-P", "--no-pager", "-p", "--paginate", "--no-optional-locks",
                                             "--literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs",
                                             "--icase-pathspecs", "--no-replace-objects"})) {
    ++k;
  }
  if (k >= end || !w[k].literal) return uses;
  const std::string& sub = w[k].value;
  if (one_of_text(sub, {"diff", "log", "show", "status", "blame", "grep", "ls-files"})) {
    for (std::size_t i = k + 1; i < end; ++i) {
      const std::string& v = w[i].value;
      if (v == "--") break;
      if ((v.starts_with("-O") && sub == "grep") || v.starts_with("--open-files-in-pager") ||
          v.starts_with("--output") || v.starts_with("--ext-diff")) {
        return uses;
      }
    }
    std::fill(uses.begin() + 1, uses.begin() + static_cast<std::ptrdiff_t>(end), WordUse::Read);
    return uses;
  }
  if (one_of_text(sub, {"commit", "tag", "merge", "stash", "notes"})) {
    // A message is no path; -F FILE stays a name.
    for (std::size_t i = k + 1; i < end; ++i) {
      const std::string& v = w[i].value;
      if (v == "--") break;
      if (v == "-m" || v == "--message") {
        if (i + 1 < end) uses[++i] = WordUse::Skip;
      } else if ((v.starts_with("-m") && v.size() > 2) || v.starts_with("--message=")) {
        uses[i] = WordUse::Skip;
      }
    }
  }
  return uses;
}

// Whether a sed script only reads its input and prints: addresses, `!`, blocks, labels and the
// commands that print or move text between its buffers, `s` and `y` without a flag that writes
// or runs (`w`, `e`); never `e`, `r`, `R`, `w`, `W`. Read as GNU sed reads it.
bool sed_script_prints_only(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto space = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  // Text up to the unescaped delimiter `d`; false when it does not end.
  auto delimited = [&](char d) {
    for (; i < n; ++i) {
      if (s[i] == '\\') {
        ++i;
        continue;
      }
      if (s[i] == '\n' && d != '\n') return false;
      if (s[i] == d) {
        ++i;
        return true;
      }
    }
    return false;
  };
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  auto regex_address = [&] {
    if (s[i] == '/') {
      ++i;
      if (!delimited('/')) return false;
    } else {
      if (i + 1 >= n || s[i + 1] == '\n' || s[i + 1] == '\\') return false;
      const char d = s[i + 1];
      i += 2;
      if (!delimited(d)) return false;
    }
    while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
    return true;
  };
  auto address = [&]() -> int {  // 1 read, 0 none, -1 not understood
    if (i >= n) return 0;
    if (s[i] >= '0' && s[i] <= '9') {
      digits();
      if (i < n && s[i] == '~' && (++i, !digits())) return -1;
      return 1;
    }
    if (s[i] == '$') {
      ++i;
      return 1;
    }
    if (s[i] == '/' || s[i] == '\\') return regex_address() ? 1 : -1;
    return 0;
  };
  // After a command: the end, a separator, a block's end or a comment.
  auto ends = [&] {
    space();
    return i >= n || s[i] == ';' || s[i] == '\n' || s[i] == '}' || s[i] == '#';
  };
  while (true) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';')) ++i;
    if (i >= n) return true;
    if (s[i] == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    const int first = address();
    if (first < 0) return false;
    space();
    if (first == 1 && i < n && s[i] == ',') {
      ++i;
      space();
      if (i < n && (s[i] == '+' || s[i] == '~')) {
        ++i;
        if (!digits()) return false;
      } else if (address() != 1) {
        return false;
      }
      space();
    }
    while (i < n && s[i] == '!') {
      ++i;
      space();
    }
    if (i >= n) return false;
    const char c = s[i++];
    switch (c) {
      case '{':
      case '}':
        continue;
      case 'p': case 'P': case '=': case 'd': case 'D': case 'n': case 'N': case 'g': case 'G': case 'h':
      case 'H': case 'x': case 'z': case 'F':
        if (!ends()) return false;
        continue;
      case 'l': case 'q': case 'Q':
        space();
        digits();
        if (!ends()) return false;
        continue;
      case ':': case 'b': case 't': case 'T':
        // A label (b, t, T: perhaps none) runs to a separator.
        while (i < n && s[i] != '\n' && s[i] != ';') ++i;
        continue;
      case 'a': case 'i': case 'c':
        // Text to print, to the end of the line (continued by a trailing backslash).
        for (; i < n && s[i] != '\n'; ++i) {
          if (s[i] == '\\' && i + 1 < n) ++i;
        }
        continue;
      case 's':
      case 'y': {
        if (i >= n || s[i] == '\n' || s[i] == '\\') return false;
        const char d = s[i++];
        if (!delimited(d) || !delimited(d)) return false;
        if (c == 's') {
          while (i < n && std::string_view("gpiImM0123456789").find(s[i]) != std::string_view::npos) ++i;
        }
        if (!ends()) return false;
        continue;
      }
      default:
        return false;  // e, r, R, w, W, v and anything not known
    }
  }
}

// The long options of GNU sed, and which of them leave it a reader that prints.
constexpr std::string_view kSedLong[] = {
    "--expression", "--line-length", "--quiet", "--silent", "--regexp-extended", "--separate", "--null-data",
    "--zero-terminated", "--unbuffered", "--posix", "--sandbox", "--debug",
    // Not a plain read: a script from a file, editing in place, and the rest.
    "--file", "--in-place", "--follow-symlinks", "--binary", "--help", "--version"};

// Resolves a GNU long option given as written (or a unique prefix of one) among `names`.
std::optional<std::string_view> long_option(std::string_view given, std::span<const std::string_view> names) {
  std::optional<std::string_view> found;
  for (std::string_view name : names) {
    if (name == given) return name;
    if (name.starts_with(given)) {
      if (found) return std::nullopt;
      found = name;
    }
  }
  return found;
}

// sed that only prints what it reads: how its words are used (the files it reads; options and
// scripts are no paths), or nothing when it may write, run or read a file its script names.
std::optional<std::vector<WordUse>> sed_reading(const std::vector<ArgWord>& w, std::size_t end) {
  std::vector<WordUse> uses(w.size(), WordUse::Skip);
  std::vector<std::size_t> operands;
  bool scripts = false;
  bool options_end = false;
  auto script = [&](std::size_t k, std::string_view text) {
    scripts = true;
    return k < end && w[k].literal && sed_script_prints_only(text);
  };
  for (std::size_t k = 1; k < end; ++k) {
    const std::string& v = w[k].value;
    if (options_end || !w[k].literal || v.size() < 2 || v[0] != '-') {
      operands.push_back(k);
      continue;
    }
    if (v == "--") {
      options_end = true;
      continue;
    }
    if (v.starts_with("--")) {
      const std::size_t eq = v.find('=');
      const auto name = long_option(std::string_view(v).substr(0, eq), kSedLong);
      if (!name || *name == "--file" || *name == "--in-place" || *name == "--follow-symlinks" ||
          *name == "--binary" || *name == "--help" || *name == "--version") {
        return std::nullopt;
      }
      if (*name == "--expression") {
        const bool attached = eq != std::string::npos;
        if (!attached) ++k;
        const std::string_view text = attached ? std::string_view(v).substr(eq + 1)
                                      : k < end ? std::string_view(w[k].value) : std::string_view();
        if (!script(k, text)) return std::nullopt;
      } else if (*name == "--line-length" && eq == std::string::npos) {
        ++k;
      }
      continue;
    }
    for (std::size_t c = 1; c < v.size(); ++c) {
      if (std::string_view("nErszu").find(v[c]) != std::string_view::npos) continue;
      if (v[c] == 'e' || v[c] == 'l') {
        if (c + 1 < v.size()) {
          if (v[c] == 'e' && !script(k, std::string_view(v).substr(c + 1))) return std::nullopt;
        } else {
          if (v[c] == 'e' && !script(k + 1, k + 1 < end ? std::string_view(w[k + 1].value) : std::string_view())) {
            return std::nullopt;
          }
          ++k;
        }
        break;
      }
      return std::nullopt;  // -i, -f and anything not known
    }
  }
  std::size_t files = 0;
  if (!scripts) {
    if (operands.empty() || !script(operands[0], w[operands[0]].value)) return std::nullopt;
    files = 1;
  }
  for (; files < operands.size(); ++files) uses[operands[files]] = WordUse::Read;
  return uses;
}

// awk whose program only reads the files it is given and prints: no redirection or pipe, no
// system(), getline, ENVIRON, ARGV/ARGC (which choose the files read), no `@` (include, load,
// indirect calls), options -F and -v only. How its words are used, or nothing.
std::optional<std::vector<WordUse>> awk_reading(const std::vector<ArgWord>& w, std::size_t end) {
  std::vector<WordUse> uses(w.size(), WordUse::Skip);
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
  if (program.find_first_of(">|@") != std::string::npos) return std::nullopt;
  for (std::string_view bad : {"system", "getline", "ENVIRON", "ARGV", "ARGC", "PROCINFO"}) {
    if (program.find(bad) != std::string::npos) return std::nullopt;
  }
  for (++k; k < end; ++k) {
    if (w[k].value.size() > 1 && w[k].value[0] == '-') return std::nullopt;
    uses[k] = WordUse::Read;
  }
  return uses;
}

// Commands that tell about a file without reading what it holds.
bool reads_metadata_only(std::string_view name) {
  return one_of_text(name, {"ls", "dir", "vdir", "stat", "test", "[", "realpath", "readlink", "basename", "dirname"});
}

// How each word of one command is judged: a name of what the command may change, a path it only
// reads, or neither.
std::vector<WordUse> word_uses(std::string_view name, const std::vector<ArgWord>& w, std::size_t end) {
  std::vector<WordUse> uses(w.size(), WordUse::Name);
  auto all_read = [&] { std::fill(uses.begin() + 1, uses.begin() + static_cast<std::ptrdiff_t>(end), WordUse::Read); };
  if (reads_metadata_only(name)) {
    std::fill(uses.begin() + 1, uses.begin() + static_cast<std::ptrdiff_t>(end), WordUse::Skip);
  } else if (only_reads(name)) {
    all_read();
  } else if (name == "sed" || name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
    if (auto reading = name == "sed" ? sed_reading(w, end) : awk_reading(w, end)) uses = std::move(*reading);
  } else if (name == "git") {
    uses = git_uses(w, end);
  } else if (name == "cd" || name == "pushd") {
    // The home directory, where `cd` alone goes, is no name of the project's.
    for (std::size_t k = 1; k < end; ++k) {
      if (shell::names_home(w[k])) uses[k] = WordUse::Skip;
    }
  } else if (name == "kelo") {
    // Its commands that only read the project and its log.
    std::size_t k = 1;
    while (k < end && w[k].value.starts_with("-")) ++k;
    if (k < end && one_of_text(w[k].value, {"pipelines", "runs", "events", "verify", "schema"})) all_read();
  } else if (name == "cp") {
    // A copy reads its sources (its destination is a write); links made instead of copies do not.
    bool links = false;
    for (std::size_t k = 1; k < end; ++k) {
      const std::string& v = w[k].value;
      if (v == "--") break;
      if (v.starts_with("--")) {
        links = links || (v.size() >= 3 && std::string_view("--link").starts_with(v)) ||
                (v.size() >= 4 && std::string_view("--symbolic-link").starts_with(v));
      } else if (v.size() > 1 && v[0] == '-') {
        links = links || v.find_first_of("ls") != std::string::npos;
      }
    }
    if (!links) all_read();
  } else if (name == "tar" || name == "zip") {
    // An archive being made reads what it takes in (the archive is a write); one that removes
    // them, extracts, or runs a program of its own does not only read.
    bool create = false;
    bool other = false;
    for (std::size_t k = 1; k < end; ++k) {
      const std::string& v = w[k].value;
      if (!w[k].literal) continue;
      if (name == "zip") {
        if (v.size() > 1 && v[0] == '-' && (v == "--move" || v.starts_with("-T") || v.starts_with("--unzip-command") ||
                                            (v[1] != '-' && v.find('m') != std::string::npos))) {
          other = true;
        }
        continue;
      }
      if (v.starts_with("--")) {
        for (std::string_view bad : {"--extr", "--get", "--remove", "--use-compress", "--to-command", "--checkpoint-action",
                                     "--info-script", "--new-volume", "--rsh-command", "--delete", "--app", "--upd",
                                     "--cat", "--diff", "--compare"}) {
          if (v.starts_with(bad)) other = true;
        }
        if (v.starts_with("--create")) create = true;
      } else if ((v.size() > 1 && v[0] == '-') || k == 1) {
        if (v.find('c') != std::string::npos) create = true;
        if (v.find_first_of("xruAdIF") != std::string::npos) other = true;
      }
    }
    if ((name == "zip" || create) && !other) all_read();
  }
  return uses;
}

// Whether an rsync or scp operand names another host (HOST:PATH, rsync://…).
bool remote_operand(std::string_view v) {
  const std::size_t colon = v.find(':');
  return colon != std::string_view::npos && v.find('/') > colon;
}

// The whole trees a command reads (recursive searches, archives and copies of directories), as
// reads of `tree`s: the judge tells whether one holds secrets. `unknown` when what it reads is
// known only at run time (names fed on standard input or from a file).
void tree_reads(std::string_view name, const std::vector<ArgWord>& w, std::size_t end, std::vector<FileWrite>& out,
                bool& unknown) {
  auto tree = [&](std::size_t k) {
    if (k >= end || !w[k].literal || w[k].value.empty() || w[k].value == "-") return;
    if (w[k].pattern) {
      add_pattern_read(out, w[k].value, true, false, unknown);
    } else {
      out.push_back({w[k].value, true, FileWrite::Kind::Read});
    }
  };
  auto here = [&] { out.push_back({".", true, FileWrite::Kind::Read}); };
  const std::vector<ArgWord> own(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end));
  auto searched = [&](const Parsed& p, bool pattern_given) {
    // The first operand is the pattern unless one was given by an option; no path: the directory.
    const std::size_t first = pattern_given ? 0 : 1;
    if (p.operands.size() <= first) here();
    for (std::size_t i = first; i < p.operands.size(); ++i) tree(p.operands[i]);
  };
  if (one_of_text(name, {"grep", "egrep", "fgrep", "rgrep"})) {
    const Parsed p = parse_options(own, {"efmABCdD", "",
                                         {"--regexp", "--file", "--max-count", "--after-context", "--before-context",
                                          "--context", "--directories", "--devices", "--include", "--exclude",
                                          "--exclude-from", "--exclude-dir", "--label", "--binary-files",
                                          "--group-separator"},
                                         {"--color", "--colour"},
                                         {"--recursive", "--dereference-recursive"}});
    bool recursive = name == "rgrep" || p.has("-r") || p.has("-R") || p.has("--recursive") ||
                     p.has("--dereference-recursive");
    for (const char* o : {"-d", "--directories"}) {
      for (const auto& v : p.values(o)) recursive = recursive || std::string_view("recurse").starts_with(v);
    }
    if (recursive) searched(p, p.has("-e") || p.has("-f") || p.has("--regexp") || p.has("--file"));
  } else if (name == "rg") {
    const Parsed p = parse_options(own, {"ABCEefgjMmdrtT", "",
                                         {"--after-context", "--before-context", "--context", "--encoding", "--regexp",
                                          "--file", "--glob", "--iglob", "--threads", "--max-columns", "--max-count",
                                          "--max-depth", "--maxdepth", "--max-filesize", "--replace", "--type",
                                          "--type-not", "--type-add", "--type-clear", "--colors", "--color",
                                          "--context-separator", "--field-context-separator",
                                          "--field-match-separator", "--path-separator", "--dfa-size-limit",
                                          "--regex-size-limit", "--engine", "--ignore-file", "--pre", "--pre-glob",
                                          "--sort", "--sortr", "--hostname-bin", "--hyperlink-format", "--generate"},
                                         {}, {"--files"}});
    searched(p, p.has("-e") || p.has("-f") || p.has("--regexp") || p.has("--file") || p.has("--files"));
  } else if (name == "ag" || name == "ack" || name == "ack-grep") {
    const Parsed p = parse_options(own, {"ABCGgmpW", "",
                                         {"--after", "--before", "--context", "--file-search-regex", "--max-count",
                                          "--path-to-ignore", "--ignore", "--ignore-dir", "--depth", "--pager",
                                          "--width", "--type", "--match", "--ignore-file", "--type-add",
                                          "--type-set", "--type-del", "--output"},
                                         {}, {}});
    searched(p, p.has("--match"));
  } else if (name == "tar") {
    // Members: the words that are no option, option value or archive; -C DIR reads below DIR.
    static constexpr std::string_view kValued[] = {
        "--file", "--directory", "--files-from", "--exclude-from", "--exclude", "--transform", "--xform", "--owner",
        "--group", "--mode", "--mtime", "--newer", "--newer-mtime", "--after-date", "--label", "--format",
        "--blocking-factor", "--record-size", "--listed-incremental", "--tape-length", "--volno-file",
        "--index-file", "--suffix", "--strip-components", "--sort", "--warning", "--exclude-tag",
        "--exclude-tag-all", "--exclude-tag-under", "--owner-map", "--group-map", "--quoting-style",
        "--info-script", "--new-volume-script", "--rmt-command", "--rsh-command", "--use-compress-program",
        "--to-command", "--checkpoint-action", "--hole-detection", "--xattrs-include", "--xattrs-exclude",
        "--pax-option"};
    bool create = false;
    std::vector<std::size_t> members;
    auto values = [&](std::string_view letters, std::size_t& next) {
      // Each of f, C, T, … takes the next word in turn; T names a file of member names.
      for (char o : letters) {
        if (std::string_view("bfgHIKLNTVXC").find(o) == std::string_view::npos || next >= end) continue;
        if (o == 'T') unknown = true;
        if (o == 'C') tree(next);
        ++next;
      }
    };
    for (std::size_t k = 1; k < end; ++k) {
      const std::string& v = w[k].value;
      if (k == 1 && !v.empty() && v[0] != '-') {
        create = v.find('c') != std::string::npos;
        std::size_t next = 2;
        values(v, next);
        k = next - 1;
        continue;
      }
      if (v == "--") {
        for (++k; k < end; ++k) members.push_back(k);
        break;
      }
      if (v.starts_with("--")) {
        const std::size_t eq = v.find('=');
        const std::string opt = v.substr(0, eq);
        auto is = [&](std::string_view full) { return opt.size() > 2 && full.starts_with(opt); };
        if (is("--create")) create = true;
        if (is("--files-from")) unknown = true;
        bool valued = false;
        for (std::string_view full : kValued) valued = valued || is(full);
        if (is("--directory")) {
          if (eq != std::string::npos) {
            out.push_back({v.substr(eq + 1), true, FileWrite::Kind::Read});
          } else {
            tree(k + 1);
          }
        }
        if (valued && eq == std::string::npos) ++k;
        continue;
      }
      if (v.size() < 2 || v[0] != '-') {
        members.push_back(k);
        continue;
      }
      for (std::size_t i = 1; i < v.size(); ++i) {
        const char o = v[i];
        if (o == 'c') create = true;
        if (std::string_view("bfgHIKLNTVXC").find(o) == std::string_view::npos) continue;
        if (o == 'T') unknown = true;
        if (i + 1 < v.size()) {
          if (o == 'C') out.push_back({v.substr(i + 1), true, FileWrite::Kind::Read});
        } else {
          if (o == 'C') tree(k + 1);
          ++k;
        }
        break;
      }
    }
    if (create) {
      for (std::size_t k : members) tree(k);
    }
  } else if (name == "zip") {
    // zip [OPTIONS] ARCHIVE FILES…: -r reads the trees of its files, -R the directory's.
    bool recursive = false;
    bool here_too = false;
    std::optional<std::size_t> archive;
    std::vector<std::size_t> files;
    for (std::size_t k = 1; k < end; ++k) {
      const std::string& v = w[k].value;
      if (v.size() > 1 && v[0] == '-') {
        if (v == "-x" || v == "-i" || v == "--exclude" || v == "--include") break;  // patterns follow
        if (v == "-@" || v == "--names-stdin") unknown = true;
        if (v == "--recurse-paths" || (v[1] != '-' && v.find('r') != std::string::npos)) recursive = true;
        if (v == "--recurse-patterns" || (v[1] != '-' && v.find('R') != std::string::npos)) here_too = true;
        if (v[1] != '-' && v.find('@') != std::string::npos) unknown = true;
        if (one_of_text(v, {"-b", "-n", "-t", "-tt", "-O", "-P", "-Z", "-s", "--temp-path", "--output-file"})) ++k;
        continue;
      }
      if (!archive) {
        archive = k;
      } else {
        files.push_back(k);
      }
    }
    if (here_too) here();
    if (recursive) {
      for (std::size_t k : files) tree(k);
    }
  } else if (name == "7z" || name == "7za" || name == "7zr") {
    // 7z a|u ARCHIVE [FILES…]: without files, everything here.
    std::vector<std::size_t> operands;
    for (std::size_t k = 1; k < end; ++k) {
      const std::string& v = w[k].value;
      if (v.starts_with("-i") || v.starts_with("@")) unknown = true;  // names from a list file
      if (!v.starts_with("-")) operands.push_back(k);
    }
    if (!operands.empty() && one_of_text(w[operands[0]].value, {"a", "u"})) {
      if (operands.size() <= 2) here();
      for (std::size_t i = 2; i < operands.size(); ++i) tree(operands[i]);
    }
  } else if (name == "cp") {
    const Parsed p = parse_options(own, {"St", "",
                                         {"--target-directory", "--suffix", "--no-preserve", "--sparse"},
                                         {"--backup", "--reflink", "--preserve", "--context"},
                                         {"--recursive", "--archive"}});
    if (p.has("-r") || p.has("-R") || p.has("-a") || p.has("--recursive") || p.has("--archive")) {
      const bool target = p.has("-t") || p.has("--target-directory");
      const std::size_t sources = target || p.operands.empty() ? p.operands.size() : p.operands.size() - 1;
      for (std::size_t i = 0; i < sources; ++i) tree(p.operands[i]);
    }
  } else if (name == "rsync" || name == "scp") {
    const Parsed p = parse_options(own, name == "scp"
                                            ? OptionSpec{"cDFiJloPSX", "", {}, {}, {}}
                                            : OptionSpec{"efBMT", "",
                                                         {"--rsh", "--filter", "--exclude", "--include",
                                                          "--exclude-from", "--include-from", "--files-from",
                                                          "--backup-dir", "--suffix", "--temp-dir", "--compare-dest",
                                                          "--copy-dest", "--link-dest", "--chmod", "--chown",
                                                          "--log-file", "--password-file", "--partial-dir",
                                                          "--timeout", "--bwlimit", "--rsync-path"},
                                                         {}, {}});
    if (p.has("--files-from")) unknown = true;
    for (std::size_t i = 0; i + 1 < p.operands.size(); ++i) {
      if (!remote_operand(w[p.operands[i]].value)) tree(p.operands[i]);
    }
  } else if (name == "cpio") {
    // Copy-out and pass-through read the files whose names they are fed.
    for (std::size_t k = 1; k < end; ++k) {
      const std::string& v = w[k].value;
      if (v == "--create" || v == "--pass-through" ||
          (v.size() > 1 && v[0] == '-' && v[1] != '-' && v.find_first_of("op") != std::string::npos)) {
        unknown = true;
      }
    }
  }
}

// `.venv/bin/python …` and `.venv/bin/kelo …`: the project's own interpreter and program, which
// the gate lets run (installing into the venv, `-m pip`, is another matter).
bool runs_venv_program(std::string_view name, const std::vector<ArgWord>& w, std::size_t end) {
  const std::string first = std::filesystem::path(w[0].value).lexically_normal().string();
  if (!(first == ".venv/bin/" + std::string(name) || first.ends_with("/.venv/bin/" + std::string(name)))) return false;
  if (name == "kelo") return true;
  if (!(name == "python" || name == "python3" || (name.starts_with("python3.") && name.size() > 8))) return false;
  for (std::size_t k = 1; k < end; ++k) {
    const std::string& v = w[k].value;
    if (v == "-m" && k + 1 < end && one_of_text(w[k + 1].value, {"pip", "ensurepip", "venv"})) return false;
    if (v == "-mpip" || v == "-mensurepip" || v == "-mvenv") return false;
  }
  return true;
}

}  // namespace

bool only_reads(std::string_view command_name) {
  for (std::string_view n : kOnlyRead) {
    if (n == command_name) return true;
  }
  return false;
}

bool leaves_operands_unexecuted(std::string_view name) {
  return only_reads(name) ||
         one_of_text(name, {"cp", "mv", "ln", "install", "tee", "dd", "truncate", "touch", "mkdir", "rm", "rmdir",
                            "unlink", "shred", "chmod", "chown", "chgrp", "link", "mkfifo", "mknod", "uniq", "split",
                            "gzip", "gunzip", "bzip2", "bunzip2", "xz", "unxz", "lzma", "unlzma", "zip", "unzip",
                            "curl", "wget", "cd", "pushd", "popd", "kill", "kelo"});
}

bool is_venv_activation(std::string_view path) {
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  return normal == ".venv/bin/activate" || normal.ends_with("/.venv/bin/activate");
}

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

bool may_match_secret_name(std::string_view component) { return globs_meet(component, ".env*"); }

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
  std::optional<std::vector<std::string>> starts;  // of the find whose -exec commands follow
  shell::Place find_place;                          // where that find runs
  for (std::size_t i = 0; i < use.runs.size(); ++i) {
    const shell::CommandUse::Run& r = use.runs[i];
    if (r.words.empty()) continue;
    const std::string name(shell::command_name(r.words[0].value));
    std::vector<FileWrite> ws = command_writes(r.words, unknown);
    // A wrapper's own words end where the command it runs begins.
    std::size_t own_end = r.words.size();
    if (i + 1 < use.runs.size() && r.first != shell::kSynthesized && use.runs[i + 1].first != shell::kSynthesized &&
        use.runs[i + 1].first > r.first) {
      own_end = std::min(own_end, use.runs[i + 1].first - r.first);
    }
    if (name == "find") {
      bool ignored = false;
      starts = find_starts(r.words, ignored);
    } else {
      const std::vector<WordUse> uses = word_uses(name, r.words, own_end);
      if (r.words[0].value.find('/') != std::string::npos) {
        names_of_word(r.words[0], ws, unknown);
        if (!ws.empty() && runs_venv_program(name, r.words, own_end)) ws.back().program = true;
      }
      tree_reads(name, r.words, own_end, ws, unknown);
      for (std::size_t k = 1; k < own_end; ++k) {
        if (uses[k] == WordUse::Skip) continue;
        if ((name == "source" || name == ".") && k == 1 && r.words[k].literal && is_venv_activation(r.words[k].value)) {
          ws.push_back({r.words[k].value, false, FileWrite::Kind::Name});
          ws.back().sourced = true;
          continue;
        }
        names_of_word(r.words[k], ws, unknown, uses[k] == WordUse::Read ? FileWrite::Kind::Read : FileWrite::Kind::Name);
      }
    }
    if (starts && name != "find") {
      std::vector<FileWrite> at_starts;
      below_starts(ws, *starts, at_starts);
      for (auto& w : at_starts) out.push_back(placed(std::move(w), find_place));
    }
    if (name == "find") find_place = r.place;
    for (auto& w : ws) out.push_back(placed(std::move(w), r.place));
  }
  return out;
}

std::string FileWriteJudge::place(std::string_view path) const {
  return std::filesystem::path(path).lexically_normal().string();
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
