// git: the file its output goes to, the commands that only read the paths they are given, and
// what it is told to run (settings, aliases, hooks, -x and --exec options), judged as code.
#include "platform/shell/programs.hpp"

#include <algorithm>
#include <cctype>

namespace kelo::shell {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `--name[=value]` abbreviating `full` (git takes any unambiguous prefix of a long option).
bool abbreviates(std::string_view word, std::string_view full) {
  const std::string_view name = word.substr(0, word.find('='));
  return name.size() >= 4 && full.starts_with(name);
}

// A setting git is given (-c NAME=VALUE, git config NAME VALUE): some name code git runs.
void git_setting(std::string_view name_value, std::optional<std::string_view> separate_value, OperandUse& out) {
  const std::size_t eq = separate_value ? npos : name_value.find('=');
  const std::string name = ascii_lower(name_value.substr(0, eq));
  const std::string_view value = separate_value ? *separate_value : eq == npos ? "" : name_value.substr(eq + 1);
  for (std::string_view data : {"user.", "author.", "committer.", "color.", "advice."}) {
    if (name.starts_with(data)) return;
  }
  if (one_of(name, {"init.defaultbranch", "core.quotepath", "core.autocrlf", "safe.directory", "commit.gpgsign",
                    "tag.gpgsign", "pull.rebase", "pull.ff", "push.default", "push.autosetupremote", "merge.ff",
                    "fetch.prune", "rebase.autosquash", "rebase.autostash"})) {
    return;
  }
  if (name.starts_with("alias.") && value.starts_with('!')) {
    out.code.emplace_back(value.substr(1));
  } else if (name.starts_with("alias.") || name == "core.hookspath" || name.starts_with("include")) {
    // More options for git, or files of programs and settings.
    out.unreadable = true;
  } else if (!value.empty()) {
    // Editors, pagers, ssh commands, diff and merge drivers, filters, helpers: run by a shell.
    out.code.emplace_back(value);
  }
}

// git's own options before its command: the word of the command (npos: it stops before one).
std::size_t git_command(const std::vector<ArgWord>& w, OperandUse& out) {
  std::size_t k = 1;
  for (; k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (!w[k].literal) return npos;
    if (v == "-c") {
      if (++k < w.size()) {
        if (!w[k].literal) return npos;
        git_setting(w[k].value, std::nullopt, out);
      }
    } else if (v.starts_with("--config-env") || v.starts_with("--exec-path=")) {
      out.unreadable = true;
    } else if (one_of(v, {"-C", "--git-dir", "--work-tree", "--namespace"})) {
      ++k;
    } else if (!(v.starts_with("--git-dir=") || v.starts_with("--work-tree=") || v.starts_with("--namespace=") ||
                 one_of(v, {"-p", "--paginate", "-P", "--no-pager", "--bare", "--no-replace-objects",
                            "--literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs",
                            "--no-optional-locks", "--no-advice", "--exec-path"}))) {
      break;
    }
  }
  return k < w.size() ? k : npos;
}

// git config: the setting it makes.
void config_operands(const std::vector<ArgWord>& w, std::size_t k, OperandUse& out) {
  std::vector<std::size_t> operands;
  for (std::size_t i = k + 1; i < w.size(); ++i) {
    const std::string& v = w[i].value;
    if (!w[i].literal) {
      out.unreadable = true;
      return;
    }
    if (one_of(v, {"-f", "--file", "--blob", "--type", "-t", "--default", "--comment", "--value"})) {
      ++i;
    } else if (!v.starts_with('-')) {
      operands.push_back(i);
    }
  }
  std::size_t first = 0;
  if (!operands.empty() && one_of(w[operands[0]].value, {"set", "get", "list", "unset", "rename-section",
                                                         "remove-section", "edit", "get-color", "get-colorbool"})) {
    if (w[operands[0]].value != "set") return;
    first = 1;
  }
  if (operands.size() >= first + 2) git_setting(w[operands[first]].value, w[operands[first + 1]].value, out);
}

// git submodule foreach: the rest is one shell command. False for the other submodule commands.
bool foreach_operands(const std::vector<ArgWord>& w, std::size_t k, OperandUse& out) {
  for (std::size_t i = k + 1; i < w.size(); ++i) {
    if (w[i].value.starts_with('-')) continue;
    if (w[i].value != "foreach") return false;
    std::string text;
    for (std::size_t j = i + 1; j < w.size(); ++j) {
      if (!text.empty() || !w[j].value.starts_with('-')) text += (text.empty() ? "" : " ") + w[j].value;
    }
    out.code.push_back(std::move(text));
    return true;
  }
  return false;
}

// The options of git's own commands that run code: their code, or `unreadable`.
void command_option(const std::string& sub, const std::vector<ArgWord>& w, std::size_t& i, OperandUse& out) {
  const std::string& v = w[i].value;
  const bool long_option = v.starts_with("--");
  // The value of the option (attached after `prefix`, or the next word).
  auto value_of = [&](std::size_t prefix) -> std::optional<std::string> {
    if (v.size() > prefix) return v.substr(v[prefix] == '=' ? prefix + 1 : prefix);
    if (i + 1 < w.size() && w[i + 1].literal) return w[++i].value;
    return std::nullopt;
  };
  if ((sub == "rebase" && (v.starts_with("-x") || (long_option && abbreviates(v, "--exec")))) ||
      (sub == "difftool" && (v.starts_with("-x") || (long_option && abbreviates(v, "--extcmd")))) ||
      (sub == "grep" && ((v.starts_with("-O") && v.size() > 2) ||
                         (long_option && abbreviates(v, "--open-files-in-pager") && v.find('=') != npos)))) {
    const std::size_t prefix = long_option ? v.find('=') == npos ? v.size() : v.find('=') : 2;
    if (auto code = value_of(prefix)) {
      out.code.push_back(std::move(*code));
    } else {
      out.unreadable = true;
    }
  } else if (!long_option && v.size() > 2 &&
             ((sub == "rebase" && v.find('x') != npos) || (sub == "clone" && v.find_first_of("uc") != npos))) {
    out.unreadable = true;  // a cluster of short options holding one that runs code
  } else if (long_option && (abbreviates(v, "--upload-pack") || abbreviates(v, "--receive-pack") ||
                             abbreviates(v, "--exec") || abbreviates(v, "--template") ||
                             (sub == "clone" && abbreviates(v, "--config")))) {
    out.unreadable = true;
  } else if (sub == "clone" && (v == "-u" || v == "-c")) {
    out.unreadable = true;
  }
}

constexpr std::string_view kDataCommands[] = {
    "add", "am", "apply", "archive", "blame", "branch", "bundle", "cat-file", "check-attr", "check-ignore",
    "checkout", "cherry", "cherry-pick", "clean", "clone", "commit", "count-objects", "describe", "diff",
    "diff-files", "diff-index", "diff-tree", "difftool", "fetch", "for-each-ref", "format-patch", "fsck", "gc",
    "grep", "hash-object", "init", "log", "ls-files", "ls-remote", "ls-tree", "merge", "merge-base", "mv",
    "name-rev", "notes", "pull", "push", "range-diff", "rebase", "reflog", "remote", "reset", "restore",
    "rev-list", "rev-parse", "revert", "rm", "shortlog", "show", "show-branch", "show-ref", "sparse-checkout",
    "stash", "status", "switch", "symbolic-ref", "tag", "update-index", "update-ref", "var", "verify-commit",
    "verify-tag", "version", "whatchanged", "worktree", "write-tree"};

}  // namespace

