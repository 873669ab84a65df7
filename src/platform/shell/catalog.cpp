// The catalog's engine: the option reader every walker uses, and the interpreters of the data
// of an entry (wrappers, writers, readers). The entries themselves are in catalog_table.cpp.
#include "platform/shell/catalog.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/shell/programs.hpp"

namespace kelo::shell {

// Exact comparison with each listed string; an empty list gives false.
bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_digits(std::string_view s) {
  // An empty string is no number, and only ASCII digits count, so a sign or a space fails: "12"
  // gives true, "-1" gives false.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- Options as GNU getopt_long reads them ----------------------------------------------------

const OptionsRead::Option* OptionsRead::find(std::string_view name) const {
  // Returns the first option of that name in word order; null when there is none.
  for (const Option& o : options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const OptionsRead::Option* OptionsRead::last(std::string_view name) const {
  // Scans every option so that the last one of that name is returned; null when there is none.
  const Option* found = nullptr;
  for (const Option& o : options) {
    if (o.name == name) found = &o;
  }
  return found;
}

std::vector<std::string> OptionsRead::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Option& o : options) {
    // Options read without a value are skipped, so a flag given twice adds nothing.
    if (o.name == name && o.value) out.push_back(*o.value);
  }
  return out;
}

namespace {

// One getopt-style reading of the words w from a start index. r collects the options, the operand
// indices and where the reading ended. permute decides whether operands may stand among the
// options. shorts is the short-option spec with any leading '+' removed.
struct Reader {
  const std::vector<ArgWord>& w;
  const Grammar& g;
  Reading reading;
  bool permute;
  std::string_view shorts;
  OptionsRead r;

  std::optional<Takes> short_takes(char c) const {
    const std::size_t at = shorts.find(c);
    // ':' is the spec's own marker and never an option letter.
    if (c == ':' || at == npos) return std::nullopt;
    if (at + 1 < shorts.size() && shorts[at + 1] == ':') {
      // A letter follows getopt's spec: "o:" takes a value and "o::" an optional one, e.g. shorts
      // "ab:c::" gives a None, b Value and c Optional.
      return at + 2 < shorts.size() && shorts[at + 2] == ':' ? Takes::Optional : Takes::Value;
    }
    return Takes::None;
  }
  std::string long_of(char c) const {
    for (const LongOption& l : g.longs) {
      // A short letter is recorded under its long name when the grammar pairs them, so -o and
      // --output land under one name; an unpaired letter keeps the letter as its name.
      if (l.short_name == c) return std::string(l.name);
    }
    return std::string(1, c);
  }
  // The long option `given` abbreviates; `ambiguous` when it may be two of them.
  const LongOption* resolve(std::string_view given, bool& ambiguous) const {
    const LongOption* match = nullptr;
    ambiguous = false;
    for (const LongOption& l : g.longs) {
      if (l.name == given) {
        // An exact name wins over any prefix match, even one already flagged ambiguous.
        ambiguous = false;
        return &l;
      }
      if (l.name.starts_with(given)) {
        // Two names of the same option (--wait, --timeout) are no ambiguity, as getopt_long has it.
        const bool same = match && ((match->short_name != 0 && match->short_name == l.short_name &&
                                     match->takes == l.takes) ||
                                    match->name == l.name);
        // e.g. longs "verbose" and "version" with given "ver": the second prefix match differs in
        // both name and letter, so ambiguous turns true, and the first match is kept.
        ambiguous = ambiguous || (match != nullptr && !same);
        match = match ? match : &l;
      }
    }
    return match;
  }
  // Word j, a long option; false when the reading ends there.
  bool long_option(std::size_t& j) {
    const std::string& v = w[j].value;
    const std::size_t eq = v.find('=');
    // The name lies between the leading "--" and the first '=', if there is one: "--out=x" gives
    // "out".
    const std::string_view given = std::string_view(v).substr(2, eq == npos ? npos : eq - 2);
    bool ambiguous = false;
    const LongOption* match = resolve(given, ambiguous);
    if (ambiguous) {
      r.unknown = true;
      // When reading for what runs, an ambiguous option ends the reading at its word; when reading
      // for paths, the reading goes on and the option is recorded under the name as given.
      if (reading == Reading::Runs) {
        r.end = j;
        return false;
      }
      match = nullptr;
    }
    // Read for its paths, an option the grammar does not name keeps its dashes: it is none of
    // the options the program is known by, long or short.
    std::string name = match ? std::string(match->name)
                       : reading == Reading::Paths ? "--" + std::string(given)
                                                   : std::string(given);
    OptionsRead::Option o{std::move(name), std::nullopt, j, false};
    if (eq != npos) {
      o.value = v.substr(eq + 1);
      o.value_attached = true;
    } else if (match && match->takes == Takes::Value && j + 1 < w.size()) {
      o.value = w[++j].value;
    }
    r.options.push_back(std::move(o));
    ++j;
    return true;
  }
  void short_options(std::size_t& j) {
    const std::string& v = w[j].value;
    // A cluster such as -abc is read letter by letter from index 1; the first letter that takes a
    // value uses up the rest of the word, or the next word, and ends the cluster.
    for (std::size_t c = 1; c < v.size(); ++c) {
      const std::optional<Takes> takes = short_takes(v[c]);
      OptionsRead::Option o{long_of(v[c]), std::nullopt, j, false};
      if (takes && *takes != Takes::None) {
        // e.g. with "o:", -ofile gives o="file" attached, while -o file takes the next word and
        // steps over it.
        if (c + 1 < v.size()) {
          o.value = v.substr(c + 1);
          o.value_attached = true;
        } else if (*takes == Takes::Value && j + 1 < w.size()) {
          o.value = w[++j].value;
        }
        r.options.push_back(std::move(o));
        break;
      }
      r.options.push_back(std::move(o));
    }
    ++j;
  }
  OptionsRead read(std::size_t j) {
    while (j < w.size()) {
      const std::string& v = w[j].value;
      // "--" ends the options: every later word is an operand, and end points just past it.
      if (v == "--") {
        for (std::size_t i = j + 1; i < w.size(); ++i) r.operands.push_back(i);
        r.end = j + 1;
        return std::move(r);
      }
      // A lone "-", any word not starting with '-', and, when reading for paths, any word that was
      // not literal are all operands.
      if (v.size() < 2 || v[0] != '-' || (reading == Reading::Paths && !w[j].literal)) {
        // Without permutation, the first operand stops the option reading, and it and every later
        // word become operands.
        if (!permute) {
          for (std::size_t i = j; i < w.size(); ++i) r.operands.push_back(i);
          r.end = j;
          return std::move(r);
        }
        r.operands.push_back(j++);
        continue;
      }
      if (v.starts_with("--")) {
        if (!long_option(j)) return std::move(r);
        continue;
      }
      short_options(j);
    }
    r.end = j;
    return std::move(r);
  }
};

}  // namespace

OptionsRead read_options(const std::vector<ArgWord>& w, std::size_t from, const Grammar& g, Reading reading) {
  // A short spec that starts with '+' stops at the first operand, as getopt's POSIX mode does; the
  // '+' is then stripped from the spec given to the reader.
  const bool permute = g.shorts.empty() || g.shorts[0] != '+';
  Reader reader{w, g, reading, permute, permute ? g.shorts : g.shorts.substr(1), {}};
  return reader.read(from);
}

OptionsRead read_builtin_options(const std::vector<ArgWord>& w, std::size_t from, std::string_view shorts) {
  // Builtins take no long options and stop at their first operand, so the spec is prefixed with
  // '+'.
  const std::string stops_at_operands = std::string("+").append(shorts);
  const Grammar g{stops_at_operands, {}};
  return read_options(w, from, g);
}

// ---- Wrappers ----------------------------------------------------------------------------------

namespace {

bool is_code_role(Role r) {
  // These roles carry code or a command line to be walked; every other role names a place.
  return r == Role::BashCode || r == Role::PosixCode || r == Role::PipedCode || r == Role::Command ||
         r == Role::EditorCommand;
}

void apply_code(Walk& walk, const OptionsRead& o, const OptionRole& role) {
  for (const auto& opt : o.options) {
    if (opt.name != role.option) continue;
    if (role.role == Role::PipedCode) {
      // Only a value beginning with '|' or '!' is a command; output_value treats the same values
      // as no file.
      if (opt.value && (opt.value->starts_with("|") || opt.value->starts_with("!"))) walk.piped_code(opt);
    } else if (role.role == Role::EditorCommand) {
      if (!opt.value) continue;
      if (opt.value_attached) {
        // An attached command starts inside the option's own word, at the word's length minus the
        // value's, e.g. the word "-cls" with the value "ls" starts at offset 2.
        editor_command(walk, opt.word, walk.w[opt.word].value.size() - opt.value->size());
      } else {
        editor_command(walk, opt.word + 1, 0);
      }
    } else if (role.role == Role::Command) {
      if (!opt.value) continue;
      walk.command_text(*opt.value);
      // Split again by the program, as the renderer does not follow.
      const std::size_t word = opt.value_attached ? opt.word : opt.word + 1;
      // The word that holds the command is marked opaque unless it was synthesized, since the
      // program splits its content again itself.
      if (walk.at(word) != kSynthesized) walk.out.opaque.push_back(walk.at(word));
    } else {
      walk.option_code(opt, role.role == Role::BashCode, true);
    }
  }
}

void apply_place(Walk& walk, const OptionsRead& o, const OptionRole& role) {
  // Only the last occurrence of a place option is applied.
  const OptionsRead::Option* given = o.last(role.option);
  if (!given) return;
  switch (role.role) {
    case Role::Directory:
      walk.change_directory(walk.value_word(given));
      break;
    case Role::DirectoryNotHome: {
      std::optional<ArgWord> d = walk.value_word(given);
      // A value beginning with '~' is dropped, so change_directory is given nothing instead of
      // that word.
      if (d && d->value.starts_with('~')) d.reset();  // a home directory
      walk.change_directory(d);
      break;
    }
    case Role::DirectoryUnknown:
      walk.here.directory_unknown = true;
      break;
    case Role::Root:
      walk.change_root(walk.value_word(given), false);
      break;
    case Role::RootEntered:
      walk.change_root(walk.value_word(given), true);
      break;
    case Role::RootElsewhere:
      // Where in the new root the command starts is the policy's to say.
      walk.change_root(walk.value_word(given), true);
      walk.here.directory_unknown = true;
      break;
    case Role::Unreadable:
      walk.out.unreadable = true;
      break;
    default:
      break;
  }
}

}  // namespace

void apply_code_roles(Walk& walk, const OptionsRead& o, const std::vector<OptionRole>& roles) {
  for (const OptionRole& role : roles) {
    if (is_code_role(role.role)) {
      apply_code(walk, o, role);
    } else if (role.role == Role::Unreadable && o.has(role.option)) {
      walk.out.unreadable = true;
    }
  }
}

bool any_given(const OptionsRead& o, const std::vector<std::string_view>& names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return o.has(n); });
}

