// Programs that make, copy, link, move and change files: which operands and option values they
// write, which they may leave as links, and what they read.
#include "platform/shell/programs.hpp"

#include <algorithm>

namespace kelo::shell {

namespace {

OptionsRead read_paths(const std::vector<ArgWord>& w, const CatalogEntry& self, Collector& c) {
  OptionsRead o = read_options(w, 1, self.options, Reading::Paths);
  if (o.unknown) c.unknown();
  return o;
}

// A relative target of a symbolic link is read from the link's directory: the names it reaches.
void link_sources(const std::vector<ArgWord>& w, const OptionsRead& p, const std::vector<std::string>& target_dirs,
                  Collector& c) {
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

// The destinations of a copy (or a move, an installation, a link): into each target
// directory, or the last operand and the sources' names below it.
void copy_destinations(const std::vector<ArgWord>& w, const OptionsRead& p, bool ln, bool recursive,
                       const std::vector<std::string>& target_dirs, Collector& c) {
  const bool no_target = any_given(p, {"T", "no-target-directory"});
  if (!target_dirs.empty()) {
    for (const std::string& dir : target_dirs) {
      for (std::size_t k : p.operands) {
        const std::string n = copy_name(w[k].value);
        c.add_value(join_path(dir, n), recursive || n.empty());
      }
    }
  } else if (p.operands.size() >= 2) {
    const std::size_t dest = p.operands.back();
    if (!c.known(dest)) return;
    const std::string& d = w[dest].value;
    c.add(d, recursive);
    if (no_target) return;
    for (std::size_t i = 0; i + 1 < p.operands.size(); ++i) {
      const std::string n = copy_name(w[p.operands[i]].value);
      c.add_value(join_path(d, n), recursive || n.empty());
    }
  } else if (p.operands.size() == 1 && ln) {
    const std::string n = copy_name(w[p.operands[0]].value);
    if (c.known(p.operands[0])) c.add_value(n.empty() ? "." : n, n.empty());
  }
}

}  // namespace

void copy_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  // cp, mv, install and ln.
  const std::string_view name = command_name(w[0].value);
  const bool ln = name == "ln";
  const bool mv = name == "mv";
  Collector c{w, out};
  const OptionsRead p = read_paths(w, self, c);
  // What a copy may leave as links: cp -s/-l, and cp -r/-a/-d/-P, which copy links as links.
  bool copies_links = any_given(p, {"s", "l", "r", "R", "a", "d", "P", "symbolic", "symbolic-link", "link", "recursive",
                                 "archive", "no-dereference"});
  for (const auto& v : p.values("preserve")) {
    copies_links = copies_links || v.find("links") != npos || v.find("all") != npos;
  }
  c.link = ln || mv || (name == "cp" && copies_links);
  const bool recursive = mv || any_given(p, {"r", "R", "a", "recursive", "archive"});
  const std::vector<std::string> target_dirs = values_of(p, {"t", "target-directory"});
  for (std::size_t k : p.operands) c.known(k);
  if (name == "install" && any_given(p, {"d", "directory"})) {
    c.add_operands(p);
  } else {
    copy_destinations(w, p, ln, recursive, target_dirs, c);
  }
  if (ln && any_given(p, {"s", "symbolic"}) && !any_given(p, {"r", "relative"})) link_sources(w, p, target_dirs, c);
  if (mv) {
    // The sources are removed from where they were.
    c.link = false;
    const std::size_t sources = target_dirs.empty() && !p.operands.empty() ? p.operands.size() - 1 : p.operands.size();
    for (std::size_t i = 0; i < sources; ++i) c.add_word(p.operands[i], true);
  }
}

std::optional<std::vector<WordRole>> copy_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                     const CatalogEntry&) {
  // A copy reads its sources (its destination is a write); links made instead of copies do not.
  // Any option word holding `l` or `s` is taken to ask for links.
  for (std::size_t k = 1; k < end; ++k) {
    const std::string& v = w[k].value;
    if (v == "--") break;
    if (v.starts_with("--")) {
      if ((v.size() >= 3 && std::string_view("--link").starts_with(v)) ||
          (v.size() >= 4 && std::string_view("--symbolic-link").starts_with(v))) {
        return std::nullopt;
      }
    } else if (v.size() > 1 && v[0] == '-' && v.find_first_of("ls") != npos) {
      return std::nullopt;
    }
  }
  std::vector<WordRole> roles(w.size(), WordRole::Name);
  std::fill(roles.begin() + 1, roles.begin() + static_cast<std::ptrdiff_t>(end), WordRole::Read);
  return roles;
}

