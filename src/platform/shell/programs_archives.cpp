// Archivers: what they write (the archive, or the members they extract below a directory),
// what they read (the trees they take in), and when they only read.
#include "platform/shell/programs.hpp"

#include <algorithm>

namespace kelo::shell {

namespace {

// tar's options that take a value: as letters (in a bundle, each takes the next word in turn),
// and as long options, which tar takes abbreviated to any prefix.
constexpr std::string_view kTarValueLetters = "bfgFHIKLNTVXC";
constexpr std::string_view kTarValued[] = {
    "--file", "--directory", "--files-from", "--exclude-from", "--exclude", "--transform", "--xform", "--owner",
    "--group", "--mode", "--mtime", "--newer", "--newer-mtime", "--after-date", "--label", "--format",
    "--blocking-factor", "--record-size", "--listed-incremental", "--tape-length", "--volno-file", "--index-file",
    "--suffix", "--strip-components", "--sort", "--warning", "--exclude-tag", "--exclude-tag-all",
    "--exclude-tag-under", "--owner-map", "--group-map", "--quoting-style", "--info-script", "--new-volume-script",
    "--rmt-command", "--rsh-command", "--use-compress-program", "--to-command", "--checkpoint-action",
    "--hole-detection", "--xattrs-include", "--xattrs-exclude", "--pax-option"};

// Whether the long option `opt` (without its value) may abbreviate `full`.
bool tar_is(std::string_view opt, std::string_view full) { return opt.size() > 2 && full.starts_with(opt); }

// The word each value letter of tar's first word (`tar cbf 20 a.tar`) takes, in turn, from word 2.
std::vector<std::pair<char, std::size_t>> bundle_values(const std::vector<ArgWord>& w, std::size_t end) {
  std::vector<std::pair<char, std::size_t>> out;
  std::size_t next = 2;
  for (char o : w[1].value) {
    if (kTarValueLetters.find(o) == npos || next >= end) continue;
    out.emplace_back(o, next++);
  }
  return out;
}

bool bundled(const std::vector<ArgWord>& w, std::size_t end) {
  return end > 1 && !w[1].value.empty() && w[1].value[0] != '-';
}

// What tar does, as its writes are read.
struct TarWrites {
  bool extract = false;
  bool writes_archive = false;
  bool absolute = false;  // -P: members keep their absolute names and `..`
  bool remove_files = false;
  std::vector<std::string> dirs;
  std::vector<std::string> archives;
  // Read from the first word as tar reads it, where that differs.
  std::vector<std::string> more_dirs;
  std::vector<std::string> more_archives;
  std::size_t values_from = 1;  // the words the first word's values take end here

  void mode_letters(std::string_view letters) {
    extract = extract || letters.find('x') != npos;
    absolute = absolute || letters.find('P') != npos;
    writes_archive = writes_archive || letters.find_first_of("cruA") != npos;
  }
  // The first word, bundled letters: f and C take the words after it in turn. As tar reads it
  // every letter that takes a value takes one in turn (`tar cbf 20 a.tar`): the archive and
  // directory read that way are written too.
  void bundle(const std::vector<ArgWord>& w, Collector& c) {
    const std::string& v = w[1].value;
    mode_letters(v);
    values_from = 2;
    for (char o : v) {
      if ((o == 'f' || o == 'C') && values_from < w.size()) {
        (o == 'f' ? archives : dirs).push_back(w[values_from].value);
        if (!w[values_from].literal) c.unknown();
        ++values_from;
      }
    }
    for (const auto& [o, word] : bundle_values(w, w.size())) {
      if (o != 'f' && o != 'C') continue;
      const auto& have = o == 'f' ? archives : dirs;
      if (std::find(have.begin(), have.end(), w[word].value) != have.end()) continue;
      (o == 'f' ? more_archives : more_dirs).push_back(w[word].value);
      if (!w[word].literal) c.unknown();
    }
  }
  void long_option(const std::vector<ArgWord>& w, std::size_t& k) {
    const std::string& v = w[k].value;
    const std::size_t eq = v.find('=');
    const std::string opt = v.substr(0, eq);
    auto value = [&]() -> std::optional<std::string> {
      if (eq != npos) return v.substr(eq + 1);
      if (k + 1 < w.size()) return w[++k].value;
      return std::nullopt;
    };
    if (tar_is(opt, "--extract") || tar_is(opt, "--get")) extract = true;
    if (tar_is(opt, "--remove-files")) remove_files = true;
    if (tar_is(opt, "--absolute-names")) absolute = true;
    for (std::string_view mode : {"--create", "--append", "--update", "--catenate", "--delete"}) {
      writes_archive = writes_archive || tar_is(opt, mode);
    }
    if (tar_is(opt, "--directory")) {
      if (auto d = value()) dirs.push_back(*d);
    } else if (tar_is(opt, "--file")) {
      if (auto f = value()) archives.push_back(*f);
    }
  }
  void short_options(const std::vector<ArgWord>& w, std::size_t& k) {
    const std::string& v = w[k].value;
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
        return;
      }
      if (std::string_view("bgFHIKLNTVX").find(o) != npos) {
        if (i + 1 == v.size()) ++k;  // its value is the next word
        return;
      }
    }
  }
};

}  // namespace