bool any_given(const OptionsRead& o, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return o.has(n); });
}

std::vector<std::string> values_of(const OptionsRead& o, std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (std::string_view n : names) {
    for (auto& v : o.values(n)) out.push_back(std::move(v));
  }
  return out;
}

bool run_wrapper(Walk& walk, const CatalogEntry& p, std::size_t first) {
  const Wrapper& wr = *p.wraps;
  // The runtime-arguments mark is set before any reading, so it stays even when the wrapper then
  // returns false.
  if (wr.more_arguments) walk.out.runtime_arguments = true;
  std::optional<OptionsRead> o;
  if (wr.builtin) {
    o = read_builtin_options(walk.w, first, p.options.shorts);
  } else {
    o = walk.read(first, p.options);
  }
  // When no options could be read, the wrapper stops.
  if (!o) return false;
  for (const OptionRole& role : wr.roles) {
    // Code roles run before the stop check, so code given in options is walked even when a
    // stopping option means no command follows.
    if (is_code_role(role.role)) apply_code(walk, *o, role);
  }
  if (any_given(*o, wr.stops)) return false;
  for (const OptionRole& role : wr.roles) {
    if (!is_code_role(role.role)) apply_place(walk, *o, role);
  }
  // When the wrapper names a stays_with option and that option was not given, the command is
  // marked unreadable.
  if (!wr.stays_with.empty() && !o->has(wr.stays_with)) walk.out.unreadable = true;
  if (wr.permuted) {
    // A permuted wrapper's command is its operands alone, kept in order; with no operands there is
    // nothing to walk.
    if (o->operands.empty()) return false;
    walk.keep_only(o->operands);
    walk.k = 0;
    return true;
  }
  std::size_t j = o->end;
  // Skips up to skip fixed words after the options. With digits set, skipping stops at the first
  // word that is not a number, e.g. skip 1 over ["5", "ls"] lands on "ls", while over ["ls"] it
  // stays on "ls".
  for (unsigned i = 0; i < wr.skip; ++i) {
    if (j >= walk.w.size()) return false;
    if (wr.digits && !is_digits(walk.w[j].value)) break;
    ++j;
  }
  if (wr.assignments) j = walk.skip_assignments(j);
  if (j >= walk.w.size()) {
    // No command follows the wrapper: if it runs a shell (always, or only when one of shell_with
    // was given), it is reported as feeding a shell.
    if (wr.shell && (wr.shell_with.empty() || any_given(*o, wr.shell_with))) walk.feeds_shell(true, true);
    return false;
  }
  // The walk continues at the wrapped command's first word.
  walk.k = j;
  if (wr.more_arguments) walk.more_arguments = true;
  return true;
}

