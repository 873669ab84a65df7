// Tracers, profilers and debuggers: the program they run, and the files they write (a trace, a
// profile, a log).
#include "platform/shell/programs.hpp"

#include <algorithm>

namespace kelo::shell {

namespace {

// perf [--no-pager] stat|record|trace|ftrace: the word of its command, or npos (with `unknown`
// when perf's own options are given, which are not read here).
std::size_t perf_command(const std::vector<ArgWord>& w, std::size_t from, bool& unknown) {
  std::size_t j = from;
  while (j < w.size() && one_of(w[j].value, {"--no-pager", "-P", "--paginate", "-p"})) ++j;
  if (j >= w.size()) return npos;
  if (w[j].value.starts_with("-")) {
    unknown = true;
    return npos;
  }
  if (!one_of(w[j].value, {"stat", "record", "trace", "ftrace"})) return npos;  // no command of its own
  return j;
}

}  // namespace

bool runs_perf(Walk& walk, const CatalogEntry& self) {
  const std::size_t j = perf_command(walk.w, walk.k + 1, walk.out.unknown);
  if (j == npos) return false;
  return run_wrapper(walk, self, j + 1);
}

void perf_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  // The profile goes to -o FILE; perf record writes perf.data here without one, renaming an old
  // one to perf.data.old.
  bool unknown = false;
  const std::size_t j = perf_command(w, 1, unknown);
  if (j == npos) return;
  Collector c{w, out};
  const bool output = wrapper_outputs(w, j + 1, self, c);
  if (w[j].value == "record" && !output) {
    c.add("perf.data");
    c.add("perf.data.old");
  }
}

bool runs_valgrind(Walk& walk, const CatalogEntry&) {
  // Every valgrind option is one word (--name=value); the first other word is the program.
  const auto j = after_one_word_options(walk, [&](const std::string& v) {
    // --db-command and --vgdb run programs of their own choosing.
    if (v.starts_with("--db-command") || v.starts_with("--db-attach")) walk.out.unreadable = true;
    return true;
  });
  if (!j || *j >= walk.w.size()) return false;
  walk.k = *j;
  return true;
}

void valgrind_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  // The log and the tools' profiles (callgrind.out.<pid> and the like, here by default).
  // (A `--` is read past: a word after it that looks like an option is taken for one.)
  Collector c{w, out};
  std::string tool = "memcheck";
  std::vector<std::string> outputs;
  for (std::size_t k = 1; k < w.size() && w[k].value.starts_with("-"); ++k) {
    const std::string& v = w[k].value;
    if (v.starts_with("--tool=")) tool = v.substr(7);
    const std::size_t eq = v.find('=');
    if (eq == npos) continue;
    const std::string opt = v.substr(0, eq);
    if (opt == "--log-file" || opt == "--xml-file" || opt.ends_with("-out-file")) {
      if (!c.known(k)) continue;
      const std::string value = v.substr(eq + 1);
      if (value.find("%q") != npos) c.unknown();  // an environment variable's value
      outputs.push_back(opt);
      c.add_value(value);
    }
  }
  if (one_of(tool, {"callgrind", "cachegrind", "massif", "dhat"}) &&
      std::none_of(outputs.begin(), outputs.end(), [](const std::string& o) { return o.ends_with("-out-file"); })) {
    c.add(tool + ".out.%p");
  }
}

namespace {

// What gdb makes of one of its options (single-dash long options, getopt_long_only).
enum class GdbOption : std::uint8_t { Known, Runs, Unknown };

GdbOption gdb_option(const std::string& name, const std::optional<std::string>& value, bool takes, bool& unreadable) {
  if (one_of(name, {"ex", "eval-command", "iex", "init-eval-command"})) {
    if (!value || !one_of(*value, {"run", "r", "start", "starti", "quit", "q", "bt", "backtrace"})) unreadable = true;
  } else if (one_of(name, {"x", "command", "ix", "init-command", "cd", "p", "pid"})) {
    unreadable = true;  // a script file, another directory, a process already running
  } else if (!takes && !one_of(name, {"q", "quiet", "silent", "batch", "batch-silent", "n", "nx", "nh", "readnow",
                                      "readnever", "return-child-result", "nw", "nowindows", "w", "windows", "write",
                                      "statistics", "configuration", "tui", "dbx", "f", "fullname", "help",
                                      "version"})) {
    return GdbOption::Unknown;
  }
  return GdbOption::Known;
}

}  // namespace

bool runs_gdb(Walk& walk, const CatalogEntry&) {
  // Only with --args does gdb run its operands, and then only when told to: -ex run. Other
  // commands it is given (-ex, -x) are code of the debugger, which may run anything.
  const auto& w = walk.w;
  std::size_t j = walk.k + 1;
  bool args = false;
  for (; j < w.size(); ++j) {
    const std::string& v = w[j].value;
    if (!w[j].literal) {
      walk.out.unknown = true;
      return false;
    }
    if (v == "--") {
      ++j;
      break;
    }
    if (v.size() < 2 || v[0] != '-') break;
    std::string name = v.substr(v[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const std::size_t eq = name.find('='); eq != npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "args") {
      args = true;
      continue;
    }
    const bool takes = one_of(name, {"ex", "eval-command", "iex", "init-eval-command", "x", "command", "ix",
                                     "init-command", "p", "pid", "c", "core", "s", "symbols", "e", "exec", "se", "d",
                                     "directory", "cd", "tty", "i", "interpreter", "data-directory", "D", "b", "l"});
    if (takes && !value && j + 1 < w.size()) value = w[++j].value;
    if (gdb_option(name, value, takes, walk.out.unreadable) == GdbOption::Unknown) {
      walk.out.unknown = true;
      return false;
    }
  }
  if (!args || j >= w.size()) return false;
  walk.k = j;
  return true;
}

}  // namespace kelo::shell
