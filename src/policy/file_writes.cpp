#include "policy/file_writes.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>

namespace kelo::policy {

namespace {

using shell::ArgWord;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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
      const std::size_t sources = target_dirs.empty() && !one ? p.operands.size() - 1 : p.operands.size();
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
    if (kind == FileWrite::Kind::Read) {
      // Only a last component that starts with a dot matches the dot files there (.env*).
      const std::size_t last = v.rfind('/');
      if (v.compare(last == std::string::npos ? 0 : last + 1, 1, ".") == 0) name(join_path(dir, ".env"));
      return;
    }
    name(dir, true);
    return;
  }
  name(v);
  if (const std::size_t eq = v.find('='); eq != std::string::npos) name(v.substr(eq + 1));
  if (v.size() > 2 && v[0] == '-' && v[1] != '-') name(v.substr(2));
}

// Replaces `{}` (find -exec: every path found) by each starting point, as a whole tree.
void below_starts(std::vector<FileWrite>& ws, const std::vector<std::string>& starts) {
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
      out.push_back(std::move(t));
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

enum class WordUse : std::uint8_t { Name, Read, Skip };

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

// How each word of one command is judged: a name of what the command may change, a path it only
// reads, or neither.
std::vector<WordUse> word_uses(std::string_view name, const std::vector<ArgWord>& w, std::size_t end) {
  std::vector<WordUse> uses(w.size(), WordUse::Name);
  auto all_read = [&] { std::fill(uses.begin() + 1, uses.begin() + static_cast<std::ptrdiff_t>(end), WordUse::Read); };
  if (only_reads(name)) {
    all_read();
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

bool names_process_environment(std::string_view path) {
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  return normal.starts_with("/proc/") && base_of(normal) == "environ";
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
    if (starts && name != "find") below_starts(ws, *starts);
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
