#include "policy/file_writes.hpp"

#include <filesystem>
#include <initializer_list>
#include <optional>

namespace kelo::policy {

namespace {

using shell::ArgWord;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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
    out.push_back({std::move(path), tree});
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

  if (name == "tee") {
    Parsed p = parse_options(w, {"", "", {}, {"--output-error"}, {"--append", "--ignore-interrupts"}});
    c.add_operands(p);
  } else if (name == "cp" || name == "mv" || name == "ln" || name == "install") {
    const bool is_install = name == "install";
    OptionSpec spec{is_install ? "gmoSt" : "St",
                    "",
                    {"--target-directory", "--suffix", "--mode", "--owner", "--group", "--strip-program",
                     "--no-preserve", "--sparse"},
                    {"--backup", "--reflink", "--preserve", "--context"},
                    {"--recursive", "--archive", "--no-target-directory", "--directory", "--force", "--symbolic",
                     "--verbose", "--interactive", "--no-clobber", "--update", "--parents", "--link"}};
    Parsed p = parse_options(w, spec);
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
    if (name == "mv") {
      // The sources are removed from where they were.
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
      for (std::size_t i = script_given ? 0 : 1; i < p.operands.size(); ++i) c.add_word(p.operands[i]);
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
      if (!remote) c.add_word(dest, true);
    }
  }
  return std::move(c.out);
}

}  // namespace kelo::policy