void git_operands(const std::vector<ArgWord>& w, OperandUse& out) {
  // The operands of git's own commands are data (paths, revisions, messages); what it is told
  // to run is judged as code. An unknown command (an alias, a git-NAME program) keeps the tail
  // rule.
  const std::size_t k = git_command(w, out);
  if (k == npos) return;
  const std::string& sub = w[k].value;
  auto data = [&] { std::fill(out.program.begin(), out.program.end(), false); };
  if (sub == "config") {
    data();
    config_operands(w, k, out);
    return;
  }
  if (sub == "submodule") {
    if (!foreach_operands(w, k, out)) data();
    return;
  }
  if (sub == "bisect") {
    for (std::size_t i = k + 1; i < w.size(); ++i) {
      if (w[i].value == "run") return;  // a program and its arguments follow
    }
    data();
    return;
  }
  if (std::find(std::begin(kDataCommands), std::end(kDataCommands), sub) == std::end(kDataCommands)) return;
  const std::vector<bool> words_as_programs = out.program;
  data();
  for (std::size_t i = k + 1; i < w.size(); ++i) {
    const std::string& v = w[i].value;
    if (v == "--") break;
    if (!w[i].literal || w[i].pattern) {
      // A word known only at run time may be an option that runs code; otherwise the words are
      // judged as any command's.
      if (one_of(sub,
                 {"rebase", "difftool", "grep", "clone", "fetch", "pull", "push", "ls-remote", "archive", "init"})) {
        out.unreadable = true;
      }
      out.program = words_as_programs;
      return;
    }
    if (v.starts_with('-')) command_option(sub, w, i, out);
  }
}

