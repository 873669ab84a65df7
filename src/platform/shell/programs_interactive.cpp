// Programs a person drives: vim's family, whose ex commands can run shell commands, and tmux,
// whose commands start shells and commands in a server of their own.
#include <algorithm>

#include "platform/shell/programs.hpp"

namespace kelo::shell {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The word after `--` among the words read (a value of an option is no end of them): operands
// from there on are files, whatever they start with.
std::size_t options_end_at(const std::vector<ArgWord>& w, std::size_t from, const OptionsRead& o) {
  for (std::size_t j = from; j < w.size(); ++j) {
    if (w[j].value != "--") continue;
    const bool value = std::any_of(o.options.begin(), o.options.end(),
                                   [&](const OptionsRead::Option& opt) { return !opt.value_attached && opt.value && opt.word + 1 == j; });
    if (!value) return j;
  }
  return w.size();
}

}  // namespace

void editor_command(Walk& walk, std::size_t j, std::size_t from) {
  // `:[range]!CMD` runs CMD through the shell, and so do `:r[ead] !CMD` and `:w[rite] !CMD`;
  // which other command runs code (`:call system()`, `:source`, `:py3`, …) is not followed here.
  const std::string& v = walk.w[j].value;
  std::size_t i = from;
  auto skip = [&](std::string_view set) {
    while (i < v.size() && set.find(v[i]) != npos) ++i;
  };
  skip(": \t");
  skip("0123456789.,;$%+- \t");  // a range of lines
  std::size_t shell_at = npos;
  if (i < v.size() && v[i] == '!') {
    shell_at = i + 1;
  } else {
    std::size_t e = i;
    while (e < v.size() && is_letter(v[e])) ++e;
    const std::string_view name = std::string_view(v).substr(i, e - i);
    const bool reads = one_of(name, {"r", "re", "rea", "read"});
    const bool writes = one_of(name, {"w", "wr", "wri", "writ", "write"});
    std::size_t s = e;
    while (s < v.size() && (v[s] == ' ' || v[s] == '\t')) ++s;
    // `:w!FILE` writes FILE by force; `:w !CMD` hands the lines to CMD.
    if ((reads || (writes && s > e)) && s < v.size() && v[s] == '!') shell_at = s + 1;
  }
  if (shell_at == npos) {
    walk.out.unreadable = true;
    return;
  }
  const std::string_view command = std::string_view(v).substr(shell_at);
  // The editor puts file names and the previous command in for `%`, `#`, `!` and `<cword>`.
  if (command.find_first_of("%#!<") != npos) walk.out.unreadable = true;
  walk.attached_code(j, std::string_view(v).substr(0, shell_at), true, true);
}

bool runs_vim(Walk& walk, const CatalogEntry& self) {
  const auto& w = walk.w;
  const OptionsRead o = read_options(w, walk.k + 1, self.options);
  if (o.unknown) {
    walk.out.unknown = true;
    return false;
  }
  const std::size_t files = options_end_at(w, walk.k + 1, o);
  bool text_on_input = false;  // `-`: the text to edit is read from standard input
  for (std::size_t i : o.operands) {
    const std::string& v = w[i].value;
    if (i > files) continue;
    if (v == "-") text_on_input = true;
    // +N and +/PATTERN place the cursor; any other +CMD is an ex command.
    if (!v.starts_with('+') || v.size() == 1 || is_digits(v.substr(1)) || v[1] == '/' || v[1] == '?') continue;
    editor_command(walk, i, 1);
  }
  // A start-up file other than none, keys read from a file outside ex mode, a verbose log.
  const bool ex_mode = walk.name() == "ex" || o.has("e") || o.has("E");
  for (std::string_view rc : {"u", "U"}) {
    const auto* given = o.last(rc);
    if (given && given->value && !one_of(*given->value, {"NONE", "NORC", "DEFAULTS"})) walk.out.unreadable = true;
  }
  if (o.has("s") && !ex_mode) walk.out.unreadable = true;
  for (const auto& v : o.values("V")) {
    if (!is_digits(v) && !v.empty()) walk.out.unreadable = true;
  }
  // Its keys, or in ex mode its commands, come from standard input.
  if (!text_on_input) {
    walk.descriptor_script(0, "/dev/stdin", kSynthesized, false, false, false, "it holds the editor's commands");
  }
  return false;
}