namespace {

// tar's options as its argp reads them (any unambiguous prefix of a long option).
const Grammar& tar_grammar() {
  constexpr auto flag = [](std::string_view n, char s = 0) { return LongOption{n, Takes::None, s}; };
  constexpr auto value = [](std::string_view n, char s = 0) { return LongOption{n, Takes::Value, s}; };
  constexpr auto optional = [](std::string_view n) { return LongOption{n, Takes::Optional}; };
  static const Grammar g{
      "Acdrtuxg:GnSC:T:X:kUWOmpsf:F:L:MBiHV:ajJzZhK:N:PlRvw:b:I:o",
      {flag("catenate", 'A'), flag("concatenate", 'A'), flag("create", 'c'), flag("diff", 'd'), flag("compare", 'd'),
       flag("append", 'r'), flag("list", 't'), flag("update", 'u'), flag("extract", 'x'), flag("get", 'x'),
       flag("delete"), flag("test-label"), value("listed-incremental", 'g'), flag("incremental", 'G'),
       flag("seek", 'n'), flag("no-seek"), flag("sparse", 'S'), value("sparse-version"), value("directory", 'C'),
       value("files-from", 'T'), value("exclude-from", 'X'), flag("keep-old-files", 'k'), flag("skip-old-files"),
       flag("keep-newer-files"), flag("keep-directory-symlink"), flag("overwrite"), flag("overwrite-dir"),
       flag("no-overwrite-dir"), flag("recursive-unlink"), flag("unlink-first", 'U'), flag("verify", 'W'),
       flag("to-stdout", 'O'), value("to-command"), flag("ignore-command-error"), flag("no-ignore-command-error"),
       flag("touch", 'm'), flag("preserve-permissions", 'p'), flag("same-permissions", 'p'),
       flag("no-same-permissions"), flag("preserve-order", 's'), flag("same-order", 's'), flag("same-owner"),
       flag("no-same-owner"), flag("numeric-owner"), value("owner"), value("group"), value("owner-map"),
       value("group-map"), value("mode"), value("mtime"), flag("clamp-mtime"), optional("atime-preserve"),
       flag("delay-directory-restore"), flag("no-delay-directory-restore"), flag("acls"), flag("no-acls"),
       flag("selinux"), flag("no-selinux"), flag("xattrs"), flag("no-xattrs"), value("xattrs-include"),
       value("xattrs-exclude"), value("file", 'f'), flag("force-local"), value("info-script", 'F'),
       value("new-volume-script", 'F'), value("tape-length", 'L'), flag("multi-volume", 'M'), value("rmt-command"),
       value("rsh-command"), value("volno-file"), value("blocking-factor", 'b'), flag("read-full-records", 'B'),
       flag("ignore-zeros", 'i'), value("record-size"), value("format", 'H'), flag("old-archive"),
       flag("portability"), value("pax-option"), flag("posix"), value("label", 'V'), flag("auto-compress", 'a'),
       flag("no-auto-compress"), value("use-compress-program", 'I'), flag("bzip2", 'j'), flag("xz", 'J'),
       flag("lzip"), flag("lzma"), flag("lzop"), flag("gzip", 'z'), flag("gunzip", 'z'), flag("ungzip", 'z'),
       flag("compress", 'Z'), flag("uncompress", 'Z'), flag("zstd"), value("add-file"), flag("backup"),
       value("hole-detection"), flag("dereference", 'h'), flag("hard-dereference"), value("starting-file", 'K'),
       value("newer", 'N'), value("after-date", 'N'), value("newer-mtime"), flag("one-file-system"),
       optional("one-top-level"), flag("absolute-names", 'P'), value("suffix"), value("exclude"),
       flag("exclude-backups"), flag("exclude-caches"), flag("exclude-caches-all"), flag("exclude-caches-under"),
       value("exclude-ignore"), value("exclude-ignore-recursive"), value("exclude-tag"), value("exclude-tag-all"),
       value("exclude-tag-under"), flag("exclude-vcs"), flag("exclude-vcs-ignores"), flag("recursion"),
       flag("no-recursion"), flag("anchored"), flag("no-anchored"), flag("ignore-case"), flag("no-ignore-case"),
       flag("wildcards"), flag("no-wildcards"), flag("wildcards-match-slash"), flag("no-wildcards-match-slash"),
       flag("null"), flag("no-null"), flag("unquote"), flag("no-unquote"), flag("verbatim-files-from"),
       flag("no-verbatim-files-from"), value("strip-components"), value("transform"), value("xform"),
       flag("check-device"), flag("no-check-device"), value("index-file"), flag("check-links", 'l'),
       optional("checkpoint"), value("checkpoint-action"), flag("full-time"), flag("ignore-failed-read"),
       optional("occurrence"), flag("restrict"), flag("show-defaults"), flag("show-omitted-dirs"),
       flag("show-snapshot-field-ranges"), flag("show-transformed-names"), flag("show-stored-names"),
       optional("totals"), flag("utc"), flag("verbose", 'v'), value("warning"), flag("interactive", 'w'),
       flag("confirmation", 'w'), value("quote-chars"), value("no-quote-chars"), value("quoting-style"),
       value("sort"), value("level"), flag("block-number", 'R'), flag("help"), flag("usage"), flag("version")}};
  return g;
}

// What one of tar's options tells it to run: a command run by `sh -c` (the compressor, the
// command fed each member, the volume script, a checkpoint's exec= action), or a program for
// remote archives, which it runs with words of its own.
void tar_runs(Walk& walk, const OptionsRead::Option& opt) {
  if (one_of(opt.name, {"use-compress-program", "to-command", "info-script", "new-volume-script"})) {
    walk.option_code(opt, false, true);
  } else if (opt.name == "checkpoint-action" && opt.value && opt.value->starts_with("exec=")) {
    const std::string& word = walk.w[opt.value_attached ? opt.word : opt.word + 1].value;
    walk.attached_code(opt.value_attached ? opt.word : opt.word + 1,
                       std::string_view(word).substr(0, word.size() - opt.value->size() + 5));
  } else if (one_of(opt.name, {"rsh-command", "rmt-command"})) {
    walk.out.unreadable = true;
  }
}

}  // namespace