// The wrapper's own options start right after its name at walk.k.
bool run_wrapper(Walk& walk, const CatalogEntry& p) { return run_wrapper(walk, p, walk.k + 1); }

// ---- Writers -----------------------------------------------------------------------------------

bool Collector::known(std::size_t k) {
  const ArgWord& a = w[k];
  // A word that was not literal, holds a pattern or starts with '~' cannot name a known path, so
  // the set is marked unknown instead.
  if (!a.literal || a.pattern || a.value.starts_with("~")) {
    paths.unknown = true;
    return false;
  }
  return true;
}

void Collector::add(std::string path, bool tree) {
  if (path.starts_with("~")) {
    paths.unknown = true;
    return;
  }
  // Writes to /dev/null, /dev/stdout or /dev/stderr change no file and are dropped.
  if (is_stream_device(path)) return;
  paths.uses.push_back({std::move(path), tree, PathUse::Kind::Write, link});
}

void Collector::add_name(std::string path) {
  // An empty name, or one starting with '~', is skipped without marking the set unknown, unlike
  // add.
  if (path.empty() || path.starts_with("~")) return;
  paths.uses.push_back({std::move(path), false, PathUse::Kind::Name});
}

void Collector::add_word(std::size_t k, bool tree) {
  if (known(k)) add(w[k].value, tree);
}