void git_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  // diff, log and show write their output to --output=FILE.
  Collector c{w, out};
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (v == "--") break;
    if (v.starts_with("--output=")) {
      if (c.known(k)) c.add_value(v.substr(9));
    } else if (v == "--output" && k + 1 < w.size()) {
      c.add_word(++k);
    }
  }
}

std::optional<std::vector<WordRole>> git_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                    const CatalogEntry&) {
  // The commands that only read the paths they are given (without an option that runs a
  // program or writes: -O, --open-files-in-pager, --output), and those whose -m is a message.
  // Only git's options that change nothing of where it reads are looked past (-C, -c and the
  // like keep every word a name).
  std::vector<WordRole> roles(w.size(), WordRole::Name);
  std::size_t k = 1;
  while (k < end && one_of(w[k].value, {"-P", "--no-pager", "-p", "--paginate", "--no-optional-locks",
                                        "--literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs",
                                        "--icase-pathspecs", "--no-replace-objects"})) {
    ++k;
  }
  if (k >= end || !w[k].literal) return roles;
  const std::string& sub = w[k].value;
  if (one_of(sub, {"diff", "log", "show", "status", "blame", "grep", "ls-files"})) {
    for (std::size_t i = k + 1; i < end; ++i) {
      const std::string& v = w[i].value;
      if (v == "--") break;
      if ((v.starts_with("-O") && sub == "grep") || v.starts_with("--open-files-in-pager") ||
          v.starts_with("--output") || v.starts_with("--ext-diff")) {
        return roles;
      }
    }
    // Those that print what a file holds may take it from the index or a revision; status and
    // ls-files tell names only.
    const WordRole role = one_of(sub, {"status", "ls-files"}) ? WordRole::Read : WordRole::Held;
    std::fill(roles.begin() + 1, roles.begin() + static_cast<std::ptrdiff_t>(end), role);
    return roles;
  }
  if (one_of(sub, {"commit", "tag", "merge", "stash", "notes"})) {
    // A message is no path; -F FILE stays a name.
    for (std::size_t i = k + 1; i < end; ++i) {
      const std::string& v = w[i].value;
      if (v == "--") break;
      if (v == "-m" || v == "--message") {
        if (i + 1 < end) roles[++i] = WordRole::Skip;
      } else if ((v.starts_with("-m") && v.size() > 2) || v.starts_with("--message=")) {
        roles[i] = WordRole::Skip;
      }
    }
  }
  return roles;
}