bool runs_tar(Walk& walk, const CatalogEntry&) {
  const auto& w = walk.w;
  std::size_t from = walk.k + 1;
  if (from < w.size() && !w[from].value.empty() && w[from].value[0] != '-') {
    // Bundled letters (`tar cIf CMD a.tar`): each that takes a value takes the next word in turn.
    std::size_t next = from + 1;
    for (char letter : w[from].value) {
      if (kTarValueLetters.find(letter) == npos || next >= w.size()) continue;
      const std::string name = letter == 'I' ? "use-compress-program" : letter == 'F' ? "info-script" : "";
      if (!name.empty()) tar_runs(walk, {name, w[next].value, next - 1, false});
      ++next;
    }
    from = next;
  }
  const OptionsRead o = read_options(w, from, tar_grammar());
  for (const auto& opt : o.options) tar_runs(walk, opt);
  return false;
}

bool runs_zip(Walk& walk, const CatalogEntry&) {
  // -TT CMD (--unzip-command CMD) tests the archive by running CMD through the shell.
  const auto& w = walk.w;
  for (std::size_t k = walk.k + 1; k < w.size(); ++k) {
    if ((w[k].value == "-TT" || w[k].value == "--unzip-command") && k + 1 < w.size()) walk.code({k + 1}, false, true);
    if (w[k].value.starts_with("--unzip-command=")) walk.attached_code(k, "--unzip-command=");
  }
  return false;
}