void Collector::add_operands(const OptionsRead& p, bool tree) {
  for (std::size_t k : p.operands) add_word(k, tree);
}

void Collector::add_value(const std::string& v, bool tree) {
  // An empty value names no file and is ignored.
  if (v.empty()) return;
  add(v, tree);
}

namespace {

// The values the output options of a wrapper are given, each once.
using Outputs = std::set<std::pair<std::string, std::size_t>>;

// A value an output option of a wrapper is given: a file it writes, unless it pipes instead.
void output_value(Collector& c, Role role, const std::string& value, std::size_t word, bool attached,
                  Outputs& seen) {
  // A piped command is not an output file.
  if (role == Role::PipedCode && (value.starts_with("|") || value.starts_with("!"))) return;
  // A value at a given word is recorded once, since both the getopt reading and the word-by-word
  // scan may find it.
  if (!seen.insert({value, word}).second) return;
  if (!c.known(word)) return;
  if (attached) {
    c.add_value(value);
  } else {
    c.add(value);
  }
}

// The output option `role` names, read word by word up to the first word that is no option: a
// long option takes no value in the next word but the output option itself, and a value in the
// next word that looks like an option is read as one too. So an output option is seen where a
// careless reading would see one (`--attach --output F`, `-f -o F`), whatever getopt makes of it.
bool scanned_outputs(const std::vector<ArgWord>& w, std::size_t first, const CatalogEntry& self,
                     const OptionRole& role, Collector& c, Outputs& seen) {
  // The short letter paired with the output option, if any; 0 means only the long form is looked
  // for.
  char letter = 0;
  for (const LongOption& l : self.options.longs) {
    if (l.name == role.option && l.short_name != 0) {
      letter = l.short_name;
      break;
    }
  }
  const std::string_view shorts = self.options.shorts;
  bool given = false;
  // The value in the next word: taken (and stepped over) unless it looks like an option.
  auto next_value = [&](std::size_t& k) -> std::optional<std::size_t> {
    if (k + 1 >= w.size()) return std::nullopt;
    // A next word not starting with '-' is stepped over; one that does start with '-' is reported
    // but left for the loop to read as an option too, e.g. -o -x reports "-x" and then reads -x.
    if (!w[k + 1].value.starts_with("-")) return ++k;
    return k + 1;
  };
  for (std::size_t k = first; k < w.size() && w[k].value.starts_with("-"); ++k) {
    const std::string& v = w[k].value;
    if (v.starts_with("--")) {
      const std::size_t eq = v.find('=');
      if (std::string_view(v).substr(2, eq == npos ? npos : eq - 2) != role.option) continue;
      // (Without its value it names nothing.)
      if (eq != npos) {
        given = true;
        output_value(c, role.role, v.substr(eq + 1), k, true, seen);
      } else if (const auto at = next_value(k)) {
        given = true;
        output_value(c, role.role, w[*at].value, *at, false, seen);
      }
      continue;
    }
    for (std::size_t i = 1; i < v.size(); ++i) {
      // Letters that take no value are passed over; the first letter that takes one ends the
      // cluster, whether or not it is the output letter.
      const std::size_t at = v[i] == ':' ? npos : shorts.find(v[i]);
      if (at == npos || at + 1 >= shorts.size() || shorts[at + 1] != ':') continue;
      const bool output = v[i] == letter;
      given = given || output;
      if (i + 1 < v.size()) {
        if (output) output_value(c, role.role, v.substr(i + 1), k, true, seen);
      } else if (const auto word = next_value(k)) {
        if (output) output_value(c, role.role, w[*word].value, *word, false, seen);
      }
      break;
    }
  }
  return given;
}

}  // namespace

