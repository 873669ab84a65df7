// Wrappers with a grammar of their own: where the command they run starts, and what else their
// words are (code, a new root, a directory, a lock file).
#include "platform/shell/programs.hpp"

namespace kelo::shell {

bool runs_command_word(Walk& walk, const CatalogEntry&) {
  // The next word is the command (busybox rm x, ccache cc …); its own options come alone.
  if (walk.k + 1 >= walk.w.size() || walk.w[walk.k + 1].value.starts_with("-")) return false;
  ++walk.k;
  return true;
}

bool is_program_loader(std::string_view name) {
  // ld.so, ld-linux-x86-64.so.2, ld64.so.2, ld-musl-x86_64.so.1, …
  if (!name.starts_with("ld")) return false;
  return name.starts_with("ld.so") || name.starts_with("ld64.so") ||
         (name.starts_with("ld-") && name.find(".so") != npos);
}

bool runs_after_loader(Walk& walk, const CatalogEntry&) {
  // ld.so PROGRAM: its own options, matched whole, some with a value in the next word.
  const auto& w = walk.w;
  std::size_t j = walk.k + 1;
  while (j < w.size()) {
    const std::string& v = w[j].value;
    if (one_of(v, {"--library-path", "--inhibit-rpath", "--audit", "--preload", "--argv0", "--glibc-hwcaps-prefix",
                   "--glibc-hwcaps-mask"})) {
      if (one_of(v, {"--audit", "--preload"})) walk.out.unreadable = true;  // libraries whose code it runs
      j += 2;
    } else if (one_of(v, {"--list", "--verify", "--inhibit-cache", "--list-tunables", "--list-diagnostics"})) {
      ++j;
    } else if (one_of(v, {"--help", "--version"})) {
      return false;
    } else {
      break;
    }
  }
  if (j >= w.size()) return false;
  walk.k = j;
  return true;
}

bool runs_setarch(Walk& walk, const CatalogEntry& self) {
  // setarch ARCH [OPTIONS] COMMAND; its other names (linux32, …) carry the architecture.
  std::size_t j = walk.k + 1;
  if (walk.name() == "setarch" && j < walk.w.size() && !walk.w[j].value.starts_with("-")) ++j;
  return run_wrapper(walk, self, j);
}

bool runs_sg(Walk& walk, const CatalogEntry&) {
  // sg [-] GROUP [-c] COMMAND: the command is one word, run by `sh -c`.
  const auto& w = walk.w;
  std::size_t j = walk.k + 1;
  if (j < w.size() && w[j].value == "-") ++j;
  if (j >= w.size()) return false;
  ++j;  // the group
  if (j < w.size() && w[j].value == "-c") ++j;
  if (j < w.size()) {
    walk.code({j}, false, true);
  } else {
    walk.feeds_shell(true, true);  // a shell reading standard input
  }
  return false;
}

bool runs_logsave(Walk& walk, const CatalogEntry& self) {
  auto o = walk.read(walk.k + 1, self.options);
  if (!o || o->end + 1 >= walk.w.size()) return false;
  if (walk.w[o->end + 1].value == "-") return false;  // logs its standard input
  walk.k = o->end + 1;                                // after the log file
  return true;
}

bool runs_start_stop_daemon(Walk& walk, const CatalogEntry& self) {
  auto o = walk.read(walk.k + 1, self.options);
  if (!o || !o->has("start")) return false;
  // It runs --startas, or else --exec, with its operands as the arguments.
  const OptionsRead::Option* program = o->find("startas");
  if (!program || !program->value) program = o->find("exec");
  if (!program || !program->value) return false;
  const auto& w = walk.w;
  std::vector<ArgWord> run{program->value_attached
                               ? ArgWord{*program->value, w[program->word].literal, w[program->word].pattern}
                               : w[program->word + 1]};
  std::vector<std::size_t> run_origin{program->value_attached ? kSynthesized : walk.at(program->word + 1)};
  // It enters --chroot, then changes to --chdir, or else to /.
  if (const auto* root = o->last("chroot")) walk.change_root(walk.value_word(root), true);
  if (const auto* dir = o->last("chdir")) {
    walk.change_directory(walk.value_word(dir));
  } else {
    walk.change_directory(ArgWord{"/"});
  }
  for (std::size_t i : o->operands) {
    run.push_back(w[i]);
    run_origin.push_back(walk.at(i));
  }
  walk.w = std::move(run);
  walk.origin = std::move(run_origin);
  walk.k = 0;
  return true;
}

bool runs_flock(Walk& walk, const CatalogEntry& self) {
  // flock [options] FILE COMMAND [ARGS] | flock [options] FILE -c COMMAND (options end at the
  // first operand). (-c and --command before the file are refused by flock; read as code all
  // the same.)
  auto o = walk.read(walk.k + 1, self.options);
  if (!o) return false;
  for (const auto& opt : o->options) {
    if (opt.name == "command") walk.option_code(opt, false, true);
  }
  const auto& w = walk.w;
  std::size_t j = o->end;
  if (j >= w.size()) return false;
  ++j;  // the lock file, directory or descriptor
  if (j < w.size() && (w[j].value == "-c" || w[j].value == "--command")) {
    if (j + 1 < w.size()) walk.code({j + 1}, false, true);
    return false;
  }
  if (j >= w.size()) return false;
  walk.k = j;
  return true;
}

void sudo_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  // sudo -e edits the files it is given (the walk of its runs still sees them as a command).
  Collector c{w, out};
  const OptionsRead o = read_options(w, 1, self.options);
  if (o.unknown) c.unknown();
  if (!o.has("edit")) return;
  for (std::size_t k = o.end; k < w.size(); ++k) c.add_word(k);
}