void copy_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& self, Paths& out) {
  // A recursive copy reads the trees of its sources.
  const std::vector<ArgWord> own(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end));
  const OptionsRead p = read_options(own, 1, self.options, Reading::Paths);
  if (p.unknown) out.unknown = true;
  if (!any_given(p, {"r", "R", "a", "recursive", "archive"})) return;
  const bool target = any_given(p, {"t", "target-directory"});
  const std::size_t sources = target || p.operands.empty() ? p.operands.size() : p.operands.size() - 1;
  for (std::size_t i = 0; i < sources; ++i) read_tree_word(out, p.operands[i]);
}

void dd_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  Collector c{w, out};
  for (std::size_t k = 1; k < w.size(); ++k) {
    if (w[k].value.starts_with("of=") && c.known(k)) c.add_value(w[k].value.substr(3));
  }
}

void link_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  // link FILE1 FILE2: a hard link.
  Collector c{w, out, true};
  if (w.size() == 3) c.add_word(2);
}

void magic_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  // file -C compiles the magic file into NAME.mgc here.
  Collector c{w, out};
  for (std::size_t k = 1; k < w.size(); ++k) {
    if (w[k].value == "-C" || w[k].value == "--compile") c.add(".", false);
  }
}

void split_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  Collector c{w, out};
  const OptionsRead p = read_paths(w, self, c);
  if (p.has("filter")) {
    c.unknown();  // a command of its own writes the pieces
  } else if (p.operands.size() >= 2) {
    // The pieces' names are the prefix and suffixes: any name of the prefix's directory.
    if (c.known(p.operands[1])) c.add(dir_of(w[p.operands[1]].value), true);
  } else {
    c.add(".", true);
  }
}

void patch_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  Collector c{w, out};
  const OptionsRead p = read_paths(w, self, c);
  if (p.has("dry-run")) return;
  for (const auto& v : values_of(p, {"r", "reject-file"})) c.add_value(v);
  if (any_given(p, {"d", "directory"})) {
    c.unknown();  // paths are read from another directory
    return;
  }
  const std::vector<std::string> outputs = values_of(p, {"o", "output"});
  if (!outputs.empty()) {
    for (const auto& v : outputs) {
      if (v == "-") continue;
      c.add_value(v);
      c.add_value(v + ".rej");
    }
    return;
  }
  if (p.operands.empty() || !c.known(p.operands[0])) {
    c.unknown();  // the files are named in the patch
    return;
  }
  const std::string& file = w[p.operands[0]].value;
  c.add(file);
  c.add(file + ".orig");
  c.add(file + ".rej");
  for (const auto& pre : values_of(p, {"B", "prefix"})) c.add_value(pre + file);
  for (const auto& pre : values_of(p, {"Y", "basename-prefix"})) {
    c.add_value(join_path(dir_of(file), pre + base_of(file)));
  }
  for (const auto& suf : values_of(p, {"z", "suffix"})) c.add_value(file + suf);
}

void mount_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  Collector c{w, out};
  const OptionsRead p = read_paths(w, self, c);
  const std::vector<std::string> targets = p.values("target");
  if (!targets.empty()) {
    for (const auto& t : targets) c.add_value(t, true);
  } else if (any_given(p, {"a", "all"})) {
    c.unknown();
  } else if (!p.operands.empty()) {
    c.add_word(p.operands.back(), true);
  }
}