bool runs_pager(Walk& walk, const CatalogEntry& self) {
  // +CMD (++CMD: for every file) is a command of its own; only a line, a search and the ends of
  // the file are read here.
  const OptionsRead o = read_options(walk.w, walk.k + 1, self.options);
  for (std::size_t i : o.operands) {
    std::string_view v = walk.w[i].value;
    if (!v.starts_with('+')) continue;
    v.remove_prefix(v.starts_with("++") ? 2 : 1);
    if (!(v.empty() || is_digits(v) || one_of(v.substr(0, 1), {"/", "?", "G", "g"}))) walk.out.unreadable = true;
  }
  return false;
}

namespace {

// What a tmux command runs: nothing; a shell command and its arguments (`Command`); a shell
// command (`Shell`); keys typed into a pane (`Keys`); a shell command, then tmux commands
// (`ShellThenCommands`). `unreadable_with`: with this flag it runs what the gate does not read.
enum class TmuxRuns : std::uint8_t { Nothing, Command, Shell, Keys, ShellThenCommands };

struct TmuxCommand {
  std::string_view name;
  std::string_view alias;
  std::string_view shorts;  // its flags, getopt's notation
  TmuxRuns runs;
  std::string_view unreadable_with = {};
};

constexpr TmuxCommand kTmuxCommands[] = {
    {"new-session", "new", "+Ac:dDe:EF:f:n:Ps:t:x:Xy:", TmuxRuns::Command},
    {"new-window", "neww", "+abc:de:F:kn:PSt:", TmuxRuns::Command},
    {"split-window", "splitw", "+bc:de:fF:hIl:p:Pt:vZ", TmuxRuns::Command},
    {"respawn-pane", "respawnp", "+c:e:kt:", TmuxRuns::Command},
    {"respawn-window", "respawnw", "+c:e:kt:", TmuxRuns::Command},
    {"display-popup", "popup", "+Bb:Cc:d:e:Eh:s:S:t:T:w:x:y:", TmuxRuns::Command},
    {"run-shell", "run", "+bc:Cd:Es:t:", TmuxRuns::Shell, "C"},
    {"pipe-pane", "pipep", "+IOot:", TmuxRuns::Shell},
    {"if-shell", "if", "+bFt:", TmuxRuns::ShellThenCommands},
    {"send-keys", "send", "+c:FHKlMN:Rt:X", TmuxRuns::Keys},
    {"list-sessions", "ls", "+F:f:O:r", TmuxRuns::Nothing},
    {"list-windows", "lsw", "+aF:f:O:rt:", TmuxRuns::Nothing},
    {"list-panes", "lsp", "+asF:f:O:rt:", TmuxRuns::Nothing},
    {"list-clients", "lsc", "+F:f:O:rt:", TmuxRuns::Nothing},
    {"list-buffers", "lsb", "+F:f:O:r", TmuxRuns::Nothing},
    {"list-commands", "lscm", "+F:", TmuxRuns::Nothing},
    {"has-session", "has", "+t:", TmuxRuns::Nothing},
    {"kill-server", "", "+", TmuxRuns::Nothing},
    {"kill-session", "", "+aCt:", TmuxRuns::Nothing},
    {"kill-window", "killw", "+at:", TmuxRuns::Nothing},
    {"kill-pane", "killp", "+at:", TmuxRuns::Nothing},
    {"capture-pane", "capturep", "+ab:CeE:JNpPqS:Tt:", TmuxRuns::Nothing},
    {"show-buffer", "showb", "+b:", TmuxRuns::Nothing},
    {"display-message", "display", "+aCc:d:lINpt:F:v", TmuxRuns::Nothing},
    {"detach-client", "detach", "+aE:s:t:P", TmuxRuns::Nothing},
    {"select-window", "selectw", "+lnpTt:", TmuxRuns::Nothing},
    {"select-pane", "selectp", "+DdegLlMmP:RT:t:UZ", TmuxRuns::Nothing},
    {"rename-session", "rename", "+t:", TmuxRuns::Nothing},
    {"rename-window", "renamew", "+t:", TmuxRuns::Nothing},
    {"resize-pane", "resizep", "+DLMRTt:Ux:y:Z", TmuxRuns::Nothing},
    {"wait-for", "wait", "+LSU", TmuxRuns::Nothing},
    {"start-server", "start", "+", TmuxRuns::Nothing},
};

// The command a name stands for: its name, its alias, or a prefix of one name only.
// The command a name or alias stands for. (tmux also takes a prefix of a name; one is not read
// here, as what it abbreviates may be a command the table leaves out.)
const TmuxCommand* tmux_command(std::string_view name) {
  for (const TmuxCommand& c : kTmuxCommands) {
    if (c.name == name || (!c.alias.empty() && c.alias == name)) return &c;
  }
  return nullptr;
}

void tmux_shell_command(Walk& walk, std::size_t i) {
  walk.code({i}, true, true);
  if (walk.w[i].value.find("#{") != npos) walk.out.unreadable = true;  // a format, expanded first
}

// One tmux command, words[first…end).
void tmux_one(Walk& walk, std::size_t first, std::size_t end) {
  if (first >= end) return;
  const auto& w = walk.w;
  const TmuxCommand* c = tmux_command(w[first].value);
  if (!c) {
    walk.out.unreadable = true;  // a command of its own, or one the gate does not read
    return;
  }
  std::vector<ArgWord> words(w.begin() + static_cast<std::ptrdiff_t>(first), w.begin() + static_cast<std::ptrdiff_t>(end));
  const OptionsRead o = read_options(words, 1, Grammar{c->shorts, {}});
  if (o.unknown || (!c->unreadable_with.empty() && o.has(c->unreadable_with))) {
    walk.out.unreadable = true;
    return;
  }
  if (c->runs == TmuxRuns::Nothing) return;
  // It runs in a pane whose directory is -c's, else the session's, which the gate cannot tell.
  const Place outer = walk.here;
  const auto* dir = o.last("c");
  if (c->runs != TmuxRuns::Keys && dir && dir->value && dir->value->find("#{") == npos) {
    walk.change_directory(ArgWord{*dir->value, w[first + (dir->value_attached ? dir->word : dir->word + 1)].literal});
  } else {
    walk.here.directory_unknown = true;
  }
  std::vector<std::size_t> operands;
  for (std::size_t i : o.operands) operands.push_back(first + i);
  switch (c->runs) {
    case TmuxRuns::Command:
      // One word is run by the shell; several are the command and its arguments.
      if (operands.size() == 1) {
        tmux_shell_command(walk, operands[0]);
      } else if (operands.size() > 1) {
        walk.walk_inner(operands[0], end, 1);
      }
      break;
    case TmuxRuns::Shell:
      if (!operands.empty()) tmux_shell_command(walk, operands[0]);
      break;
    case TmuxRuns::ShellThenCommands:
      if (!operands.empty() && !o.has("F")) tmux_shell_command(walk, operands[0]);
      if (operands.size() > 1 || o.has("F")) walk.out.unreadable = true;
      break;
    case TmuxRuns::Keys:
      // Typed into whatever runs in the pane: judged as code, and asked.
      for (std::size_t i : operands) walk.code({i}, true, true);
      walk.out.unreadable = true;
      break;
    case TmuxRuns::Nothing:
      break;
  }
  walk.here = outer;
}

}  // namespace