void tar_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  // Extraction writes the archive's members below each -C directory (or here), under the names
  // the archive gives; the other modes that write write the archive.
  Collector c{w, out};
  TarWrites t;
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (v == "--") break;
    if (k == 1 && !v.empty() && v[0] != '-') {
      t.bundle(w, c);
      k = t.values_from - 1;
      continue;
    }
    if (v.starts_with("--")) {
      t.long_option(w, k);
    } else if (v.size() >= 2 && v[0] == '-') {
      t.short_options(w, k);
    }
  }
  if (t.remove_files && !t.extract) {
    // The files it takes in are removed afterwards (relative to the -C directories).
    if (!t.dirs.empty()) c.unknown();
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (w[k].value.empty() || w[k].value[0] == '-' || k < t.values_from) continue;
      if (std::find(t.archives.begin(), t.archives.end(), w[k].value) != t.archives.end()) continue;
      c.add_word(k, true);
    }
  }
  if (t.extract) {
    if (t.absolute) c.unknown();
    if (t.dirs.empty()) t.dirs.emplace_back(".");
    for (const auto& d : t.dirs) c.add_value(d, true);
    for (const auto& d : t.more_dirs) c.add_value(d, true);
  }
  if (t.writes_archive) {
    for (const auto* list : {&t.archives, &t.more_archives}) {
      for (const auto& a : *list) {
        if (a != "-") c.add_value(a);
      }
    }
  }
}

std::optional<std::vector<WordRole>> tar_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                    const CatalogEntry&) {
  // An archive being made reads what it takes in (the archive is a write); one that removes
  // them, extracts, or runs a program of its own does not only read. Any letter of an option
  // word counts.
  bool create = false;
  for (std::size_t k = 1; k < end; ++k) {
    const std::string& v = w[k].value;
    if (!w[k].literal) continue;
    if (v.starts_with("--")) {
      for (std::string_view bad : {"--extr", "--get", "--remove", "--use-compress", "--to-command",
                                   "--checkpoint-action", "--info-script", "--new-volume", "--rsh-command", "--delete",
                                   "--app", "--upd", "--cat", "--diff", "--compare"}) {
        if (v.starts_with(bad)) return std::nullopt;
      }
      if (v.starts_with("--create")) create = true;
    } else if ((v.size() > 1 && v[0] == '-') || k == 1) {
      if (v.find('c') != npos) create = true;
      if (v.find_first_of("xruAdIF") != npos) return std::nullopt;
    }
  }
  if (!create) return std::nullopt;
  std::vector<WordRole> roles(w.size(), WordRole::Name);
  std::fill(roles.begin() + 1, roles.begin() + static_cast<std::ptrdiff_t>(end), WordRole::Read);
  return roles;
}

namespace {

// tar's words as its reads are read: members, -C trees, and whether it creates.
struct TarReads {
  const std::vector<ArgWord>& w;
  std::size_t end;
  Paths& out;
  bool create = false;
  std::vector<std::size_t> members = {};
  std::optional<std::string> listed = {};  // the word of -T or --files-from: the members a file names