namespace {

// The name a decompressed file takes, given the suffix its program adds.
void decompressed_names(const std::string& file, const std::string& suffix, Collector& c) {
  const std::string base = base_of(file);
  if (file.ends_with(suffix) && file.size() > suffix.size()) {
    c.add(file.substr(0, file.size() - suffix.size()));
  } else if (const std::size_t dot = base.rfind('.'); dot != npos && dot > 0) {
    const std::string stem = file.substr(0, file.size() - (base.size() - dot));
    c.add(stem);
    c.add(stem + ".tar");  // .tgz, .tbz2, .txz
  }
}

}  // namespace

void compressor_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  // gzip, bzip2, xz and lzma replace each file by its compressed form (or the other way round):
  // the file is removed, the other one written.
  const std::string_view name = command_name(w[0].value);
  Collector c{w, out};
  const OptionsRead p = read_paths(w, self, c);
  const bool decompress = name.starts_with("gun") || name.starts_with("bun") || name.starts_with("un") ||
                          any_given(p, {"d", "decompress", "uncompress"});
  if (any_given(p, {"c", "stdout", "to-stdout", "t", "test", "l", "list"})) return;
  for (std::string_view list : self.lists_with) {
    if (p.has(list)) c.unknown();
  }
  // gzip -N restores the name kept in the compressed file.
  if (decompress && name.find("gz") != npos && any_given(p, {"N", "name"})) c.unknown();
  const bool recursive = any_given(p, {"r", "recursive"});
  const bool keep = any_given(p, {"k", "keep"});
  std::string suffix = name.find("gz") != npos     ? ".gz"
                       : name.find("bz") != npos   ? ".bz2"
                       : name.find("lzma") != npos ? ".lzma"
                                                   : ".xz";
  for (const auto& v : values_of(p, {"S", "suffix"})) suffix = v;
  for (std::size_t k : p.operands) {
    if (!c.known(k)) continue;
    const std::string& file = w[k].value;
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
    decompressed_names(file, suffix, c);
  }
}

namespace {

// The words after one of sqlite3's options (without its dashes) that are its values.
std::size_t sqlite_values(std::string_view option) {
  if (one_of(option, {"cmd", "init", "separator", "newline", "nullvalue", "mmap", "vfs", "maxsize", "escape",
                      "pcachetrace"})) {
    return 1;
  }
  return one_of(option, {"lookaside", "pagecache", "heap"}) ? 2 : 0;
}

}  // namespace

namespace {

// sqlite3 [OPTIONS] FILE [SQL…] as its words give it.
struct SqliteCommand {
  std::size_t file_word = npos;
  std::string file;  // the database's path (empty: none, or in memory)
  bool read_only = false;  // opened read-only (-readonly, mode=ro)
  bool lines_from_options = false;  // -cmd, -init
  std::vector<std::size_t> lines;   // the SQL and dot-command operands after the file
  bool unknown = false;
};

SqliteCommand read_sqlite(const std::vector<ArgWord>& w) {
  SqliteCommand s;
  for (std::size_t k = 1; k < w.size(); ++k) {
    std::string_view v = w[k].value;
    if (!w[k].literal) {
      s.unknown = true;
      return s;
    }
    if (s.file_word != npos) {
      s.lines.push_back(k);
      continue;
    }
    if (v.size() > 1 && v[0] == '-') {
      v.remove_prefix(v.starts_with("--") ? 2 : 1);
      if (v == "readonly") s.read_only = true;
      if (v == "cmd" || v == "init") s.lines_from_options = true;
      if (v.starts_with("A")) {
        s.unknown = true;  // archive mode: its own options name the file
        return s;
      }
      k += sqlite_values(v);
      continue;
    }
    s.file_word = k;
    std::string file(v);
    if (file.starts_with("file:")) {
      file = file.substr(5);
      if (const std::size_t q = file.find('?'); q != npos) {
        if (file.find("mode=ro", q) != npos) s.read_only = true;
        file.resize(q);
      }
      if (file.starts_with("//")) {
        const std::size_t slash = file.find('/', 2);
        file = slash == npos ? std::string() : file.substr(slash);
      }
    }
    if (file != ":memory:") s.file = std::move(file);
  }
  return s;
}

// Whether every line is SQL that only reads: statements that each start with SELECT or VALUES,
// and none of the shell's functions that reach files or load code (writefile, edit, readfile,
// load_extension, fts3_tokenizer). Given no line, sqlite3 reads its standard input.
bool sqlite_reads_only(const std::vector<ArgWord>& w, const std::vector<std::size_t>& lines) {
  if (lines.empty()) return false;
  for (std::size_t k : lines) {
    std::string text = w[k].value;
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    for (std::string_view reach : {"writefile", "edit", "readfile", "load_extension", "fts3_tokenizer"}) {
      if (text.find(reach) != npos) return false;
    }
    for (std::size_t from = 0; from <= text.size();) {
      const std::size_t semi = std::min(text.find(';', from), text.size());
      const std::string_view statement = std::string_view(text).substr(from, semi - from);
      const std::size_t first = statement.find_first_not_of(" \t\r\n");
      if (first != npos && !statement.substr(first).starts_with("select") &&
          !statement.substr(first).starts_with("values")) {
        return false;
      }
      from = semi + 1;
    }
  }
  return true;
}

}  // namespace