bool runs_tmux(Walk& walk, const CatalogEntry& self) {
  const auto& w = walk.w;
  const OptionsRead o = read_options(w, walk.k + 1, self.options);
  if (o.unknown) {
    walk.out.unknown = true;
    return false;
  }
  // -c runs a shell command; a configuration file (-f) holds commands the gate does not read.
  if (const auto* c = o.last("c")) walk.option_code(*c, true, true);
  if (const auto* f = o.last("f"); f && f->value && *f->value != "/dev/null") walk.out.unreadable = true;
  // Formats (`#(…)`) run shell commands wherever they are expanded.
  for (std::size_t i = o.end; i < w.size(); ++i) {
    if (w[i].value.find("#(") != npos || !w[i].literal) walk.out.unreadable = true;
  }
  // Commands apart at a `;` of their own, or one ending a word (`\;` there is a `;` of the word).
  std::size_t first = o.end;
  for (std::size_t i = o.end; i < w.size(); ++i) {
    const std::string& v = w[i].value;
    if (v == ";") {
      tmux_one(walk, first, i);
      first = i + 1;
    } else if (v.ends_with(';') && !v.ends_with("\\;")) {
      walk.out.unreadable = true;  // a word the program cuts: what stays of it is not read here
    }
  }
  tmux_one(walk, first, w.size());
  return false;
}

}  // namespace kelo::shell