bool wrapper_outputs(const std::vector<ArgWord>& w, std::size_t first, const CatalogEntry& self, Collector& c) {
  // Read as the walker reads for what runs; an unknown option makes the written set unknown.
  const OptionsRead o = read_options(w, first, self.options);
  if (o.unknown) c.unknown();
  bool given = false;
  Outputs seen;
  for (const OptionRole& role : self.wraps->roles) {
    if (role.role != Role::Written && role.role != Role::PipedCode) continue;
    for (const auto& opt : o.options) {
      if (opt.name != role.option || !opt.value) continue;
      const std::size_t word = opt.value_attached ? opt.word : opt.word + 1;
      output_value(c, role.role, *opt.value, word, opt.value_attached, seen);
    }
    // Both readings feed one seen set, so a file found by both is recorded once; given comes from
    // the word scan alone.
    given = scanned_outputs(w, first, self, role, c, seen) || given;
  }
  return given;
}

namespace {

bool writes_by_role(const CatalogEntry& p) {
  // An entry counts as a writer by role when its wrapper has an output option or a piped-code
  // option.
  return p.wraps && std::any_of(p.wraps->roles.begin(), p.wraps->roles.end(), [](const OptionRole& r) {
           return r.role == Role::Written || r.role == Role::PipedCode;
         });
}

// A writer by its entry's data: its operands (or one of them), the values of options, and the
// files a wrapper's options name, read as the runs walker reads them.
void data_writes(const std::vector<ArgWord>& w, const CatalogEntry& p, Paths& out) {
  Collector c{w, out};
  if (writes_by_role(p)) {
    // A wrapper's writes are its output options alone; its operands and written lists are not
    // looked at.
    wrapper_outputs(w, 1, p, c);
    return;
  }
  const OptionsRead o = read_options(w, 1, p.options, Reading::Paths);
  // The files a list names are written only by a program that writes its operands.
  if (o.unknown || (p.operands_written && any_given(o, p.lists_with))) c.unknown();
  if (p.operands_written) {
    const bool tree = std::any_of(p.tree_with.begin(), p.tree_with.end(), [&](std::string_view n) { return o.has(n); });
    if (!p.only_first_written) {
      c.add_operands(o, tree);
    } else if (o.operands.size() > p.first_written) {
      c.add_word(o.operands[p.first_written], tree);
    }
  }
  for (std::string_view name : p.written) {
    for (const auto& v : o.values(name)) c.add_value(v);
  }
}

bool writes_anything(const CatalogEntry& p) {
  // An entry with none of these is skipped by program_writes without being read.
  return p.writes || p.operands_written || !p.written.empty() || writes_by_role(p);
}

}  // namespace