namespace {

constexpr LongOption flag(std::string_view name, char short_name = 0) { return {name, Takes::None, short_name}; }
constexpr LongOption value(std::string_view name, char short_name = 0) { return {name, Takes::Value, short_name}; }
constexpr LongOption optional(std::string_view name, char short_name = 0) {
  return {name, Takes::Optional, short_name};
}

// git's own options before its command: the word of its command (npos: none), and whether one of
// them makes it work on another tree (-C, --git-dir, --work-tree), whose paths the gate cannot tell.
std::size_t git_subcommand(const std::vector<ArgWord>& w, std::size_t end, bool& elsewhere) {
  for (std::size_t k = 1; k < end; ++k) {
    const std::string& v = w[k].value;
    if (!w[k].literal) return npos;
    if (one_of(v, {"-C", "--git-dir", "--work-tree"}) || v.starts_with("--git-dir=") || v.starts_with("--work-tree=")) {
      elsewhere = true;
    }
    if (one_of(v, {"-c", "-C", "--git-dir", "--work-tree", "--namespace", "--config-env"})) {
      ++k;
    } else if (!v.starts_with('-')) {
      return k;
    }
  }
  return npos;
}

// The paths of `<rev>:<path>` and `:<stage>:<path>` (a file as a revision or the index holds it);
// `:/text` searches commit messages.
void revision_paths(const std::vector<ArgWord>& w, std::size_t k, std::size_t end, Paths& out) {
  if (!one_of(w[k].value, {"show", "cat-file", "diff", "diff-tree", "grep", "archive", "ls-tree", "log", "blame",
                           "annotate"})) {
    return;
  }
  for (std::size_t i = k + 1; i < end; ++i) {
    const std::string& v = w[i].value;
    const std::size_t colon = v.find(':');
    if (!w[i].literal || v.starts_with('-') || colon == npos) continue;
    std::string path = v.substr(colon + 1);
    if (colon == 0 && path.size() > 1 && path[0] >= '0' && path[0] <= '3' && path[1] == ':') path = path.substr(2);
    if (path.empty() || path.starts_with('/')) continue;
    PathUse u{std::move(path), false, PathUse::Kind::Read};
    u.held = true;
    out.uses.push_back(std::move(u));
  }
}

// A pathspec git copies or searches: the tree of word k; with magic (`:/`, `:(glob)…`) or git's own
// glob characters, any file of the project.
PathUse pathspec_read(const std::vector<ArgWord>& w, std::size_t k) {
  const std::string& v = w[k].value;
  PathUse u{{}, true, PathUse::Kind::Read, false, k};
  if (w[k].literal && !w[k].pattern && (v.starts_with(':') || v.find_first_of("*?[") != npos)) {
    u = {v, true, PathUse::Kind::Read};
    u.project = true;
  }
  return u;
}

// The whole project, as the word that makes git read it shows.
PathUse project_read(const std::vector<ArgWord>& w, const OptionsRead::Option& o) {
  PathUse u{w[o.word].value, true, PathUse::Kind::Read};
  u.project = true;
  return u;
}

// Copies into the index (add, commit, stash -u): what .gitignore does not exclude (everything with
// --force and stash --all), of the pathspecs, or with an option that takes all, of the project.
struct GitCopy {
  std::string_view command;
  Grammar options;
  std::vector<std::string_view> none;    // options with which nothing's content is copied
  std::vector<std::string_view> all;     // options that take every file without a pathspec
  std::vector<std::string_view> forced;  // options that take ignored files too
  std::vector<std::string_view> needed;  // without one of these nothing new is copied (empty: none needed)
};

const std::vector<GitCopy>& git_copies() {
  static const std::vector<GitCopy> table = {
      {"add",
       {"AufnNpievq",
        {flag("all", 'A'), flag("update", 'u'), flag("force", 'f'), flag("dry-run", 'n'), flag("intent-to-add", 'N'),
         flag("patch", 'p'), flag("interactive", 'i'), flag("edit", 'e'), flag("verbose", 'v'),
         flag("no-ignore-removal"), value("chmod"), value("pathspec-from-file")}},
       {"dry-run", "intent-to-add"},
       {"all", "update", "no-ignore-removal"},
       {"force"},
       {}},
      {"commit",
       {"m:F:C:c:t:S::u::aiopqvsnez",
        {value("message", 'm'), value("file", 'F'), value("reuse-message", 'C'), value("reedit-message", 'c'),
         value("template", 't'), value("author"), value("date"), value("fixup"), value("squash"), value("cleanup"),
         value("trailer"), value("pathspec-from-file"), optional("gpg-sign", 'S'), optional("untracked-files", 'u'),
         flag("all", 'a'), flag("include", 'i'), flag("only", 'o'), flag("patch", 'p'), flag("dry-run"),
         flag("amend"), flag("no-edit")}},
       {"dry-run"},
       {"all"},
       {},
       {}},
      {"stash",
       {"m:uakpqS",
        {value("message", 'm'), flag("include-untracked", 'u'), flag("all", 'a'), flag("keep-index", 'k'),
         flag("patch", 'p'), flag("quiet", 'q'), flag("staged", 'S'), value("pathspec-from-file")}},
       {},
       {"include-untracked", "all"},
       {"all"},
       {"include-untracked", "all"}},
  };
  return table;
}

void copy_reads(const GitCopy& copy, const std::vector<ArgWord>& w, std::size_t from, bool pathspecs, Paths& out) {
  const OptionsRead o = read_options(w, from, copy.options, Reading::Paths);
  if (any_given(o, copy.none) || (!copy.needed.empty() && !any_given(o, copy.needed))) return;
  const bool staged = !any_given(o, copy.forced);
  std::vector<PathUse> reads;
  if (const auto* list = o.find("pathspec-from-file")) reads.push_back(project_read(w, *list));
  if (pathspecs) {
    for (std::size_t k : o.operands) reads.push_back(pathspec_read(w, k));
  }
  if (reads.empty()) {
    for (const auto& opt : o.options) {
      if (std::find(copy.all.begin(), copy.all.end(), opt.name) == copy.all.end()) continue;
      reads.push_back(project_read(w, opt));
      break;
    }
  }
  for (PathUse& u : reads) {
    u.staged = staged;
    out.uses.push_back(std::move(u));
  }
}

const Grammar& grep_grammar() {
  static const Grammar g{"e:f:A:B:C:m:O::",
                         {value("after-context", 'A'), value("before-context", 'B'), value("context", 'C'),
                          value("max-count", 'm'), value("max-depth"), value("threads"),
                          optional("open-files-in-pager", 'O'), flag("cached"), flag("no-index"), flag("untracked")}};
  return g;
}

// git grep: the trees it searches, as git holds them (the index, a revision) unless it searches
// the working tree only.
void grep_reads(const std::vector<ArgWord>& w, std::size_t k, std::size_t end, Paths& out) {
  const OptionsRead o = read_options(w, k + 1, grep_grammar(), Reading::Paths);
  std::size_t separator = end;
  for (std::size_t i = k + 1; i < end; ++i) {
    if (w[i].literal && w[i].value == "--") {
      separator = i;
      break;
    }
  }
  std::vector<std::size_t> rest = o.operands;
  if (!any_given(o, {"e", "f"}) && !rest.empty()) rest.erase(rest.begin());  // the pattern
  const bool revisions = std::any_of(rest.begin(), rest.end(), [&](std::size_t i) { return i < separator; });
  const bool held = !any_given(o, {"no-index"}) && (any_given(o, {"cached"}) || revisions);
  std::vector<PathUse> reads;
  if (std::none_of(rest.begin(), rest.end(), [&](std::size_t i) { return i > separator; })) {
    reads.push_back({".", true, PathUse::Kind::Read});
  }
  for (std::size_t i : rest) reads.push_back(pathspec_read(w, i));
  for (PathUse& u : reads) {
    u.held = held;
    out.uses.push_back(std::move(u));
  }
}

}  // namespace

