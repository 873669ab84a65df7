// The shells and bash's builtins: the code they read, the text they evaluate as arithmetic or
// expand again, the variables they set, and where `cd` goes.
#include "platform/shell/programs.hpp"

namespace kelo::shell {

namespace {

// Whether the options end at word j: at `--` (which j then steps over) or at the first operand.
bool options_end(const std::vector<ArgWord>& w, std::size_t& j) {
  const std::string& v = w[j].value;
  if (v == "--") {
    ++j;
    return true;
  }
  return v.size() < 2 || v[0] != '-';
}

}  // namespace

bool runs_shell(Walk& walk, const CatalogEntry&) {
  const auto& w = walk.w;
  const std::string l = walk.name();
  const bool bash = l == "bash";
  bool c_flag = false;
  bool s_flag = false;
  bool interactive = false;
  std::optional<std::size_t> rcfile;
  std::size_t j = walk.k + 1;
  while (j < w.size()) {
    const std::string& v = w[j].value;
    if (v == "--" || v == "-") {
      ++j;
      break;
    }
    if (v.size() < 2 || (v[0] != '-' && v[0] != '+')) break;
    if (v == "-o" || v == "+o" || v == "-O" || v == "+O" || v == "--rcfile" || v == "--init-file") {
      if ((v == "--rcfile" || v == "--init-file") && j + 1 < w.size()) rcfile = j + 1;
      j += 2;
      continue;
    }
    if (v[0] == '-' && v[1] != '-') {
      if (v.find('c') != npos) c_flag = true;
      if (v.find('s') != npos) s_flag = true;
      if (v.find('i') != npos) interactive = true;
    }
    ++j;
  }
  // An interactive bash reads its start-up file first.
  if (bash && interactive && rcfile) walk.script(*rcfile, true, false, false);
  if (c_flag) {
    if (j < w.size()) walk.code({j}, bash || l == "sh", !bash);
  } else if (j < w.size() && !s_flag) {
    walk.script(j, bash || l == "sh", !bash, false);  // the script it runs, the rest its arguments
  } else {
    walk.descriptor_script(0, "/dev/stdin", kSynthesized, bash || l == "sh", !bash, false);  // its standard input
  }
  // Whatever it runs, a shell may read the text the command feeds it as commands: from standard
  // input, or a script or start-up file named /dev/stdin, /dev/fd/N or /proc/self/fd/N
  // (--rcfile, BASH_ENV, ENV, inherited or set).
  walk.feeds_shell(bash || l == "sh", !bash);
  return false;
}

bool runs_completion(Walk& walk, const CatalogEntry& self) {
  // -C's command is run as code (by compgen at once, by complete at each completion); -W's word
  // list is expanded again, its substitutions run.
  const auto o = read_builtin_options(walk.w, walk.k + 1, self.options.shorts);
  for (const auto& opt : o.options) {
    if (opt.name == "C") walk.option_code(opt, true, false);
    if (opt.name != "W" || !opt.value) continue;
    if (opt.value_attached) {
      if (walk.at(opt.word) != kSynthesized) {
        walk.out.expanded.push_back({walk.at(opt.word), walk.w[opt.word].value.size() - opt.value->size()});
      }
    } else if (walk.at(opt.word + 1) != kSynthesized) {
      walk.out.expanded.push_back({walk.at(opt.word + 1), 0});
    }
  }
  return false;
}

bool runs_mapfile(Walk& walk, const CatalogEntry& self) {
  // -C's callback is evaluated as code for each line read.
  const auto o = read_builtin_options(walk.w, walk.k + 1, self.options.shorts);
  for (const auto& opt : o.options) {
    if (opt.name == "C") walk.option_code(opt, true, false);
  }
  for (std::size_t i : o.operands) {
    if (walk.at(i) != kSynthesized) walk.out.assigned.push_back({walk.at(i), 0, npos});
  }
  return false;
}

bool runs_hash(Walk& walk, const CatalogEntry& self) {
  // hash -p PATH NAME: NAME runs PATH from now on.
  const auto o = read_builtin_options(walk.w, walk.k + 1, self.options.shorts);
  if (o.has("p")) walk.out.changes_lookup = true;
  return false;
}

bool runs_alias(Walk& walk, const CatalogEntry& self) {
  // An alias's text is read as code where its name is used, from now on.
  const auto o = read_builtin_options(walk.w, walk.k + 1, self.options.shorts);
  for (std::size_t i : o.operands) {
    const std::size_t eq = walk.w[i].value.find('=');
    if (eq == npos || eq == 0) continue;
    walk.out.changes_lookup = true;
    walk.attached_code(i, std::string_view(walk.w[i].value).substr(0, eq + 1), true, false);
  }
  return false;
}

bool runs_eval(Walk& walk, const CatalogEntry&) {
  std::size_t j = walk.k + 1;
  if (j < walk.w.size() && walk.w[j].value == "--") ++j;
  if (j < walk.w.size()) walk.code(walk.from(j), true, true);
  return false;
}

bool runs_trap(Walk& walk, const CatalogEntry&) {
  const auto& w = walk.w;
  std::size_t j = walk.k + 1;
  while (j < w.size() && (w[j].value == "-p" || w[j].value == "-l" || w[j].value == "-P")) ++j;
  if (j < w.size() && w[j].value == "--") ++j;
  if (j + 1 < w.size() && w[j].value != "-") walk.code({j}, true, true);
  return false;
}

bool runs_let(Walk& walk, const CatalogEntry&) {
  for (std::size_t i = walk.k + 1; i < walk.w.size(); ++i) {
    if (walk.at(i) != kSynthesized) walk.out.arithmetic.push_back({walk.at(i), 0});
  }
  return false;
}

bool runs_declare(Walk& walk, const CatalogEntry&) {
  const auto& w = walk.w;
  auto& out = walk.out;
  bool integer = false;
  bool nameref = false;
  bool associative = false;
  // `export` hands its names to the programs started later (`-n` takes them back), the others
  // with -x; with -f the names are functions.
  const bool export_builtin = walk.name() == "export";
  bool exports = export_builtin;
  bool functions = false;
  std::size_t j = walk.k + 1;
  for (; j < w.size(); ++j) {
    const std::string& v = w[j].value;
    if (v == "--") {
      ++j;
      break;
    }
    if (v.size() < 2 || (v[0] != '-' && v[0] != '+')) break;
    if (v[0] == '-') {
      integer = integer || v.find('i') != npos;
      nameref = nameref || v.find('n') != npos;
      associative = associative || v.find('A') != npos;
      exports = v.find('x') != npos || (exports && !(export_builtin && v.find('n') != npos));
      functions = functions || v.find('f') != npos;
    } else if (v.find('x') != npos) {
      exports = false;
    }
  }
  // Without names, or with -p, the builtin lists variables and their values.
  bool prints = j >= w.size();
  for (std::size_t i = walk.k + 1; i < j; ++i) {
    const std::string& v = w[i].value;
    if (v[0] == '-' && v.find('p') != npos) prints = true;
    if (v[0] == '-' && (v.find('f') != npos || v.find('F') != npos)) prints = prints && v.find('p') != npos;
  }
  if (prints) out.prints_environment = true;
  for (; j < w.size(); ++j) {
    if (walk.at(j) == kSynthesized) continue;
    const std::string& v = w[j].value;
    const std::size_t value = value_start(v);
    const std::string_view lhs = std::string_view(v).substr(0, value == npos ? npos : value - 1);
    if (!associative && subscript_of(lhs)) out.variables.push_back(walk.at(j));
    if (value != npos && integer) out.arithmetic.push_back({walk.at(j), value});
    if (value != npos && nameref) out.variables.push_back(walk.at(j));
    if (integer) out.integers.push_back(walk.at(j));
    if (value != npos) out.assigned.push_back({walk.at(j), 0, value, false, nameref && !export_builtin});
    using Kind = CommandUse::Definition::Kind;
    if (exports) out.defines.push_back({functions ? Kind::ExportedFunction : Kind::ExportedVariable, walk.at(j)});
  }
  return false;
}

bool runs_printenv(Walk& walk, const CatalogEntry&) {
  // The values of the variables it names, or, without names, of every variable.
  const auto& w = walk.w;
  std::size_t j = walk.k + 1;
  for (; j < w.size() && w[j].value.starts_with('-'); ++j) {
    const std::string& v = w[j].value;
    if (v == "--") {
      ++j;
      break;
    }
    if (v != "-0" && !std::string_view("--null").starts_with(v)) {
      walk.out.prints_environment = true;  // an option the gate does not read
      return false;
    }
  }
  if (j >= w.size()) walk.out.prints_environment = true;
  for (; j < w.size(); ++j) {
    if (!w[j].literal || w[j].pattern || walk.at(j) == kSynthesized) {
      walk.out.prints_environment = true;
    } else {
      walk.out.printed.push_back(walk.at(j));
    }
  }
  return false;
}

bool runs_enable(Walk& walk, const CatalogEntry& self) {
  // -n disables the builtins it names, -f loads builtins from a shared object; enabling or
  // listing them changes nothing a later command runs.
  using Kind = CommandUse::Definition::Kind;
  const OptionsRead o = read_builtin_options(walk.w, walk.k + 1, self.options.shorts);
  if (const auto* f = o.last("f")) {
    walk.out.defines.push_back({Kind::LoadedBuiltin, walk.at(f->value_attached ? f->word : f->word + 1)});
  }
  if (!o.has("n")) return false;
  for (std::size_t i : o.operands) walk.out.defines.push_back({Kind::DisabledBuiltin, walk.at(i)});
  return false;
}

bool runs_shopt(Walk& walk, const CatalogEntry& self) {
  // `shopt -s dotglob` (or a name known only at run time): the shell's globs match dotfiles.
  const OptionsRead o = read_builtin_options(walk.w, walk.k + 1, self.options.shorts);
  if (!o.has("s") || o.has("o")) return false;
  for (std::size_t i : o.operands) {
    if (!walk.w[i].literal || walk.w[i].pattern || walk.w[i].value == "dotglob") walk.out.matches_dotfiles = true;
  }
  return false;
}

namespace {

// ps with its BSD `e` option (in a word without a dash: `ps e`, `ps axeww`) shows each process's
// environment after its command. `-e` is another option (every process). The values of options
// that take one are skipped; a BSD word's letters end at one that takes the rest as a value.
bool ps_shows_environment(const std::vector<ArgWord>& w, std::size_t k) {
  for (std::size_t j = k + 1; j < w.size(); ++j) {
    const std::string& v = w[j].value;
    if (!w[j].literal) return true;  // known only at run time: it may be one
    if (v.starts_with("--")) {
      if (v.find('=') == std::string::npos &&
          one_of(v, {"--format", "--sort", "--pid", "--ppid", "--sid", "--tty", "--user", "--User", "--group",
                     "--Group", "--cols", "--columns", "--rows", "--width", "--quick-pid"})) {
        ++j;
      }
      continue;
    }
    if (v.starts_with("-")) {
      // UNIX options: the last of these letters takes the next word when nothing follows it.
      for (std::size_t i = 1; i < v.size(); ++i) {
        if (std::string_view("oOpqtuUgGCs").find(v[i]) == std::string_view::npos) continue;
        if (i + 1 == v.size()) ++j;
        break;
      }
      continue;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == 'e') return true;
      if (std::string_view("oOpqtUk").find(v[i]) != std::string_view::npos) {
        if (i + 1 == v.size()) ++j;
        break;
      }
    }
  }
  return false;
}

}  // namespace