std::string copy_name(std::string_view source) {
  while (source.size() > 1 && source.back() == '/') source.remove_suffix(1);
  const std::size_t slash = source.rfind('/');
  std::string_view last = slash == npos ? source : source.substr(slash + 1);
  // These name no new entry, so an empty name is returned, e.g. for "a/.." or "/".
  if (last == "." || last == ".." || last == "/") return {};
  return std::string(last);
}

std::string join_path(std::string_view dir, std::string_view name) {
  // e.g. ("a", "b") gives "a/b", ("a/", "b") gives "a/b", and an empty name leaves the directory
  // as it is.
  if (name.empty()) return std::string(dir);
  if (!dir.empty() && dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string dir_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // With no slash the answer is the current directory, e.g. "f" gives "."; a slash only at the
  // start gives "/", e.g. "/f".
  if (slash == npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string base_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Everything after the last slash, so "a/" gives an empty base.
  return std::string(slash == npos ? path : path.substr(slash + 1));
}

bool is_stream_device(std::string_view path) {
  // Normalised lexically, with no file system access, so "/dev/../dev/null" matches, but a link to
  // /dev/null does not.
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  return normal == "/dev/null" || normal == "/dev/stdout" || normal == "/dev/stderr";
}

std::optional<int> own_descriptor(std::string_view path) {
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  constexpr std::pair<std::string_view, int> kStreams[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
  for (const auto& [name, fd] : kStreams) {
    if (normal == name) return fd;
  }
  for (std::string_view dir : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (!normal.starts_with(dir)) continue;
    const std::string_view n = std::string_view(normal).substr(dir.size());
    // At most nine digits keeps stoi within int range, e.g. "/proc/self/fd/3" gives 3 and
    // "/dev/fd/x" gives nothing.
    if (n.empty() || n.size() > 9 || !is_digits(n)) return std::nullopt;
    return std::stoi(std::string(n));
  }
  return std::nullopt;
}

bool is_venv_activation(std::string_view path) {
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  // Matched by name after normalising, so "./.venv/bin/activate" counts, and so does the .venv
  // under any directory.
  return normal == ".venv/bin/activate" || normal.ends_with("/.venv/bin/activate");
}

bool plain_words(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" _-./:@%+,=").find(c) != npos;
  });
}

