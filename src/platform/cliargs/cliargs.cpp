/*
 * Parses command-line words against a table of CommandDef and ArgDef and renders help and error
 * text. `parse` builds one Parser, which walks the words after the program name one command level
 * at a time, recursing into a subcommand, and records flags and values into nested Matches. The
 * result is either those matches or an Exit holding the text to print, a flag and an exit status:
 * 0 for help and version, 2 for usage errors. Options declared global on an ancestor are accepted
 * at every deeper level, and their repeat counts and flags are shared across levels. Unknown names
 * get a tip from `suggest`, which ranks candidates by an edit distance.
 */
#include "platform/cliargs/cliargs.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace kelo::cliargs {

// False both when the flag is absent and when it was recorded false.
bool Matches::flag(const std::string& id) const {
  auto it = flags.find(id);
  return it != flags.end() && it->second;
}

std::optional<std::string> Matches::value(const std::string& id) const {
  auto it = values.find(id);
  // An id with an empty list also gives no value; otherwise the first value given wins.
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> Matches::list(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

// A leading '+' is accepted, so "+7" gives 7; "" gives "cannot parse integer from empty string",
// "+", "-5" and "12a" give "invalid digit found in string", and "18446744073709551616" gives
// "number too large to fit in target type".
std::variant<std::uint64_t, std::string> parse_u64(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string(text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string");
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, 10);
  if (ec == std::errc::result_out_of_range) return std::string("number too large to fit in target type");
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::string("invalid digit found in string");
  return out;
}

namespace {

bool is_positional(const ArgDef& a) { return a.kind == ArgKind::Positional || a.kind == ArgKind::PositionalList; }
bool takes_value(const ArgDef& a) { return a.kind == ArgKind::Option || a.kind == ArgKind::RepeatOption; }

// Positionals show as "<FILE>" when required and "[FILE]" when not, with "..." for a list; options
// show their long name, or "-x" when there is none, followed by " <NAME>" when they take a value.
std::string option_display(const ArgDef& a) {
  if (is_positional(a)) {
    std::string s = (a.required ? "<" : "[") + a.value_name + (a.required ? ">" : "]");
    if (a.kind == ArgKind::PositionalList) s += "...";
    return s;
  }
  std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (takes_value(a)) s += " <" + a.value_name + ">";
  return s;
}

// Edit distance with an adjacent transposition counted as one edit (`rnu` is one from `run`).
std::size_t distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j of `b`; the last
  // check lets a swap of two neighbouring bytes cost one edit, so "rnu" to "run" is 1 rather than
  // 2.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t sub = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, sub});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// How many leading bytes two words share.
std::size_t common_prefix(const std::string& a, const std::string& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// One command level being parsed: its definition, its ancestors from the root down, and the words
// shown for it in usage lines (program name plus subcommand names).
struct Level {
  const CommandDef* cmd;
  std::vector<const CommandDef*> ancestors;
  std::string path;
};

// Only the ancestors' global args are collected; the command's own args, global or not, are
// already in its own list.
std::vector<const ArgDef*> globals_of(const std::vector<const CommandDef*>& ancestors) {
  std::vector<const ArgDef*> out;
  for (const CommandDef* c : ancestors)
    for (const ArgDef& a : c->args)
      if (a.global) out.push_back(&a);
  return out;
}

// Required options come first, then every positional, then the subcommand marker, e.g. "kelo run
// [OPTIONS] --name <N> <FILE> [COMMAND]".
std::string usage_line(const CommandDef& cmd, const std::string& path) {
  std::string s = path + " [OPTIONS]";
  for (const ArgDef& a : cmd.args)
    if (!is_positional(a) && a.required) s += " " + option_display(a);
  for (const ArgDef& a : cmd.args)
    if (is_positional(a)) s += " " + option_display(a);
  if (!cmd.subcommands.empty()) s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

// The second column starts two spaces past the widest left cell; with left cells "a" and "help",
// "a" gets 5 spaces of padding, and a row with no description gets no padding.
void render_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    out += "  " + r.first;
    if (!r.second.empty()) {
      out.append(width - r.first.size() + 2, ' ');
      out += r.second;
    }
    out += '\n';
  }
}

}  // namespace

// Returns no suggestion when no candidate is close enough.
std::optional<std::string> suggest(const std::string& word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_d = 0;
  std::size_t best_prefix = 0;
  for (const std::string& c : candidates) {
    std::size_t d = distance(word, c);
    // The allowed distance grows with the candidate's length: 1 for "run" (5/3), 2 for "serve"
    // (7/3), never below 1.
    std::size_t limit = std::max<std::size_t>(1, (c.size() + 2) / 3);
    if (d > limit) continue;
    // Among equally near names, the one that begins as the word does; then the first.
    const std::size_t prefix = common_prefix(word, c);
    if (!best || d < best_d || (d == best_d && prefix > best_prefix)) {
      best = c;
      best_d = d;
      best_prefix = prefix;
    }
  }
  return best;
}

std::string render_help(const CommandDef& cmd, const std::vector<const CommandDef*>& ancestors,
                        const std::string& display_path, bool long_form) {
  // The long form (from --help) uses long_about when there is one; the short form uses about.
  std::string out = long_form && cmd.long_about ? *cmd.long_about : cmd.about;
  out += "\n\nUsage: " + usage_line(cmd, display_path) + "\n";
  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandDef& s : cmd.subcommands) rows.emplace_back(s.name, s.about);
    // Each command list ends with a "help" row, matching the help subcommand the parser handles
    // itself.
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    out += "\nCommands:\n";
    render_rows(out, rows);
  }
  std::vector<std::pair<std::string, std::string>> positional_rows;
  for (const ArgDef& a : cmd.args)
    if (is_positional(a)) positional_rows.emplace_back(option_display(a), a.help);
  if (!positional_rows.empty()) {
    out += "\nArguments:\n";
    render_rows(out, positional_rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  auto option_row = [&](const ArgDef& a) {
    // Options without a short letter are indented four spaces so their long names line up under
    // those written "-x, --long".
    std::string left = a.short_name ? std::string("-") + a.short_name + (a.long_name.empty() ? "" : ", ") : "    ";
    if (!a.long_name.empty()) left += "--" + a.long_name;
    if (takes_value(a)) left += " <" + a.value_name + ">";
    std::string help = a.help;
    if (a.default_value) help += " [default: " + *a.default_value + "]";
    rows.emplace_back(left, help);
  };
  for (const ArgDef& a : cmd.args)
    if (!is_positional(a)) option_row(a);
  // Global options of the ancestors are listed after the command's own options.
  for (const ArgDef* g : globals_of(ancestors)) option_row(*g);
  std::string help_text = "Print help";
  if (cmd.long_about) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  rows.emplace_back("-h, --help", help_text);
  if (cmd.version) rows.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n";
  render_rows(out, rows);
  return out;
}

namespace {

std::string error_text(const std::string& message, const std::string& usage, const std::string& tip = {}) {
  std::string out = "error: " + message + "\n\n";
  if (!tip.empty()) out += "  tip: " + tip + "\n\n";
  out += "Usage: " + usage + "\n\nFor more information, try '--help'.\n";
  return out;
}

// `pos_` is shared by all levels, so a subcommand's level goes on from the word after its name;
// `global_seen_` and `global_flags_` are shared too, so a global used at two levels counts as
// repeated.
class Parser {
 public:
  // The program name is shown by the last part of its path; with no args at all the root's name is
  // shown and there are no words.
  Parser(const CommandDef& root, const std::vector<std::string>& args) : root_(root) {
    if (args.empty()) {
      display_ = root.name;
    } else {
      const std::string& prog = args.front();
      auto slash = prog.find_last_of('/');
      display_ = slash == std::string::npos ? prog : prog.substr(slash + 1);
      words_.assign(args.begin() + 1, args.end());
    }
  }

  std::variant<Matches, Exit> run() {
    Matches m;
    if (auto e = level(Level{&root_, {}, display_}, m)) return std::move(*e);
    // Global flags are put only into the top-level matches, not the nested ones.
    for (auto& [id, present] : global_flags_) m.flags[id] = present;
    for (const ArgDef& a : root_.args)
      if (a.global && a.kind == ArgKind::Flag && !m.flags.count(a.id)) m.flags[a.id] = false;
    return m;
  }

 private:
  Exit usage_error(const Level& lv, const std::string& message, const std::string& tip = {}) {
    return Exit{error_text(message, usage_line(*lv.cmd, lv.path), tip), true, 2};
  }

  std::optional<Exit> store(const Level& lv, const ArgDef& def, const std::string& value, Matches& m,
                            std::map<std::string, int>& seen) {
    // Global args are counted in the shared map, others per level, so `-v` at the root and again
    // in a subcommand is a repeat when `-v` is global.
    int& count = def.global ? global_seen_[def.id] : seen[def.id];
    // Only repeat options and positional lists may occur more than once; any other arg errors on
    // its second use.
    if (def.kind != ArgKind::RepeatOption && def.kind != ArgKind::PositionalList && count > 0)
      return usage_error(lv, "the argument '" + option_display(def) + "' cannot be used multiple times");
    ++count;
    if (def.kind == ArgKind::Flag) {
      (def.global ? global_flags_[def.id] : m.flags[def.id]) = true;
      return std::nullopt;
    }
    // A U64 value is only checked; it is stored as the text given.
    if (def.type == ValueType::U64) {
      auto parsed = parse_u64(value);
      if (auto* reason = std::get_if<std::string>(&parsed))
        return usage_error(lv, "invalid value '" + value + "' for '" + option_display(def) + "': " + *reason);
    }
    m.values[def.id].push_back(value);
    return std::nullopt;
  }

  // The command's own options are searched before the ancestors' globals, so an own option hides a
  // global of the same long name.
  const ArgDef* find_long(const Level& lv, const std::string& name) {
    for (const ArgDef& a : lv.cmd->args)
      if (!is_positional(a) && a.long_name == name) return &a;
    for (const ArgDef* g : globals_of(lv.ancestors))
      if (g->long_name == name) return g;
    return nullptr;
  }

  const ArgDef* find_short(const Level& lv, char c) {
    for (const ArgDef& a : lv.cmd->args)
      if (!is_positional(a) && a.short_name == c) return &a;
    for (const ArgDef* g : globals_of(lv.ancestors))
      if (g->short_name == c) return g;
    return nullptr;
  }

  // Every remaining word is taken as a step down the subcommand path, and the deepest one's long
  // help is printed: "kelo help run" shows the help of "kelo run".
  std::optional<Exit> help_subcommand(const Level& lv) {
    const CommandDef* target = lv.cmd;
    std::vector<const CommandDef*> ancestors = lv.ancestors;
    std::string path = lv.path;
    while (pos_ < words_.size()) {
      const std::string& name = words_[pos_++];
      const CommandDef* found = nullptr;
      for (const CommandDef& s : target->subcommands)
        if (s.name == name) found = &s;
      if (!found) {
        // The names offered for a tip leave out "help".
        std::vector<std::string> names;
        for (const CommandDef& s : target->subcommands) names.push_back(s.name);
        auto tip = suggest(name, names);
        return Exit{error_text("unrecognized subcommand '" + name + "'", usage_line(*target, path),
                               tip ? "a similar subcommand exists: '" + *tip + "'" : ""),
                    true, 2};
      }
      ancestors.push_back(target);
      path += " " + name;
      target = found;
    }
    return Exit{render_help(*target, ancestors, path, true), false, 0};
  }

  std::optional<Exit> level(const Level& lv, Matches& m) {
    const CommandDef& cmd = *lv.cmd;
    // With no words left at this level, such a command prints its short help as an error with
    // status 2.
    if (cmd.help_when_empty && pos_ >= words_.size()) return Exit{render_help(cmd, lv.ancestors, lv.path, false), true, 2};

    std::vector<const ArgDef*> positionals;
    for (const ArgDef& a : cmd.args)
      if (is_positional(a)) positionals.push_back(&a);
    std::size_t next_positional = 0;
    bool trailing_mode = false;
    bool only_positionals = false;
    std::map<std::string, int> seen;

    // The option word and value of the word before, when it was a KEY=VALUE value without its `=`:
    // a word left over after it is most likely the value the user meant (`-i topic kelo`).
    std::optional<std::pair<std::string, std::string>> kv_without_eq, kv_before;
    // A single positional takes one word and moves to the next slot; a list keeps its slot and
    // takes every later word, and a trailing list also turns on trailing mode, in which even
    // option-like words and "--" go to it.
    auto push_positional = [&](const std::string& w) -> std::optional<Exit> {
      if (next_positional >= positionals.size()) {
        std::string tip;
        if (kv_before)
          tip = kv_before->first + " takes KEY=VALUE: `" + kv_before->first + " " + kv_before->second + "=" + w + "`";
        return usage_error(lv, "unexpected argument '" + w + "' found", tip);
      }
      const ArgDef& def = *positionals[next_positional];
      if (def.kind == ArgKind::Positional) {
        ++next_positional;
        return store(lv, def, w, m, seen);
      }
      if (def.trailing) trailing_mode = true;
      return store(lv, def, w, m, seen);
    };
    // An unknown option word is taken as a positional only when the next positional slot is a
    // trailing one.
    auto trailing_next = [&]() {
      return next_positional < positionals.size() && positionals[next_positional]->trailing;
    };
    auto take_value = [&](const ArgDef& def, std::optional<std::string> inline_value,
                          const std::string& written) -> std::optional<Exit> {
      if (!inline_value) {
        // Without an inline value the next word is taken unless it starts with '-' and is longer
        // than one byte, so a lone "-" can be a value but "-x" cannot.
        if (pos_ < words_.size() && !(words_[pos_].size() > 1 && words_[pos_][0] == '-')) {
          inline_value = words_[pos_++];
          if (def.value_name == "KEY=VALUE" && inline_value->find('=') == std::string::npos)
            kv_without_eq.emplace(written, *inline_value);
        } else {
          return usage_error(lv, "a value is required for '" + option_display(def) + "' but none was supplied");
        }
      }
      return store(lv, def, *inline_value, m, seen);
    };

    while (pos_ < words_.size()) {
      const std::string w = words_[pos_++];
      // Only the word just before may give a KEY=VALUE tip; the note is moved along and cleared on
      // each word.
      kv_before = std::exchange(kv_without_eq, std::nullopt);
      if (trailing_mode || only_positionals) {
        if (auto e = push_positional(w)) return e;
        continue;
      }
      if (w == "--") {
        only_positionals = true;
        continue;
      }
      // "--name=value" splits at the first '='; "--help" and "--version" are checked before any
      // lookup, so they work at every level, even with a value attached.
      if (w.size() > 2 && w.starts_with("--")) {
        std::string name = w.substr(2);
        std::optional<std::string> inline_value;
        if (auto eq = name.find('='); eq != std::string::npos) {
          inline_value = name.substr(eq + 1);
          name.resize(eq);
        }
        if (name == "help") return Exit{render_help(cmd, lv.ancestors, lv.path, true), false, 0};
        if (name == "version" && cmd.version) return Exit{display_ + " " + *cmd.version + "\n", false, 0};
        const ArgDef* def = find_long(lv, name);
        if (!def) {
          if (trailing_next()) {
            if (auto e = push_positional(w)) return e;
            continue;
          }
          std::vector<std::string> names;
          for (const ArgDef& a : cmd.args)
            if (!a.long_name.empty()) names.push_back(a.long_name);
          for (const ArgDef* g : globals_of(lv.ancestors)) names.push_back(g->long_name);
          auto tip = suggest(name, names);
          return usage_error(lv, "unexpected argument '" + w + "' found",
                             tip ? "a similar argument exists: '--" + *tip + "'" : "");
        }
        if (def->kind == ArgKind::Flag) {
          // A flag written with "=value" is an error rather than ignoring the value.
          if (inline_value)
            return usage_error(lv, "unexpected value '" + *inline_value + "' for '" + option_display(*def) +
                                       "' found; no more were expected");
          if (auto e = store(lv, *def, "", m, seen)) return e;
          continue;
        }
        if (auto e = take_value(*def, inline_value, "--" + name)) return e;
        continue;
      }
      // A cluster like "-vn5" sets flag `v` and gives `n` the rest of the word, "5", as its value
      // (also written "-n=5"); an 'h' or a 'V' anywhere in the cluster ends parsing at once.
      if (w.size() > 1 && w[0] == '-' && w != "--") {
        for (std::size_t k = 1; k < w.size(); ++k) {
          char c = w[k];
          if (c == 'h') return Exit{render_help(cmd, lv.ancestors, lv.path, false), false, 0};
          if (c == 'V' && cmd.version) return Exit{display_ + " " + *cmd.version + "\n", false, 0};
          const ArgDef* def = find_short(lv, c);
          if (!def) {
            // Only an unknown first letter can make the whole word a trailing positional; an
            // unknown later letter is an error.
            if (k == 1 && trailing_next()) {
              if (auto e = push_positional(w)) return e;
              break;
            }
            return usage_error(lv, std::string("unexpected argument '-") + c + "' found");
          }
          if (def->kind == ArgKind::Flag) {
            if (auto e = store(lv, *def, "", m, seen)) return e;
            continue;
          }
          std::optional<std::string> rest;
          if (k + 1 < w.size()) rest = w.substr(w[k + 1] == '=' ? k + 2 : k + 1);
          if (auto e = take_value(*def, rest, std::string("-") + c)) return e;
          break;
        }
        continue;
      }
      // When the command has subcommands, a bare word is always taken as a subcommand name, never
      // as a positional.
      if (!cmd.subcommands.empty()) {
        if (w == "help") return help_subcommand(lv);
        const CommandDef* sub = nullptr;
        for (const CommandDef& s : cmd.subcommands)
          if (s.name == w) sub = &s;
        if (!sub) {
          std::vector<std::string> names;
          for (const CommandDef& s : cmd.subcommands) names.push_back(s.name);
          auto tip = suggest(w, names);
          return usage_error(lv, "unrecognized subcommand '" + w + "'",
                             tip ? "a similar subcommand exists: '" + *tip + "'" : "");
        }
        m.subcommand = sub->name;
        m.sub = std::make_unique<Matches>();
        Level child{sub, lv.ancestors, lv.path + " " + sub->name};
        child.ancestors.push_back(&cmd);
        if (auto e = level(child, *m.sub)) return e;
        // The child level has read the words after the subcommand name, so this level stops
        // reading.
        break;
      }
      if (auto e = push_positional(w)) return e;
    }

    if (!cmd.subcommands.empty() && m.subcommand.empty() && cmd.subcommand_required) {
      std::string names;
      for (const CommandDef& s : cmd.subcommands) names += s.name + ", ";
      names += "help";
      // The list names every subcommand followed by "help", e.g. "[subcommands: run, serve,
      // help]".
      return Exit{"error: '" + lv.path + "' requires a subcommand but one was not provided\n  [subcommands: " + names +
                      "]\n\nUsage: " + usage_line(cmd, lv.path) + "\n\nFor more information, try '--help'.\n",
                  true, 2};
    }
    auto present = [&](const ArgDef& a) {
      return a.kind == ArgKind::Flag ? m.flags.count(a.id) > 0 : m.values.count(a.id) > 0;
    };
    // Conflicts are checked only among this command's own args, before defaults are filled in, so
    // a default value never counts as present; the first present arg in declaration order is the
    // one named.
    for (const ArgDef& a : cmd.args) {
      if (!present(a)) continue;
      for (const std::string& other_id : a.conflicts)
        for (const ArgDef& b : cmd.args)
          if (b.id == other_id && present(b))
            return usage_error(lv, "the argument '" + option_display(a) + "' cannot be used with '" +
                                       option_display(b) + "'");
    }
    std::string missing;
    for (const ArgDef& a : cmd.args)
      if (!is_positional(a) && a.required && !present(a)) missing += "\n  " + option_display(a);
    for (const ArgDef& a : cmd.args)
      if (is_positional(a) && a.required && !present(a)) missing += "\n  " + option_display(a);
    if (!missing.empty()) return usage_error(lv, "the following required arguments were not provided:" + missing);
    for (const ArgDef& a : cmd.args) {
      if (a.kind == ArgKind::Flag) {
        // emplace keeps a flag already set true; global flags are left to `run`.
        if (!a.global) m.flags.emplace(a.id, false);
      } else if (!present(a) && a.default_value) {
        // Defaults fill only values that are absent, so a given value is never joined by its
        // default.
        m.values[a.id].push_back(*a.default_value);
      }
    }
    return std::nullopt;
  }

  // A reference: the command table must outlive the parser, which `parse` meets by using a
  // temporary.
  const CommandDef& root_;
  std::string display_;
  std::vector<std::string> words_;
  std::size_t pos_ = 0;
  std::map<std::string, int> global_seen_;
  std::map<std::string, bool> global_flags_;
};

}  // namespace

std::variant<Matches, Exit> parse(const CommandDef& root, const std::vector<std::string>& args) {
  return Parser(root, args).run();
}

// Formats an error found after parsing against the root's usage line, with no tip.
std::string format_error(const CommandDef& root, const std::string& display_name, const std::string& message) {
  return error_text(message, usage_line(root, display_name));
}

}  // namespace kelo::cliargs