void sqlite_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  // sqlite3 writes its database (unless it is opened read-only or in memory), its journal
  // beside it even to read; inside the walls a database only read is a read.
  Collector c{w, out};
  const SqliteCommand s = read_sqlite(w);
  if (s.unknown) {
    c.unknown();
    return;
  }
  if (s.read_only || s.file.empty()) return;
  c.add(s.file);
  if (!s.lines_from_options && sqlite_reads_only(w, s.lines)) out.uses.back().walled = true;
}

std::optional<std::vector<WordRole>> sqlite_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                       const CatalogEntry&) {
  const SqliteCommand s = read_sqlite(w);
  if (s.unknown || s.file_word >= end) return std::nullopt;
  if (!s.read_only && (s.lines_from_options || !sqlite_reads_only(w, s.lines))) return std::nullopt;
  std::vector<WordRole> roles(w.size(), WordRole::Name);
  roles[s.file_word] = WordRole::Walled;
  return roles;
}

namespace {

// One line sqlite3 is given (an operand after the file, or -cmd's): a dot-command may run a
// shell command (.shell, .system, abbreviated to two letters or more), pipe into one (`|CMD`),
// or read more lines from a file (.read).
void sqlite_line(std::string_view line, OperandUse& out) {
  if (!line.starts_with('.')) return;
  const std::size_t cut = std::min(line.find_first_of(" \t"), line.size());
  const std::string_view name = line.substr(1, cut - 1);
  const std::string_view rest = cut < line.size() ? line.substr(cut + 1) : std::string_view();
  auto abbreviates = [&](std::string_view full) { return name.size() >= 2 && full.starts_with(name); };
  if (abbreviates("shell") || abbreviates("system")) {
    // sqlite3 splits the line its own way: plain words are read as the shell would.
    if (plain_words(rest)) {
      out.code.emplace_back(rest);
    } else {
      out.unreadable = true;
    }
  } else if (line.find('|') != npos || abbreviates("read")) {
    out.unreadable = true;
  }
}

}  // namespace

void sqlite_operands(const std::vector<ArgWord>& w, OperandUse& out) {
  // sqlite3 [OPTIONS] FILE [LINE…]: its operands are a database and lines of SQL, no program.
  std::fill(out.program.begin(), out.program.end(), false);
  bool file = false;
  for (std::size_t k = 1; k < w.size(); ++k) {
    std::string_view v = w[k].value;
    if (!file && v.size() > 1 && v[0] == '-') {
      v.remove_prefix(v.starts_with("--") ? 2 : 1);
      if (v == "init") out.unreadable = true;  // lines from a file
      if (v == "cmd" && k + 1 < w.size()) sqlite_line(w[k + 1].value, out);
      k += sqlite_values(v);
      continue;
    }
    if (file) sqlite_line(v, out);
    file = true;
  }
}

}  // namespace kelo::shell