void flock_writes(const std::vector<ArgWord>& w, const CatalogEntry& self, Paths& out) {
  // The lock file a command runs under is made when missing (flock FD, without a command,
  // locks a descriptor).
  Collector c{w, out};
  const OptionsRead o = read_options(w, 1, self.options);
  if (o.unknown) c.unknown();
  if (o.end < w.size() && (o.has("command") || o.end + 1 < w.size())) c.add_word(o.end);
}

bool runs_watch(Walk& walk, const CatalogEntry& self) {
  auto o = walk.read(walk.k + 1, self.options);
  if (!o) return false;
  const std::size_t j = o->end;
  if (j >= walk.w.size()) return false;
  if (o->has("exec")) {
    walk.k = j;
    return true;
  }
  walk.code(walk.from(j), false, true);  // run by `sh -c`
  return false;
}

// parallel, GNU's and moreutils': the words before the first separator (GNU's `:::`, `:::+`,
// `::::`, `::::+`; moreutils' `--`) are a command a shell runs once per input, the input put in for
// `{}` or after it; without a command, each input is a command. Inputs given as words are judged in
// the command they make; inputs read at run time (standard input, the files after `::::`, a glob)
// are arguments the gate does not see, and commands read so cannot be judged. Nor can GNU's Perl
// replacement strings (`{= … =}`), code parallel runs itself.
bool runs_parallel(Walk& walk, const CatalogEntry& self) {
  auto o = walk.read(walk.k + 1, self.options);
  if (!o) return false;
  const auto& w = walk.w;
  auto is = [&](std::size_t i, std::initializer_list<std::string_view> words) {
    return w[i].literal && one_of(w[i].value, words);
  };
  auto separator = [&](std::size_t i) { return is(i, {":::", ":::+", "::::", "::::+", "--"}); };
  // `parallel -j 3 -- a b`: the options' reader took the `--`, and no command comes before it.
  const bool dashed = o->end > walk.k + 1 && is(o->end - 1, {"--"});
  std::size_t sep = o->end;
  while (!dashed && sep < w.size() && !separator(sep)) ++sep;
  std::vector<std::size_t> command;
  for (std::size_t i = o->end; i < sep; ++i) {
    if (!w[i].literal || w[i].value.find("{=") != npos) {
      walk.out.unreadable = true;
      return false;
    }
    command.push_back(i);
  }
  bool runtime = !dashed && sep == w.size();  // inputs from standard input
  bool listed = false;                         // after `::::`: names of files of inputs
  std::vector<std::size_t> inputs;
  for (std::size_t i = dashed ? o->end : sep; i < w.size(); ++i) {
    if (separator(i)) {
      listed = w[i].value.starts_with("::::");
    } else if (listed || !w[i].literal) {
      runtime = true;
    } else {
      inputs.push_back(i);
    }
  }
  if (command.empty()) {
    if (runtime) walk.out.unreadable = true;
    for (std::size_t i : inputs) walk.code({i}, true, true);
    return false;
  }
  for (std::size_t i : inputs) {
    std::vector<std::size_t> one = command;
    one.push_back(i);
    walk.code(one, true, true);
  }
  if (!runtime) {
    if (inputs.empty()) walk.code(command, true, true);
    return false;
  }
  // Arguments it is given at run time: as a shell's code, and as the command they are added to (xargs).
  walk.code(command, true, true);
  walk.keep_only(command);
  walk.k = 0;
  walk.more_arguments = true;
  walk.out.runtime_arguments = true;
  return true;
}