void git_trees(const std::vector<ArgWord>& w, std::size_t end, const CatalogEntry&, Paths& out) {
  // What git gives out of the files it reads: revision paths, the trees `git grep` searches, and
  // what its copies into the index take in.
  const std::vector<ArgWord> own(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end));
  bool elsewhere = false;
  const std::size_t k = git_subcommand(own, end, elsewhere);
  if (k == npos) return;
  revision_paths(own, k, end, out);
  const std::string& sub = own[k].value;
  const auto& copies = git_copies();
  const auto copy = std::find_if(copies.begin(), copies.end(), [&](const GitCopy& c) { return c.command == sub; });
  if (copy == copies.end() && sub != "grep") return;
  if (elsewhere) {
    out.unknown = true;  // the tree it reads is one the gate cannot tell
    return;
  }
  if (sub == "grep") {
    grep_reads(own, k, end, out);
  } else if (sub != "stash") {
    copy_reads(*copy, own, k + 1, true, out);
  } else if (k + 1 >= end || own[k + 1].value.starts_with('-') || own[k + 1].value == "push") {
    const bool push = k + 1 < end && own[k + 1].value == "push";
    copy_reads(*copy, own, push ? k + 2 : k + 1, true, out);
  } else if (own[k + 1].value == "save") {
    copy_reads(*copy, own, k + 2, false, out);  // its operands are the stash's message
  }
}

}  // namespace kelo::shell