std::optional<ScriptShell> script_shell(std::string_view head) {
  // Only the first line matters; with no newline the line is the whole head.
  const std::string_view line = head.substr(0, head.find('\n'));
  if (!head.starts_with("#!")) {
    // A binary (an executable of the system, or a NUL in its first line, which bash refuses);
    // any other file the shell runs itself when the system cannot.
    if (head.starts_with("\x7f" "ELF") || line.find('\0') != npos) return std::nullopt;
    return ScriptShell{};
  }
  // `#!INTERPRETER [ARGUMENT]`, or `#!/usr/bin/env [-S] [NAME=VALUE…] PROGRAM …`.
  std::vector<std::string_view> words;
  // Split on space, tab and carriage return; runs of blanks give no empty words.
  for (std::size_t i = 2; i < line.size();) {
    const std::size_t end = std::min(line.find_first_of(" \t\r", i), line.size());
    if (end > i) words.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  std::size_t k = 0;
  if (k < words.size() && command_name(words[k]) == "env") {
    ++k;
    // env's options and NAME=VALUE words are stepped over to reach the program, e.g.
    // "#!/usr/bin/env -S FOO=1 python3" reaches python3.
    while (k < words.size() && (words[k].starts_with("-") || words[k].find('=') != npos)) {
      if (one_of(words[k], {"-u", "-C", "--unset", "--chdir"})) ++k;  // their value is the next word
      ++k;
    }
  }
  if (k >= words.size()) return std::nullopt;
  const std::string_view name = command_name(words[k]);
  const CatalogEntry* p = find_program(name);
  // Only an interpreter that the catalog marks as a shell gives a result; any other interpreter
  // gives nothing.
  if (!p || !p->shell) return std::nullopt;
  const bool bash = name == "bash";
  // sh shares bash's first flag, and every shell but bash sets the second, e.g. "#!/bin/sh" gives
  // both true and "#!/bin/bash" gives true and false.
  return ScriptShell{bash || name == "sh", !bash};
}

// ---- Readers -----------------------------------------------------------------------------------

void read_tree_word(Paths& out, std::size_t k) { out.uses.push_back({{}, true, PathUse::Kind::Read, false, k}); }

void read_tree(Paths& out, std::string path) { out.uses.push_back({std::move(path), true, PathUse::Kind::Read}); }

void read_listed(Paths& out, std::string shown) {
  PathUse u{std::move(shown), true, PathUse::Kind::Read};
  // The option's text, as shown on the command line, is kept as the use's path and marked as a
  // project listing.
  u.project = true;
  out.uses.push_back(std::move(u));
}

namespace {

// A search (grep -r, rg): the first operand is the pattern unless an option gave one; no path
// left: the directory.
void search_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry& p, Paths& out) {
  // Only the words before end belong to this command, so a copy of them is read.
  const std::vector<ArgWord> own(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end));
  const OptionsRead o = read_options(own, 1, p.options, Reading::Paths);
  // A program that searches recursively only with some option reads no trees when none of those
  // options is given.
  if (!p.recursive_with.empty() && !any_given(o, p.recursive_with)) return;
  // When an option gave the pattern, every operand is a path; otherwise the first operand is the
  // pattern, e.g. grep -r foo src reads src, and grep -r foo reads ".".
  const std::size_t first = any_given(o, p.pattern_with) ? 0 : 1;
  if (o.operands.size() <= first) read_tree(out, ".");
  for (std::size_t i = first; i < o.operands.size(); ++i) read_tree_word(out, o.operands[i]);
}

}  // namespace

// ---- Lookup ------------------------------------------------------------------------------------

namespace {

struct Index {
  std::unordered_map<std::string_view, const CatalogEntry*> by_name;
  std::vector<const CatalogEntry*> families;
};

const Index& index() {
  // Built once, on first use, as a function-local static; each name maps to its entry, and entries
  // with a named matcher are kept apart for names that no table holds.
  static const Index built = [] {
    Index i;
    for (const CatalogEntry& p : programs()) {
      // emplace keeps the first entry for a name, so a later entry that shares the name does not
      // replace it.
      for (std::string_view n : p.names) i.by_name.emplace(n, &p);
      if (p.named) i.families.push_back(&p);
    }
    return i;
  }();
  return built;
}

}  // namespace