bool runs_chroot(Walk& walk, const CatalogEntry& self) {
  auto o = walk.read(walk.k + 1, self.options);
  if (!o || o->end >= walk.w.size()) return false;
  walk.change_root(walk.w[o->end], !o->has("skip-chdir"));
  if (o->end + 1 >= walk.w.size()) {
    walk.feeds_shell(true, true);  // without a command: `$SHELL -i`, reading standard input
    return false;
  }
  walk.k = o->end + 1;  // after the new root
  return true;
}

bool runs_su(Walk& walk, const CatalogEntry& self) {
  // su and runuser permute their options. -c's code is run by the target's shell; `runuser -u
  // USER` runs its operands; otherwise the operands are [-] [USER] and the shell's own arguments.
  auto o = walk.read(walk.k + 1, self.options);
  if (!o) return false;
  const auto& w = walk.w;
  // A login shell starts in the target user's home.
  if (o->has("login") || (!o->operands.empty() && w[o->operands[0]].value == "-")) walk.here.directory_unknown = true;
  bool has_code = false;
  for (const auto& opt : o->options) {
    if (opt.name == "command" || opt.name == "session-command") {
      walk.option_code(opt, true, true);
      has_code = true;
    }
    // The program it runs as the shell: one the catalog knows reads the code as a shell does.
    const CatalogEntry* shell = opt.name == "shell" && opt.value ? find_program(command_name(*opt.value)) : nullptr;
    if (opt.name == "shell" && !(shell && shell->shell)) walk.out.unreadable = true;
  }
  if (walk.name() == "runuser" && o->has("user")) {
    if (has_code || o->operands.empty()) return false;
    walk.keep_only(o->operands);
    walk.k = 0;
    return true;
  }
  std::size_t first = 0;
  if (first < o->operands.size() && w[o->operands[first]].value == "-") ++first;
  if (first < o->operands.size()) ++first;  // the user
  if (first < o->operands.size()) {
    std::vector<std::size_t> rest(o->operands.begin() + static_cast<std::ptrdiff_t>(first), o->operands.end());
    walk.keep_only(rest);
    walk.w.insert(walk.w.begin(), ArgWord{"bash"});  // the shell gets the remaining arguments
    walk.origin.insert(walk.origin.begin(), kSynthesized);
    walk.k = 0;
    return true;
  }
  if (!has_code) walk.feeds_shell(true, true);  // an interactive shell reading standard input
  return false;
}

bool runs_script(Walk& walk, const CatalogEntry& self) {
  auto o = walk.read(walk.k + 1, self.options);
  if (!o) return false;
  bool has_code = false;
  for (const auto& opt : o->options) {
    if (opt.name == "command") {
      walk.option_code(opt, true, true);
      has_code = true;
    }
  }
  if (!has_code) walk.feeds_shell(true, true);  // an interactive shell reading standard input
  return false;
}

namespace {

// Splits env -S's text into words: blanks separate, quotes group (a simplified reading).
std::vector<ArgWord> split_string(std::string_view s) {
  std::vector<ArgWord> out;
  std::string cur;
  bool have = false;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < s.size()) {
        cur += s[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (have) out.push_back({cur, true, false});
      cur.clear();
      have = false;
      continue;
    }
    have = true;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < s.size()) {
      cur += s[++i];
    } else if (c == '$') {
      cur += c;
      out.push_back({cur, false, false});  // env -S expands ${NAME}
      cur.clear();
      have = false;
    } else {
      cur += c;
    }
  }
  if (have) out.push_back({cur, true, false});
  return out;
}

}  // namespace

bool runs_env(Walk& walk, const CatalogEntry& self) {
  std::size_t j = walk.k + 1;
  // env changes to the last --chdir it is given, -S's words included.
  std::optional<std::optional<ArgWord>> chdir;
  for (unsigned round = 0;; ++round) {
    auto o = walk.read(j, self.options);
    if (!o) return false;
    const OptionsRead::Option* split = o->find("split-string");
    for (const auto& opt : o->options) {
      // Options after -S are read again with its words.
      if (opt.name == "chdir" && (!split || !split->value || opt.word < split->word)) chdir = walk.value_word(&opt);
    }
    if (!split || !split->value) {
      j = o->end;
      break;
    }
    if (round > 32) {
      walk.out.unknown = true;
      return false;
    }
    // -S's words take the place of the option, and env reads its options again from there.
    const std::size_t split_word = split->value_attached ? split->word : split->word + 1;
    if (walk.at(split_word) != kSynthesized) walk.out.opaque.push_back(walk.at(split_word));
    std::vector<ArgWord> rest = split_string(*split->value);
    std::vector<std::size_t> rest_origin(rest.size(), kSynthesized);
    for (std::size_t i = split_word + 1; i < walk.w.size(); ++i) {
      rest.push_back(walk.w[i]);
      rest_origin.push_back(walk.at(i));
    }
    walk.w = std::move(rest);
    walk.origin = std::move(rest_origin);
    j = 0;
    walk.k = 0;
  }
  if (chdir) walk.change_directory(*chdir);
  if (j < walk.w.size() && walk.w[j].value == "-") ++j;  // the same as -i
  walk.k = walk.skip_assignments(j);
  if (walk.k >= walk.w.size()) walk.out.prints_environment = true;  // without a command env lists its environment
  return true;
}

