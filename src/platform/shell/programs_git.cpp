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
    std::fill(roles.begin() + 1, roles.begin() + static_cast<std::ptrdiff_t>(end), WordRole::Read);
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

}  // namespace kelo::shell