const CatalogEntry* find_program(std::string_view name) {
  const Index& i = index();
  if (auto it = i.by_name.find(name); it != i.by_name.end()) return it->second;
  // Exact names are tried first; only then does each family's matcher run, in catalog order.
  for (const CatalogEntry* p : i.families) {
    if (p->named(name)) return p;
  }
  return nullptr;
}

const CatalogEntry* program_of(const std::vector<ArgWord>& words) {
  // The program is looked up by the command_name of the first word; no words means no program.
  return words.empty() ? nullptr : find_program(command_name(words[0].value));
}

Paths program_writes(const std::vector<ArgWord>& words) {
  Paths out;
  const CatalogEntry* p = program_of(words);
  // An unknown program, or one that writes nothing, leaves the result empty.
  if (!p || !writes_anything(*p)) return out;
  // An entry's own writer function takes precedence over the reading driven by its data.
  if (p->writes) {
    p->writes(words, *p, out);
  } else {
    data_writes(words, *p, out);
  }
  return out;
}

std::vector<WordRole> program_word_roles(const std::vector<ArgWord>& words, std::size_t end) {
  // Every word starts as a name; only words 1 to end - 1 are changed below, so the command word
  // and any word from end on stay names.
  std::vector<WordRole> roles(words.size(), WordRole::Name);
  const CatalogEntry* p = program_of(words);
  if (!p) return roles;
  if (p->words != WordRole::Name) {
    std::fill(roles.begin() + 1, roles.begin() + static_cast<std::ptrdiff_t>(end), p->words);
  } else if (p->home_operand) {
    // The home directory, where the command alone goes, is no name of the project's.
    for (std::size_t k = 1; k < end; ++k) {
      if (names_home(words[k])) roles[k] = WordRole::Skip;
    }
  } else if (p->word_roles) {
    // An entry's own roles replace the defaults only when it returns some.
    if (auto own = p->word_roles(words, end, *p)) roles = std::move(*own);
  }
  return roles;
}

Paths program_tree_reads(const std::vector<ArgWord>& words, std::size_t end) {
  Paths out;
  const CatalogEntry* p = program_of(words);
  if (!p) return out;
  // An entry's own tree reader wins; otherwise a search program is read by search_trees.
  if (p->trees) {
    p->trees(words, end, *p, out);
  } else if (p->searches) {
    search_trees(words, end, *p, out);
  }
  if (!p->lists_with.empty()) {
    const std::vector<ArgWord> own(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(end));
    const OptionsRead o = read_options(own, 1, p->options, Reading::Paths);
    for (const auto& opt : o.options) {
      if (std::find(p->lists_with.begin(), p->lists_with.end(), opt.name) != p->lists_with.end()) {
        // An attached value, or an option without a value, is shown as its own word; a separate
        // value is joined to it with a space, e.g. "-f list.txt".
        read_listed(out, opt.value_attached || !opt.value ? words[opt.word].value
                                                          : words[opt.word].value + " " + *opt.value);
      }
    }
  }
  return out;
}

OperandUse program_operands(const std::vector<ArgWord>& w) {
  constexpr std::size_t kMaxTailWords = 32;  // the longest command whose operands are matched
  OperandUse out;
  out.program.assign(w.size(), false);
  // Only the first 32 words after the command are looked at; later words stay false.
  for (std::size_t k = 1; k < w.size() && k <= kMaxTailWords; ++k) {
    const std::string& v = w[k].value;
    // A word holding blanks came quoted: one argument, data for the program, no program of its own.
    out.program[k] = w[k].literal && !v.empty() && v[0] != '-' && v.find_first_of(" \t\n") == npos;
  }
  const CatalogEntry* p = program_of(w);
  // The entry's own operands function may then revise these marks.
  if (p && p->operands) p->operands(w, out);
  return out;
}

}  // namespace kelo::shell