std::optional<std::size_t> after_one_word_options(Walk& walk, const std::function<bool(const std::string&)>& option) {
  const auto& w = walk.w;
  std::size_t j = walk.k + 1;
  while (j < w.size() && w[j].value.starts_with("-") && w[j].value != "--") {
    if (!w[j].literal) {
      walk.out.unknown = true;
      return std::nullopt;
    }
    if (!option(w[j].value)) return std::nullopt;
    ++j;
  }
  if (j < w.size() && w[j].value == "--") ++j;
  return j;
}

bool runs_sandbox_words(Walk& walk, const CatalogEntry&) {
  // firejail: its options are one word each (--name or --name=value); without a program it
  // starts a shell.
  const auto j = after_one_word_options(walk, [&](const std::string& v) {
    if (one_of(v, {"--help", "--version", "--list", "--tree", "--top"}) || v.starts_with("--join") ||
        v.starts_with("--shutdown")) {
      return false;
    }
    if (v.starts_with("--shell=") && v != "--shell=none") walk.out.unreadable = true;
    if (v.starts_with("--private-cwd")) walk.out.unreadable = true;  // runs in another directory
    return true;
  });
  if (!j) return false;
  if (*j >= walk.w.size()) {
    walk.feeds_shell(true, true);  // the user's shell, reading standard input
    return false;
  }
  walk.k = *j;
  return true;
}

namespace {

// bubblewrap's options by the number of words that follow each.
std::optional<std::size_t> bwrap_values(std::string_view v) {
  if (one_of(v, {"--bind", "--ro-bind", "--dev-bind", "--bind-try", "--ro-bind-try", "--dev-bind-try", "--symlink",
                 "--setenv", "--file", "--bind-data", "--ro-bind-data", "--chmod"})) {
    return 2;
  }
  if (v == "--overlay") return 3;
  if (one_of(v, {"--unsetenv", "--lock-file", "--dir", "--tmpfs", "--proc", "--dev", "--mqueue", "--seccomp",
                 "--add-seccomp-fd", "--info-fd", "--json-status-fd", "--block-fd", "--userns-block-fd", "--sync-fd",
                 "--uid", "--gid", "--hostname", "--cap-add", "--cap-drop", "--perms", "--size", "--exec-label",
                 "--file-label", "--remount-ro", "--argv0", "--userns", "--userns2", "--pidns", "--overlay-src",
                 "--tmp-overlay", "--ro-overlay", "--chdir", "--args"})) {
    return 1;
  }
  if (one_of(v, {"--unshare-all", "--share-net", "--unshare-user", "--unshare-user-try", "--unshare-ipc",
                 "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup", "--unshare-cgroup-try",
                 "--clearenv", "--new-session", "--die-with-parent", "--as-pid-1", "--disable-userns",
                 "--assert-userns-disabled", "--level-prefix"})) {
    return 0;
  }
  return std::nullopt;
}

}  // namespace

bool runs_bwrap(Walk& walk, const CatalogEntry&) {
  // bubblewrap: each option takes a fixed number of words.
  const auto& w = walk.w;
  std::size_t j = walk.k + 1;
  while (j < w.size() && w[j].value.starts_with("--")) {
    const std::string& v = w[j].value;
    if (!w[j].literal) {
      walk.out.unknown = true;
      return false;
    }
    if (v == "--") {
      ++j;
      break;
    }
    const std::optional<std::size_t> values = bwrap_values(v);
    if (!values) {
      if (one_of(v, {"--help", "--version"})) return false;
      walk.out.unknown = true;
      return false;
    }
    if (v == "--chdir" || v == "--args") walk.out.unreadable = true;  // another directory, or words from a descriptor
    j += 1 + *values;
  }
  if (j >= w.size()) return false;
  walk.k = j;
  return true;
}

}  // namespace kelo::shell