  void long_option(std::size_t& k) {
    const std::string& v = w[k].value;
    const std::size_t eq = v.find('=');
    const std::string opt = v.substr(0, eq);
    if (tar_is(opt, "--create")) create = true;
    if (tar_is(opt, "--files-from")) listed = eq != npos || k + 1 >= end ? v : v + " " + w[k + 1].value;
    const bool valued = std::any_of(std::begin(kTarValued), std::end(kTarValued),
                                    [&](std::string_view full) { return tar_is(opt, full); });
    if (tar_is(opt, "--directory")) {
      if (eq != npos) {
        read_tree(out, v.substr(eq + 1));
      } else if (k + 1 < end) {
        read_tree_word(out, k + 1);
      }
    }
    if (valued && eq == npos) ++k;
  }
  void short_options(std::size_t& k) {
    const std::string& v = w[k].value;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char o = v[i];
      if (o == 'c') create = true;
      if (kTarValueLetters.find(o) == npos) continue;
      if (o == 'T') listed = i + 1 < v.size() || k + 1 >= end ? v : v + " " + w[k + 1].value;
      if (i + 1 < v.size()) {
        if (o == 'C') read_tree(out, v.substr(i + 1));
      } else {
        if (o == 'C' && k + 1 < end) read_tree_word(out, k + 1);
        ++k;
      }
      return;
    }
  }
  void read() {
    for (std::size_t k = 1; k < end; ++k) {
      const std::string& v = w[k].value;
      if (k == 1 && bundled(w, end)) {
        create = v.find('c') != npos;
        std::size_t next = 2;
        for (const auto& [o, word] : bundle_values(w, end)) {
          if (o == 'T') listed = "-T " + w[word].value;
          if (o == 'C') read_tree_word(out, word);
          next = word + 1;
        }
        k = next - 1;
      } else if (v == "--") {
        for (++k; k < end; ++k) members.push_back(k);
      } else if (v.starts_with("--")) {
        long_option(k);
      } else if (v.size() < 2 || v[0] != '-') {
        members.push_back(k);
      } else {
        short_options(k);
      }
    }
  }
};

}  // namespace

void tar_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry&, Paths& out) {
  // Members: the words that are no option, option value or archive; -C DIR reads below DIR.
  TarReads r{w, end, out};
  r.read();
  if (r.create) {
    for (std::size_t k : r.members) read_tree_word(out, k);
  }
  // The members a file names: read when the archive is made, else what is taken out of it.
  if (r.listed && r.create) read_listed(out, *r.listed);
  if (r.listed && !r.create) out.unknown = true;
}

void zip_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  // zip ARCHIVE FILES…: the archive (".zip" appended when it has no suffix) is written; -m
  // removes the files it takes in.
  Collector c{w, out};
  std::optional<std::size_t> archive;
  bool moves = false;
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (v.size() > 1 && v[0] == '-') {
      if (v == "--move" || (v[1] != '-' && v.find('m') != npos)) moves = true;
      if (one_of(v, {"-b", "-n", "-t", "-tt", "-O", "-P", "-Z", "-s", "-TT", "--temp-path", "--output-file",
                     "--unzip-command"})) {
        if (k + 1 < w.size() && one_of(v, {"-b", "-O", "--temp-path", "--output-file"})) {
          c.add_word(k + 1, v == "-b" || v == "--temp-path");
        }
        ++k;
      }
      if (one_of(v, {"-x", "-i", "--exclude", "--include"})) break;  // patterns follow
      continue;
    }
    if (!archive) {
      archive = k;
      if (c.known(k)) {
        c.add(v);
        if (base_of(v).find('.') == npos) c.add(v + ".zip");
      }
    } else if (moves) {
      c.add_word(k, true);
    }
  }
}

std::optional<std::vector<WordRole>> zip_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                    const CatalogEntry&) {
  // An archive being made reads what it takes in; one that removes them (-m) or tests itself
  // with a program of its choosing (-T, --unzip-command) does not only read.
  for (std::size_t k = 1; k < end; ++k) {
    const std::string& v = w[k].value;
    if (!w[k].literal) continue;
    if (v.size() > 1 && v[0] == '-' &&
        (v == "--move" || v.starts_with("-T") || v.starts_with("--unzip-command") ||
         (v[1] != '-' && v.find('m') != npos))) {
      return std::nullopt;
    }
  }
  std::vector<WordRole> roles(w.size(), WordRole::Name);
  std::fill(roles.begin() + 1, roles.begin() + static_cast<std::ptrdiff_t>(end), WordRole::Read);
  return roles;
}