bool runs_ps(Walk& walk, const CatalogEntry&) {
  if (ps_shows_environment(walk.w, walk.k)) walk.out.prints_environment = true;
  return false;
}

bool runs_set(Walk& walk, const CatalogEntry&) {
  const auto& w = walk.w;
  if (walk.k + 1 >= w.size()) walk.out.prints_environment = true;  // every variable and its value
  // -a (allexport): every variable set from now on is handed to the programs started later.
  for (std::size_t j = walk.k + 1; j < w.size(); ++j) {
    const std::string& v = w[j].value;
    if (v == "--" || v == "-" || v.size() < 2 || (v[0] != '-' && v[0] != '+')) break;
    const bool on = v[0] == '-';
    bool named = false;  // an -o NAME follows
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (on && v[i] == 'a') walk.out.defines.push_back({CommandUse::Definition::Kind::AllExported, walk.at(j)});
      named = named || v[i] == 'o';
    }
    if (!named || j + 1 >= w.size()) continue;
    ++j;
    if (on && (!w[j].literal || w[j].value == "allexport")) {
      walk.out.defines.push_back({CommandUse::Definition::Kind::AllExported, walk.at(j)});
    }
  }
  return false;
}

bool runs_printf(Walk& walk, const CatalogEntry&) {
  const auto& w = walk.w;
  auto& out = walk.out;
  for (std::size_t j = walk.k + 1; j < w.size(); ++j) {
    const std::string& v = w[j].value;
    if (v == "-v" && j + 1 < w.size()) {
      if (walk.at(j + 1) != kSynthesized) {
        out.variables.push_back(walk.at(j + 1));
        out.assigned.push_back({walk.at(j + 1), 0, npos});
      }
      break;
    }
    if (v.starts_with("-v") && v.size() > 2) {
      if (walk.at(j) != kSynthesized) {
        out.variables.push_back(walk.at(j));
        out.assigned.push_back({walk.at(j), 2, npos});
      }
      break;
    }
    if (v == "--" || v.empty() || v[0] != '-') break;
  }
  return false;
}

namespace {

// A variable `read` sets, its name from `name` on in word i.
void read_sets(Walk& walk, std::size_t i, std::size_t name) {
  if (walk.at(i) == kSynthesized) return;
  walk.out.variables.push_back(walk.at(i));
  walk.out.assigned.push_back({walk.at(i), name, npos});
}

}  // namespace

bool runs_read(Walk& walk, const CatalogEntry&) {
  const auto& w = walk.w;
  std::size_t j = walk.k + 1;
  while (j < w.size()) {
    if (options_end(w, j)) break;
    const std::string& v = w[j].value;
    bool value_next = false;
    for (std::size_t c = 1; c < v.size(); ++c) {
      if (std::string_view("adinNptu").find(v[c]) == npos) continue;
      if (v[c] == 'a' && c + 1 < v.size()) read_sets(walk, j, c + 1);
      value_next = c + 1 == v.size();
      if (value_next && v[c] == 'a' && j + 1 < w.size()) read_sets(walk, j + 1, 0);
      break;
    }
    j += value_next ? 2 : 1;
  }
  for (; j < w.size(); ++j) read_sets(walk, j, 0);
  return false;
}

bool runs_unset(Walk& walk, const CatalogEntry&) {
  const auto& w = walk.w;
  bool functions = false;
  std::size_t j = walk.k + 1;
  for (; j < w.size(); ++j) {
    if (options_end(w, j)) break;
    functions = functions || w[j].value.find('f') != npos;
  }
  if (functions) return false;
  for (; j < w.size(); ++j) {
    if (walk.at(j) != kSynthesized) walk.out.variables.push_back(walk.at(j));
  }
  return false;
}