void zip_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry&, Paths& out) {
  // zip [OPTIONS] ARCHIVE FILES…: -r reads the trees of its files, -R the directory's.
  bool recursive = false;
  bool here_too = false;
  std::optional<std::size_t> archive;
  std::vector<std::size_t> files;
  for (std::size_t k = 1; k < end; ++k) {
    const std::string& v = w[k].value;
    if (v.size() > 1 && v[0] == '-') {
      if (one_of(v, {"-x", "-i", "--exclude", "--include"})) break;  // patterns follow
      if (v == "-@" || v == "--names-stdin") read_listed(out, v);
      if (v == "--recurse-paths" || (v[1] != '-' && v.find('r') != npos)) recursive = true;
      if (v == "--recurse-patterns" || (v[1] != '-' && v.find('R') != npos)) here_too = true;
      if (v[1] != '-' && v.find('@') != npos && v != "-@") read_listed(out, v);
      if (one_of(v, {"-b", "-n", "-t", "-tt", "-O", "-P", "-Z", "-s", "-TT", "--temp-path", "--output-file",
                     "--unzip-command"})) ++k;
      continue;
    }
    if (!archive) {
      archive = k;
    } else {
      files.push_back(k);
    }
  }
  if (here_too) read_tree(out, ".");
  if (recursive) {
    for (std::size_t k : files) read_tree_word(out, k);
  }
}

void unzip_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  // The members land below the -d directory (or here), under the names the archive gives.
  Collector c{w, out};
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
    } else if (v.find_first_of("ltvpzZ") != npos && v.find('d') == npos) {
      writes = false;
    } else if (v.find(':') != npos) {
      c.unknown();  // -: keeps the members' `../`
    }
  }
  if (writes) c.add(dir, true);
}

void seven_zip_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry&, Paths& out) {
  // 7z a|u ARCHIVE [FILES…] [@LIST…]: without files or lists, everything here.
  std::vector<std::size_t> operands;
  std::vector<std::size_t> lists;
  for (std::size_t k = 1; k < end; ++k) {
    const std::string& v = w[k].value;
    if (v.starts_with("-i")) out.unknown = true;  // what to take in, by wildcards of its own
    if (v.starts_with("@")) {
      lists.push_back(k);  // names from a list file
    } else if (!v.starts_with("-")) {
      operands.push_back(k);
    }
  }
  if (operands.empty() || !one_of(w[operands[0]].value, {"a", "u"})) return;
  for (std::size_t k : lists) read_listed(out, w[k].value);
  if (operands.size() <= 2 && lists.empty()) read_tree(out, ".");
  for (std::size_t i = 2; i < operands.size(); ++i) read_tree_word(out, operands[i]);
}

void cpio_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry&, Paths& out) {
  // Copy-out and pass-through read the files whose names they are fed. Copy-out to standard
  // output does nothing more; with any other option (an archive file, a remote shell, the copies
  // pass-through makes) what it reads or writes is known only when it runs.
  std::optional<std::string> reads;
  bool plain = true;
  for (std::size_t k = 1; k < end; ++k) {
    const std::string& v = w[k].value;
    const bool cluster = v.size() > 1 && v[0] == '-' && v[1] != '-';
    if (v == "--create" || v == "--pass-through" || (cluster && v.find_first_of("op") != npos)) reads = v;
    if (v == "-H" || v == "--format") {
      ++k;
    } else if (!(v == "--create" || v == "--null" || v == "--verbose" || v.starts_with("-H") ||
                 v.starts_with("--format=") || (cluster && v.find_first_not_of("o0vcaBLV", 1) == npos))) {
      plain = false;
    }
  }
  if (!reads) return;
  if (plain) {
    read_listed(out, *reads);
  } else {
    out.unknown = true;
  }
}

}  // namespace kelo::shell