bool runs_test(Walk& walk, const CatalogEntry&) {
  for (std::size_t j = walk.k + 1; j + 1 < walk.w.size(); ++j) {
    if (walk.w[j].value == "-v" && walk.at(j + 1) != kSynthesized) walk.out.variables.push_back(walk.at(j + 1));
  }
  return false;
}

bool runs_source(Walk& walk, const CatalogEntry&) {
  // source FILE [ARGUMENTS]: the shell reads FILE as commands. A name without a slash is looked
  // for in PATH first.
  const auto& w = walk.w;
  std::size_t j = walk.k + 1;
  if (j < w.size() && w[j].value == "--") ++j;
  if (j >= w.size()) return false;
  if (w[j].literal && is_venv_activation(w[j].value)) {
    // The project's own activation, which the judge checks it is; given arguments it is not.
    if (j + 1 < w.size()) walk.out.unreadable = true;
    return false;
  }
  const std::size_t before = walk.out.scripts.size();
  walk.script(j, true, true, true);
  if (walk.out.scripts.size() > before && w[j].value.find('/') == npos) {
    walk.out.scripts.back().unreadable = "the shell looks for it in PATH";
  }
  return false;
}

std::optional<std::string> directory_target(const std::vector<ArgWord>& w) {
  // Where cd and pushd go, when the gate can tell: a literal operand (`cd -`, `cd` alone,
  // `pushd +N` and expansions go where the shell's state says).
  const std::string_view name = command_name(w[0].value);
  std::size_t k = 1;
  for (; k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (!w[k].literal) return std::nullopt;
    if (v == "--") {
      ++k;
      break;
    }
    if (v.size() < 2 || v[0] != '-' || (name == "pushd" && v.find_first_not_of("0123456789", 1) == npos)) break;
  }
  if (k >= w.size()) return std::nullopt;
  const ArgWord& target = w[k];
  if (!target.literal || target.pattern || target.value == "-") return std::nullopt;
  if (name == "pushd" && (target.value[0] == '+' || target.value[0] == '-')) return std::nullopt;
  return target.value;
}

std::optional<std::string> stack_target(const std::vector<ArgWord>&) {
  return std::nullopt;  // popd: the directory the stack holds
}

}  // namespace kelo::shell
