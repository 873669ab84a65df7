#include "platform/shell/commands.hpp"

#include <initializer_list>
#include <optional>
#include <string_view>

namespace kelo::shell {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto l : list) {
    if (s == l) return true;
  }
  return false;
}

// Whether the options end at word j: at `--` (which j then steps over) or at the first operand.
bool options_end(const std::vector<ArgWord>& w, std::size_t& j) {
  const std::string& v = w[j].value;
  if (v == "--") {
    ++j;
    return true;
  }
  return v.size() < 2 || v[0] != '-';
}

// The dynamic loader run as a program: ld.so, ld-linux-x86-64.so.2, ld64.so.2, ld-musl-x86_64.so.1, …
bool is_program_loader(std::string_view name) {
  if (!starts_with(name, "ld")) return false;
  return starts_with(name, "ld.so") || starts_with(name, "ld64.so") ||
         (starts_with(name, "ld-") && name.find(".so") != npos);
}

// ---- Options as GNU getopt_long reads them ----------------------------------------------------

enum class Takes : std::uint8_t { None, Value, Optional };

struct LongOption {
  std::string_view name;
  Takes takes = Takes::None;
  char short_name = 0;  // the short option of the same meaning, if any
};

// A program's options: `shorts` in getopt's notation (`x:` takes a value, `x::` an optional one
// attached to the letter; a leading `+` stops at the first operand, otherwise operands and
// options mix as getopt permutes them), `longs` its long options, which may be abbreviated to
// any unambiguous prefix.
struct OptionSpec {
  std::string_view shorts;
  std::vector<LongOption> longs;
};

struct OptionsRead {
  struct Option {
    std::string name;  // the long name, or the short letter when it has none
    std::optional<std::string> value;
    std::size_t word = 0;         // the word the option is in
    bool value_attached = false;  // the value is part of that word (-cCODE, --command=CODE)
  };
  std::vector<Option> options;
  std::vector<std::size_t> operands;  // in order; after `--` every word is one
  std::size_t end = 0;                // the word after the options (when operands stop them: the first operand)
  bool unknown = false;               // an ambiguous abbreviation: what the program does is not read here

  const Option* find(std::string_view name) const {
    for (const Option& o : options) {
      if (o.name == name) return &o;
    }
    return nullptr;
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
};

OptionsRead read_options(const std::vector<ArgWord>& w, std::size_t k, const OptionSpec& spec) {
  OptionsRead r;
  const bool permute = spec.shorts.empty() || spec.shorts[0] != '+';
  const std::string_view shorts = permute ? spec.shorts : spec.shorts.substr(1);
  auto short_takes = [&](char c) -> std::optional<Takes> {
    const std::size_t at = shorts.find(c);
    if (c == ':' || at == npos) return std::nullopt;
    if (at + 1 < shorts.size() && shorts[at + 1] == ':') {
      return at + 2 < shorts.size() && shorts[at + 2] == ':' ? Takes::Optional : Takes::Value;
    }
    return Takes::None;
  };
  auto long_of = [&](char c) -> std::string {
    for (const LongOption& l : spec.longs) {
      if (l.short_name == c) return std::string(l.name);
    }
    return std::string(1, c);
  };
  std::size_t j = k;
  while (j < w.size()) {
    const std::string& v = w[j].value;
    if (v == "--") {
      for (std::size_t i = j + 1; i < w.size(); ++i) r.operands.push_back(i);
      r.end = j + 1;
      return r;
    }
    if (v.size() < 2 || v[0] != '-') {
      if (!permute) {
        for (std::size_t i = j; i < w.size(); ++i) r.operands.push_back(i);
        r.end = j;
        return r;
      }
      r.operands.push_back(j++);
      continue;
    }
    if (starts_with(v, "--")) {
      const std::size_t eq = v.find('=');
      const std::string_view given = std::string_view(v).substr(2, eq == npos ? npos : eq - 2);
      const LongOption* match = nullptr;
      bool ambiguous = false;
      for (const LongOption& l : spec.longs) {
        if (l.name == given) {
          match = &l;
          ambiguous = false;
          break;
        }
        if (starts_with(l.name, given)) {
          // Two names of the same option (--wait, --timeout) are no ambiguity, as getopt_long has it.
          const bool same = match && match->short_name != 0 && match->short_name == l.short_name &&
                            match->takes == l.takes;
          ambiguous = ambiguous || (match != nullptr && !same);
          match = match ? match : &l;
        }
      }
      if (ambiguous) {
        r.unknown = true;
        r.end = j;
        return r;
      }
      OptionsRead::Option o{match ? std::string(match->name) : std::string(given), std::nullopt, j, false};
      if (eq != npos) {
        o.value = v.substr(eq + 1);
        o.value_attached = true;
      } else if (match && match->takes == Takes::Value && j + 1 < w.size()) {
        o.value = w[++j].value;
      }
      r.options.push_back(std::move(o));
      ++j;
      continue;
    }
    for (std::size_t c = 1; c < v.size(); ++c) {
      const std::optional<Takes> takes = short_takes(v[c]);
      OptionsRead::Option o{long_of(v[c]), std::nullopt, j, false};
      if (takes && *takes != Takes::None) {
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
  r.end = j;
  return r;
}

// bash's builtins read their options with a getopt of their own: short letters only, values
// attached or in the next word, `--` or the first operand ends them.
OptionsRead read_builtin_options(const std::vector<ArgWord>& w, std::size_t k, std::string_view shorts) {
  return read_options(w, k, OptionSpec{std::string("+").append(shorts), {}});
}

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

std::string join_place(std::string_view dir, std::string_view path) {
  if (dir.empty()) return std::string(path);
  if (path.empty() || path == ".") return std::string(dir);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out.append(path);
  return out;
}

// A directory or root the gate can follow: known before the command runs.
bool followable(const std::optional<ArgWord>& a) { return a && a->literal && !a->pattern && !a->value.empty(); }

struct Walker {
  CommandUse& out;
  Place here;  // where the command being walked runs

  // The wrapped command runs in `dir` (nothing: a directory the gate cannot tell).
  void change_directory(const std::optional<ArgWord>& dir) {
    if (!followable(dir)) {
      here.directory_unknown = true;
      return;
    }
    here.directory_unknown = dir->value.starts_with('/') ? here.root_unknown : here.directory_unknown;
    here.directory = place_path(here, dir->value);
  }
  // The wrapped command runs with `root` as its root directory; `enters`: in that root's /.
  void change_root(const std::optional<ArgWord>& root, bool enters) {
    if (!followable(root)) {
      here.root_unknown = true;
    } else {
      here.root_unknown = root->value.starts_with('/') ? here.root_unknown : here.directory_unknown;
      here.root = place_path(here, root->value);
    }
    if (enters) {
      here.directory = here.root;
      here.directory_unknown = here.root_unknown;
    }
  }

  // ps with its BSD `e` option (in a word without a dash: `ps e`, `ps axeww`) shows each process's
  // environment after its command. `-e` is another option (every process). The values of options
  // that take one are skipped; a BSD word's letters end at one that takes the rest as a value.
  static bool ps_shows_environment(const std::vector<ArgWord>& w, std::size_t k) {
    for (std::size_t j = k + 1; j < w.size(); ++j) {
      const std::string& v = w[j].value;
      if (!w[j].literal) return true;  // known only at run time: it may be one
      if (v.starts_with("--")) {
        if (v.find('=') == std::string::npos &&
            (v == "--format" || v == "--sort" || v == "--pid" || v == "--ppid" || v == "--sid" || v == "--tty" ||
             v == "--user" || v == "--User" || v == "--group" || v == "--Group" || v == "--cols" ||
             v == "--columns" || v == "--rows" || v == "--width" || v == "--quick-pid")) {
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

  // `w` are the words of one command; `origin[i]` the index of w[i] in the caller's words
  // (kSynthesized for words made at run time).
  void walk(std::vector<ArgWord> w, std::vector<std::size_t> origin, unsigned depth) {
    std::size_t k = 0;
    bool more_arguments = false;
    for (unsigned guard = 0; k < w.size(); ++guard) {
      if (guard > 4096 || depth > 32) {
        out.unknown = true;
        return;
      }
      const ArgWord& word = w[k];
      if (!word.literal || word.pattern) {
        out.unknown = true;
        return;
      }
      out.runs.push_back({origin[k], {w.begin() + static_cast<std::ptrdiff_t>(k), w.end()}, more_arguments, here});
      const std::string name(command_name(word.value));
      const std::string l = lower(name);
      auto at = [&](std::size_t i) { return i < origin.size() ? origin[i] : kSynthesized; };
      auto code = [&](std::vector<std::size_t> idx, bool bash, bool posix) {
        CommandUse::Code c;
        c.bash = bash;
        c.posix = posix;
        c.place = here;
        bool synthesized = false;
        for (std::size_t i = 0; i < idx.size(); ++i) {
          if (i) c.text += ' ';
          c.text += w[idx[i]].value;
          if (at(idx[i]) == kSynthesized) synthesized = true;
        }
        if (!synthesized) {
          for (std::size_t i : idx) c.words.push_back(at(i));
        }
        out.code.push_back(std::move(c));
      };
      // --command=CODE: the code is the rest of the word (followed as text; the word itself is
      // read again in a way the renderer does not follow).
      auto attached_code = [&](std::size_t j, std::string_view prefix, bool bash = false, bool posix = true) {
        CommandUse::Code c;
        c.text = w[j].value.substr(prefix.size());
        c.bash = bash;
        c.posix = posix;
        c.place = here;
        out.code.push_back(std::move(c));
        if (at(j) != kSynthesized) out.opaque.push_back(at(j));
      };
      auto feeds_shell = [&](bool bash, bool posix) {
        out.fed_bash = out.fed_bash || bash;
        out.fed_posix = out.fed_posix || posix;
        out.fed_code = true;
        out.fed_place = here;
      };
      // The code an option carries: its own word after the option, or the rest of the option's word.
      auto option_code = [&](const OptionsRead::Option& o, bool bash, bool posix) {
        if (!o.value) return;
        if (o.value_attached) {
          attached_code(o.word, std::string_view(w[o.word].value).substr(0, w[o.word].value.size() - o.value->size()),
                        bash, posix);
        } else {
          code({o.word + 1}, bash, posix);
        }
      };
      auto skip_assignments = [&](std::size_t j) {
        while (j < w.size() && w[j].value.find('=') != npos && w[j].value[0] != '-' && w[j].value[0] != '=') {
          if (sets_startup_file(w[j].value)) feeds_shell(true, true);
          if (at(j) != kSynthesized) out.assigned.push_back({at(j), 0, w[j].value.find('=') + 1});
          ++j;
        }
        return j;
      };
      // The command is given only these words (a program that permutes its options and operands).
      auto keep_only = [&](const std::vector<std::size_t>& idx) {
        std::vector<ArgWord> kept;
        std::vector<std::size_t> kept_origin;
        for (std::size_t i : idx) {
          kept.push_back(w[i]);
          kept_origin.push_back(at(i));
        }
        w = std::move(kept);
        origin = std::move(kept_origin);
      };
      auto read_or_give_up = [&](std::size_t from, const OptionSpec& spec) -> std::optional<OptionsRead> {
        OptionsRead o = read_options(w, from, spec);
        if (o.unknown) {
          out.unknown = true;
          return std::nullopt;
        }
        return o;
      };
      // The same, and every option must be one this table of options lists: an unlisted one may take
      // the next word as its value, which would then be taken for the command.
      auto read_strict = [&](std::size_t from, const OptionSpec& spec) -> std::optional<OptionsRead> {
        auto o = read_or_give_up(from, spec);
        if (!o) return o;
        const bool permute = spec.shorts.empty() || spec.shorts[0] != '+';
        const std::string_view shorts = permute ? spec.shorts : spec.shorts.substr(1);
        for (const auto& opt : o->options) {
          bool known = opt.name.size() == 1 && opt.name[0] != ':' && shorts.find(opt.name[0]) != npos;
          for (const LongOption& lo : spec.longs) known = known || lo.name == opt.name;
          if (!known || !w[opt.word].literal) {
            out.unknown = true;
            return std::nullopt;
          }
        }
        return o;
      };
      // An output option whose value, after its first character (`|`, `!`), is a shell command.
      auto piped_code = [&](const OptionsRead::Option& o) {
        CommandUse::Code c;
        c.text = o.value->substr(1);
        c.bash = false;
        c.posix = true;
        c.place = here;
        out.code.push_back(std::move(c));
        const std::size_t word = o.value_attached ? o.word : o.word + 1;
        if (at(word) != kSynthesized) out.opaque.push_back(at(word));
      };
      // An option's value as a word of its own (attached: the rest of the option's word).
      auto value_word = [&](const OptionsRead::Option* o) -> std::optional<ArgWord> {
        if (!o || !o->value) return std::nullopt;
        const ArgWord& in = w[o->value_attached ? o->word : o->word + 1];
        return ArgWord{*o->value, in.literal, in.pattern};
      };
      // The option given last (the one the program keeps).
      auto last = [](const OptionsRead& o, std::string_view name) -> const OptionsRead::Option* {
        const OptionsRead::Option* found = nullptr;
        for (const auto& opt : o.options) {
          if (opt.name == name) found = &opt;
        }
        return found;
      };
      if (l == "command" || l == "builtin" || l == "nohup" || l == "unbuffer") {
        k = read_builtin_options(w, k + 1, "").end;
      } else if (l == "setsid") {
        auto o = read_or_give_up(k + 1, {"+cfwhV", {{"ctty", Takes::None, 'c'}, {"fork", Takes::None, 'f'},
                                                     {"wait", Takes::None, 'w'}, {"help"}, {"version"}}});
        if (!o) return;
        k = o->end;
      } else if (l == "exec") {
        k = read_builtin_options(w, k + 1, "a:cl").end;
      } else if (l == "nice") {
        auto o = read_or_give_up(k + 1, {"+n:", {{"adjustment", Takes::Value, 'n'}, {"help"}, {"version"}}});
        if (!o) return;
        k = o->end;
      } else if (l == "time") {
        auto o = read_or_give_up(k + 1, {"+f:o:apqvV", {{"format", Takes::Value, 'f'},
                                                        {"output", Takes::Value, 'o'},
                                                        {"append", Takes::None, 'a'},
                                                        {"portability", Takes::None, 'p'},
                                                        {"quiet", Takes::None, 'q'},
                                                        {"verbose", Takes::None, 'v'},
                                                        {"help"},
                                                        {"version", Takes::None, 'V'}}});
        if (!o) return;
        k = o->end;
      } else if (l == "sudo") {
        std::vector<LongOption> longs = {{"preserve-env", Takes::Optional, 'E'}, {"host", Takes::Value}};
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"askpass", 'A'}, {"background", 'b'}, {"bell", 'B'}, {"edit", 'e'}, {"set-home", 'H'},
                 {"help", 'h'}, {"login", 'i'}, {"remove-timestamp", 'K'}, {"reset-timestamp", 'k'},
                 {"list", 'l'}, {"non-interactive", 'n'}, {"preserve-groups", 'P'}, {"stdin", 'S'},
                 {"shell", 's'}, {"version", 'V'}, {"validate", 'v'}}) {
          longs.push_back({name, Takes::None, letter});
        }
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"auth-type", 'a'}, {"close-from", 'C'}, {"login-class", 'c'}, {"chdir", 'D'}, {"group", 'g'},
                 {"prompt", 'p'}, {"chroot", 'R'}, {"role", 'r'}, {"type", 't'}, {"command-timeout", 'T'},
                 {"other-user", 'U'}, {"user", 'u'}}) {
          longs.push_back({name, Takes::Value, letter});
        }
        auto o = read_or_give_up(k + 1, {"+Aa:BbC:c:D:Eeg:Hh::iKklNnPp:R:r:SsT:t:U:u:Vv", std::move(longs)});
        if (!o) return;
        if (const auto* root = last(*o, "chroot")) {
          // Where in the new root the command starts is the policy's to say.
          change_root(value_word(root), true);
          here.directory_unknown = true;
        }
        if (const auto* dir = last(*o, "chdir")) {
          std::optional<ArgWord> d = value_word(dir);
          if (d && d->value.starts_with('~')) d.reset();  // a home directory
          change_directory(d);
        }
        if (o->has("login")) here.directory_unknown = true;  // the target user's home
        k = skip_assignments(o->end);
        if (k >= w.size() && (o->has("shell") || o->has("login"))) feeds_shell(true, true);
      } else if (l == "doas") {
        auto o = read_or_give_up(k + 1, {"+a:C:Lnsu:", {}});
        if (!o) return;
        k = o->end;
        if (k >= w.size() && o->has("s")) feeds_shell(true, true);
      } else if (l == "timeout") {
        auto o = read_or_give_up(k + 1, {"+k:s:fpv", {{"kill-after", Takes::Value, 'k'},
                                                      {"signal", Takes::Value, 's'},
                                                      {"foreground", Takes::None, 'f'},
                                                      {"preserve-status", Takes::None, 'p'},
                                                      {"verbose", Takes::None, 'v'},
                                                      {"help"},
                                                      {"version"}}});
        if (!o) return;
        k = o->end;
        if (k < w.size()) ++k;  // the duration
      } else if (l == "stdbuf") {
        auto o = read_or_give_up(k + 1, {"+i:o:e:", {{"input", Takes::Value, 'i'},
                                                     {"output", Takes::Value, 'o'},
                                                     {"error", Takes::Value, 'e'},
                                                     {"help"},
                                                     {"version"}}});
        if (!o) return;
        k = o->end;
      } else if (l == "choom") {
        // choom permutes: the command is its operands, wherever they stand.
        auto o = read_or_give_up(k + 1, {"n:p:hV", {{"adjust", Takes::Value, 'n'}, {"pid", Takes::Value, 'p'},
                                                    {"help", Takes::None, 'h'}, {"version", Takes::None, 'V'}}});
        if (!o || o->has("pid") || o->operands.empty()) return;
        keep_only(o->operands);
        k = 0;
      } else if (l == "fakeroot") {
        auto o = read_or_give_up(k + 1, {"+l:f:i:s:ub:hv", {{"lib", Takes::Value, 'l'},
                                                            {"faked", Takes::Value, 'f'},
                                                            {"unknown-is-real", Takes::None, 'u'},
                                                            {"fd-base", Takes::Value, 'b'},
                                                            {"help", Takes::None, 'h'},
                                                            {"version", Takes::None, 'v'}}});
        if (!o) return;
        if (o->end >= w.size()) {
          feeds_shell(true, true);  // a shell reading standard input
          return;
        }
        k = o->end;
      } else if (is_program_loader(l)) {
        // ld.so PROGRAM: its own options, matched whole, some with a value in the next word.
        std::size_t j = k + 1;
        while (j < w.size()) {
          const std::string& v = w[j].value;
          if (one_of(v, {"--library-path", "--inhibit-rpath", "--audit", "--preload", "--argv0",
                         "--glibc-hwcaps-prefix", "--glibc-hwcaps-mask"})) {
            j += 2;
          } else if (one_of(v, {"--list", "--verify", "--inhibit-cache", "--list-tunables", "--list-diagnostics"})) {
            ++j;
          } else if (one_of(v, {"--help", "--version"})) {
            return;
          } else {
            break;
          }
        }
        if (j >= w.size()) return;
        k = j;
      } else if (l == "setarch" || one_of(l, {"linux32", "linux64", "i386", "i686", "x86_64", "uname26"})) {
        std::size_t j = k + 1;
        if (l == "setarch" && j < w.size() && !starts_with(w[j].value, "-")) ++j;  // the architecture
        auto o = read_or_give_up(j, {"+hVv3BFILRSTXZ", {{"uname-2.6"},
                                                       {"verbose", Takes::None, 'v'},
                                                       {"3gb", Takes::None, '3'},
                                                       {"4gb"},
                                                       {"addr-compat-layout", Takes::None, 'L'},
                                                       {"fdpic-funcptrs", Takes::None, 'F'},
                                                       {"mmap-page-zero", Takes::None, 'Z'},
                                                       {"addr-no-randomize", Takes::None, 'R'},
                                                       {"whole-seconds", Takes::None, 'S'},
                                                       {"sticky-timeouts", Takes::None, 'T'},
                                                       {"read-implies-exec", Takes::None, 'X'},
                                                       {"short-inode", Takes::None, 'I'},
                                                       {"list"},
                                                       {"help", Takes::None, 'h'},
                                                       {"version", Takes::None, 'V'}}});
        if (!o || o->has("list") || o->has("help") || o->has("version")) return;
        if (o->end >= w.size()) {
          feeds_shell(true, true);  // without a program: /bin/sh, reading standard input
          return;
        }
        k = o->end;
      } else if (l == "setpriv") {
        // --no-new-privs and --nnp are one option: `--n` is no ambiguity.
        std::vector<LongOption> longs = {{"dump", Takes::None, 'd'}, {"no-new-privs", Takes::None, '\x01'},
                                         {"nnp", Takes::None, '\x01'},
                                         {"clear-groups"}, {"keep-groups"}, {"init-groups"},
                                         {"reset-env"}, {"help", Takes::None, 'h'}, {"version", Takes::None, 'V'}};
        for (std::string_view v : {"ambient-caps", "inh-caps", "bounding-set", "ruid", "euid", "rgid", "egid",
                                   "reuid", "regid", "groups", "securebits", "pdeathsig", "selinux-label",
                                   "apparmor-profile", "landlock-access", "landlock-rule", "seccomp-filter"}) {
          longs.push_back({v, Takes::Value});
        }
        auto o = read_or_give_up(k + 1, {"+dhV", std::move(longs)});
        if (!o || o->has("dump") || o->end >= w.size()) return;
        k = o->end;
      } else if (l == "unshare" || l == "nsenter") {
        std::vector<LongOption> longs = {{"help", Takes::None, 'h'}, {"version", Takes::None, 'V'}};
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"mount", 'm'}, {"uts", 'u'}, {"ipc", 'i'}, {"net", 'n'}, {"pid", 'p'}, {"user", 'U'},
                 {"cgroup", 'C'}, {"time", 'T'}}) {
          longs.push_back({name, Takes::Optional, letter});
        }
        std::string_view shorts;
        if (l == "unshare") {
          shorts = "+fhVm::u::i::n::p::U::C::T::rcR:w:S:G:";
          for (std::string_view v : {"fork", "map-root-user", "map-current-user", "map-auto", "keep-caps"}) {
            longs.push_back({v, Takes::None, v == "fork" ? 'f' : v == "map-root-user" ? 'r'
                                                           : v == "map-current-user" ? 'c' : '\0'});
          }
          for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                   {"map-user", 0}, {"map-group", 0}, {"map-users", 0}, {"map-groups", 0}, {"propagation", 0},
                   {"setgroups", 0}, {"root", 'R'}, {"wd", 'w'}, {"setuid", 'S'}, {"setgid", 'G'},
                   {"monotonic", 0}, {"boottime", 0}}) {
            longs.push_back({name, Takes::Value, letter});
          }
          longs.push_back({"kill-child", Takes::Optional});
          longs.push_back({"mount-proc", Takes::Optional});
        } else {
          shorts = "+ahVt:m::u::i::n::p::U::C::T::S:G:r::w::W:eFZc";
          for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                   {"all", 'a'}, {"preserve-credentials", 0}, {"env", 'e'}, {"no-fork", 'F'},
                   {"follow-context", 'Z'}, {"join-cgroup", 'c'}}) {
            longs.push_back({name, Takes::None, letter});
          }
          for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                   {"target", 't'}, {"setuid", 'S'}, {"setgid", 'G'}, {"wdns", 'W'}}) {
            longs.push_back({name, Takes::Value, letter});
          }
          longs.push_back({"root", Takes::Optional, 'r'});
          longs.push_back({"wd", Takes::Optional, 'w'});
        }
        auto o = read_or_give_up(k + 1, {shorts, std::move(longs)});
        if (!o || o->has("help") || o->has("version")) return;
        if (l == "unshare") {
          // The new root is entered, then --wd is read inside it.
          if (const auto* root = last(*o, "root")) change_root(value_word(root), true);
          if (const auto* dir = last(*o, "wd")) change_directory(value_word(dir));
        } else {
          // --wd is opened before the new root is set, which keeps the directory; --wdns and the
          // forms without a value take the target process's.
          if (const auto* dir = last(*o, "wd")) change_directory(value_word(dir));
          if (o->has("wdns")) change_directory(std::nullopt);
          if (const auto* root = last(*o, "root")) change_root(value_word(root), false);
        }
        if (o->end >= w.size()) {
          feeds_shell(true, true);  // without a program: the user's shell, reading standard input
          return;
        }
        k = o->end;
      } else if (l == "sg") {
        // sg [-] GROUP [-c] COMMAND: the command is one word, run by `sh -c`.
        std::size_t j = k + 1;
        if (j < w.size() && w[j].value == "-") ++j;
        if (j >= w.size()) return;
        ++j;  // the group
        if (j < w.size() && w[j].value == "-c") ++j;
        if (j < w.size()) {
          code({j}, false, true);
        } else {
          feeds_shell(true, true);  // a shell reading standard input
        }
        return;
      } else if (l == "logsave") {
        auto o = read_or_give_up(k + 1, {"+asv", {}});
        if (!o || o->end + 1 >= w.size()) return;
        if (w[o->end + 1].value == "-") return;  // logs its standard input
        k = o->end + 1;  // after the log file
      } else if (l == "prlimit") {
        std::vector<LongOption> longs = {{"pid", Takes::Value, 'p'}, {"output", Takes::Value, 'o'},
                                         {"noheadings"}, {"raw"}, {"verbose"},
                                         {"help", Takes::None, 'h'}, {"version", Takes::None, 'V'}};
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"core", 'c'}, {"data", 'd'}, {"nice", 'e'}, {"fsize", 'f'}, {"sigpending", 'i'},
                 {"memlock", 'l'}, {"rss", 'm'}, {"nofile", 'n'}, {"msgqueue", 'q'}, {"rtprio", 'r'},
                 {"stack", 's'}, {"cpu", 't'}, {"nproc", 'u'}, {"as", 'v'}, {"locks", 'x'}, {"rttime", 'y'}}) {
          longs.push_back({name, Takes::Optional, letter});
        }
        auto o = read_or_give_up(k + 1, {"+c::d::e::f::i::l::m::n::o:p:q::r::s::t::u::v::x::y::hV", std::move(longs)});
        if (!o || o->has("pid") || o->end >= w.size()) return;
        k = o->end;
      } else if (l == "start-stop-daemon") {
        std::vector<LongOption> longs = {{"help", Takes::None, 'H'}, {"stop", Takes::None, 'K'},
                                         {"start", Takes::None, 'S'}, {"status", Takes::None, 'T'},
                                         {"version", Takes::None, 'V'}, {"oknodo", Takes::None, 'o'},
                                         {"quiet", Takes::None, 'q'}, {"test", Takes::None, 't'},
                                         {"background", Takes::None, 'b'}, {"no-close", Takes::None, 'C'},
                                         {"make-pidfile", Takes::None, 'm'}, {"remove-pidfile"},
                                         {"notify-await"}, {"verbose", Takes::None, 'v'}};
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"startas", 'a'}, {"name", 'n'}, {"pidfile", 'p'}, {"pid", 0}, {"ppid", 0}, {"chroot", 'r'},
                 {"signal", 's'}, {"user", 'u'}, {"group", 'g'}, {"chuid", 'c'}, {"exec", 'x'},
                 {"nicelevel", 'N'}, {"procsched", 'P'}, {"iosched", 'I'}, {"umask", 'k'}, {"retry", 'R'},
                 {"chdir", 'd'}, {"output", 'O'}, {"notify-timeout", 0}}) {
          longs.push_back({name, Takes::Value, letter});
        }
        auto o = read_or_give_up(k + 1, {"HKSVTa:n:op:qr:s:tu:vx:c:N:P:I:k:bCmR:g:d:O:", std::move(longs)});
        if (!o || !o->has("start")) return;
        // It runs --startas, or else --exec, with its operands as the arguments.
        const OptionsRead::Option* program = o->find("startas");
        if (!program || !program->value) program = o->find("exec");
        if (!program || !program->value) return;
        std::vector<ArgWord> run{program->value_attached ? ArgWord{*program->value, w[program->word].literal,
                                                                   w[program->word].pattern}
                                                         : w[program->word + 1]};
        std::vector<std::size_t> run_origin{program->value_attached ? kSynthesized : at(program->word + 1)};
        // It enters --chroot, then changes to --chdir, or else to /.
        if (const auto* root = last(*o, "chroot")) change_root(value_word(root), true);
        if (const auto* dir = last(*o, "chdir")) {
          change_directory(value_word(dir));
        } else {
          change_directory(ArgWord{"/"});
        }
        for (std::size_t i : o->operands) {
          run.push_back(w[i]);
          run_origin.push_back(at(i));
        }
        w = std::move(run);
        origin = std::move(run_origin);
        k = 0;
      } else if (l == "ionice") {
        auto o = read_or_give_up(k + 1, {"+c:n:p:P:tu:hV", {{"class", Takes::Value, 'c'},
                                                           {"classdata", Takes::Value, 'n'},
                                                           {"pid", Takes::Value, 'p'},
                                                           {"pgid", Takes::Value, 'P'},
                                                           {"ignore", Takes::None, 't'},
                                                           {"uid", Takes::Value, 'u'},
                                                           {"help", Takes::None, 'h'},
                                                           {"version", Takes::None, 'V'}}});
        if (!o || o->has("pid") || o->has("pgid") || o->has("uid")) return;  // acts on running processes
        k = o->end;
      } else if (l == "chrt") {
        std::vector<LongOption> longs = {{"sched-runtime", Takes::Value, 'T'}, {"sched-period", Takes::Value, 'P'},
                                         {"sched-deadline", Takes::Value, 'D'}};
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"all-tasks", 'a'}, {"batch", 'b'}, {"deadline", 'd'}, {"ext", 'e'}, {"fifo", 'f'}, {"idle", 'i'},
                 {"other", 'o'}, {"rr", 'r'}, {"reset-on-fork", 'R'}, {"max", 'm'}, {"pid", 'p'}, {"verbose", 'v'},
                 {"help", 'h'}, {"version", 'V'}}) {
          longs.push_back({name, Takes::None, letter});
        }
        auto o = read_or_give_up(k + 1, {"+abdD:efiphmoP:T:rRvV", std::move(longs)});
        if (!o || o->has("pid") || o->has("max")) return;
        k = o->end;
        if (k < w.size() && is_digits(w[k].value)) ++k;  // the priority
      } else if (l == "taskset") {
        auto o = read_or_give_up(k + 1, {"+acphV", {{"all-tasks", Takes::None, 'a'},
                                                   {"cpu-list", Takes::None, 'c'},
                                                   {"pid", Takes::None, 'p'},
                                                   {"help", Takes::None, 'h'},
                                                   {"version", Takes::None, 'V'}}});
        if (!o || o->has("pid")) return;
        k = o->end;
        if (k < w.size()) ++k;  // the mask or list
      } else if (l == "flock") {
        // flock [options] FILE COMMAND [ARGS] | flock [options] FILE -c COMMAND (options end at
        // the first operand).
        // (-c and --command before the file are refused by flock; read as code all the same.)
        auto o = read_or_give_up(k + 1, {"+sexnuw:E:c:oFhV", {{"shared", Takes::None, 's'},
                                                             {"exclusive", Takes::None, 'x'},
                                                             {"unlock", Takes::None, 'u'},
                                                             {"nonblocking", Takes::None, 'n'},
                                                             {"timeout", Takes::Value, 'w'},
                                                             {"wait", Takes::Value, 'w'},
                                                             {"conflict-exit-code", Takes::Value, 'E'},
                                                             {"close", Takes::None, 'o'},
                                                             {"no-fork", Takes::None, 'F'},
                                                             {"verbose"},
                                                             {"command", Takes::Value, 'c'},
                                                             {"help", Takes::None, 'h'},
                                                             {"version", Takes::None, 'V'}}});
        if (!o) return;
        for (const auto& opt : o->options) {
          if (opt.name == "command") option_code(opt, false, true);
        }
        std::size_t j = o->end;
        if (j >= w.size()) return;
        ++j;  // the lock file, directory or descriptor
        if (j < w.size() && (w[j].value == "-c" || w[j].value == "--command")) {
          if (j + 1 < w.size()) code({j + 1}, false, true);
          return;
        }
        if (j >= w.size()) return;
        k = j;
      } else if (l == "watch") {
        std::vector<LongOption> longs = {{"differences", Takes::Optional, 'd'}, {"interval", Takes::Value, 'n'},
                                         {"equexit", Takes::Value, 'q'}};
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"beep", 'b'}, {"color", 'c'}, {"no-color", 'C'}, {"errexit", 'e'}, {"chgexit", 'g'},
                 {"precise", 'p'}, {"no-rerun", 'r'}, {"no-title", 't'}, {"no-wrap", 'w'}, {"exec", 'x'},
                 {"help", 'h'}, {"version", 'v'}}) {
          longs.push_back({name, Takes::None, letter});
        }
        auto o = read_or_give_up(k + 1, {"+bcCd::egn:pq:rtwxhv", std::move(longs)});
        if (!o) return;
        const std::size_t j = o->end;
        if (j >= w.size()) return;
        if (o->has("exec")) {
          k = j;
        } else {
          std::vector<std::size_t> idx;
          for (std::size_t i = j; i < w.size(); ++i) idx.push_back(i);
          code(std::move(idx), false, true);  // run by `sh -c`
          return;
        }
      } else if (l == "busybox") {
        if (k + 1 >= w.size() || starts_with(w[k + 1].value, "-")) return;
        ++k;
      } else if (l == "chroot") {
        auto o = read_or_give_up(k + 1, {"+", {{"userspec", Takes::Value},
                                              {"groups", Takes::Value},
                                              {"skip-chdir"},
                                              {"help"},
                                              {"version"}}});
        if (!o || o->end >= w.size()) return;
        change_root(w[o->end], !o->has("skip-chdir"));
        if (o->end + 1 >= w.size()) {
          feeds_shell(true, true);  // without a command: `$SHELL -i`, reading standard input
          return;
        }
        k = o->end + 1;  // after the new root
      } else if (l == "runuser" || l == "su") {
        // Both permute their options. -c's code is run by the target's shell; `runuser -u USER`
        // runs its operands; otherwise the operands are [-] [USER] and the shell's own arguments.
        auto o = read_or_give_up(k + 1, {"c:fg:G:lmpPs:u:hVw:", {{"command", Takes::Value, 'c'},
                                                                {"session-command", Takes::Value},
                                                                {"fast", Takes::None, 'f'},
                                                                {"login", Takes::None, 'l'},
                                                                {"preserve-environment", Takes::None, 'm'},
                                                                {"pty", Takes::None, 'P'},
                                                                {"shell", Takes::Value, 's'},
                                                                {"group", Takes::Value, 'g'},
                                                                {"supp-group", Takes::Value, 'G'},
                                                                {"user", Takes::Value, 'u'},
                                                                {"whitelist-environment", Takes::Value, 'w'},
                                                                {"help", Takes::None, 'h'},
                                                                {"version", Takes::None, 'V'}}});
        if (!o) return;
        // A login shell starts in the target user's home.
        if (o->has("login") || (!o->operands.empty() && w[o->operands[0]].value == "-")) here.directory_unknown = true;
        bool has_code = false;
        for (const auto& opt : o->options) {
          if (opt.name == "command" || opt.name == "session-command") {
            option_code(opt, true, true);
            has_code = true;
          }
        }
        if (l == "runuser" && o->has("user")) {
          if (has_code || o->operands.empty()) return;
          keep_only(o->operands);
          k = 0;
          continue;
        }
        std::size_t first = 0;
        if (first < o->operands.size() && w[o->operands[first]].value == "-") ++first;
        if (first < o->operands.size()) ++first;  // the user
        if (first < o->operands.size()) {
          std::vector<std::size_t> rest(o->operands.begin() + static_cast<std::ptrdiff_t>(first), o->operands.end());
          keep_only(rest);
          w.insert(w.begin(), ArgWord{"bash"});  // the shell gets the remaining arguments
          origin.insert(origin.begin(), kSynthesized);
          k = 0;
          continue;
        }
        if (!has_code) feeds_shell(true, true);  // an interactive shell reading standard input
        return;
      } else if (l == "script") {
        auto o = read_or_give_up(k + 1, {"ac:eE:fhI:O:B:T:t::m:o:qV", {{"append", Takes::None, 'a'},
                                                                      {"command", Takes::Value, 'c'},
                                                                      {"echo", Takes::Value, 'E'},
                                                                      {"return", Takes::None, 'e'},
                                                                      {"flush", Takes::None, 'f'},
                                                                      {"force"},
                                                                      {"log-in", Takes::Value, 'I'},
                                                                      {"log-out", Takes::Value, 'O'},
                                                                      {"log-io", Takes::Value, 'B'},
                                                                      {"log-timing", Takes::Value, 'T'},
                                                                      {"timing", Takes::Optional, 't'},
                                                                      {"logging-format", Takes::Value, 'm'},
                                                                      {"output-limit", Takes::Value, 'o'},
                                                                      {"quiet", Takes::None, 'q'},
                                                                      {"help", Takes::None, 'h'},
                                                                      {"version", Takes::None, 'V'}}});
        if (!o) return;
        bool has_code = false;
        for (const auto& opt : o->options) {
          if (opt.name == "command") {
            option_code(opt, true, true);
            has_code = true;
          }
        }
        if (!has_code) feeds_shell(true, true);  // an interactive shell reading standard input
        return;
      } else if (l == "xargs") {
        out.runtime_arguments = true;
        std::vector<LongOption> longs = {{"eof", Takes::Optional, 'e'}, {"replace", Takes::Optional, 'i'},
                                         {"max-lines", Takes::Optional, 'l'}};
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"null", '0'}, {"interactive", 'p'}, {"no-run-if-empty", 'r'}, {"show-limits", 0},
                 {"verbose", 't'}, {"exit", 'x'}, {"open-tty", 'o'}, {"help", 0}, {"version", 0}}) {
          longs.push_back({name, Takes::None, letter});
        }
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"arg-file", 'a'}, {"delimiter", 'd'}, {"max-args", 'n'}, {"max-chars", 's'}, {"max-procs", 'P'},
                 {"process-slot-var", 0}}) {
          longs.push_back({name, Takes::Value, letter});
        }
        auto o = read_or_give_up(k + 1, {"+0a:d:E:e::I:i::L:l::n:oprs:txP:", std::move(longs)});
        if (!o) return;
        const std::size_t j = o->end;
        if (j >= w.size()) return;  // runs echo
        k = j;
        more_arguments = true;
        continue;
      } else if (l == "find") {
        // The starting points: the operands before the first expression word.
        std::vector<std::string> starts;
        std::size_t j = k + 1;
        while (j < w.size() && (w[j].value == "-H" || w[j].value == "-L" || w[j].value == "-P")) ++j;
        for (; j < w.size(); ++j) {
          const std::string& v = w[j].value;
          if (v.empty() || v[0] == '-' || v == "(" || v == "!" || v == ",") break;
          if (w[j].literal && !w[j].pattern) starts.push_back(v);
        }
        for (; j < w.size(); ++j) {
          const std::string& v = w[j].value;
          if (!one_of(v, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
          std::size_t e = j + 1;
          while (e < w.size() && w[e].value != ";" && !(w[e].value == "+" && e > j + 1 && w[e - 1].value == "{}")) {
            ++e;
          }
          if (e > j + 1) {
            std::vector<ArgWord> sub(w.begin() + static_cast<std::ptrdiff_t>(j + 1),
                                     w.begin() + static_cast<std::ptrdiff_t>(e));
            std::vector<std::size_t> sub_origin;
            for (std::size_t i = j + 1; i < e; ++i) sub_origin.push_back(at(i));
            const std::size_t first_run = out.runs.size();
            // -execdir and -okdir run it in the directory of each file found.
            const Place find_place = here;
            if (v == "-execdir" || v == "-okdir") here.directory_unknown = true;
            walk(sub, sub_origin, depth + 1);
            here = find_place;
            // `{}` stands for each path found, the starting points among them: the commands are
            // also seen with those in its place.
            const std::size_t runs_now = out.runs.size();
            for (const std::string& start : starts) {
              for (std::size_t r = first_run; r < runs_now; ++r) {
                CommandUse::Run copy = out.runs[r];
                bool replaced = false;
                for (ArgWord& a : copy.words) {
                  if (a.value == "{}") {
                    a.value = start;
                    replaced = true;
                  }
                }
                if (replaced) out.runs.push_back(std::move(copy));
              }
            }
          }
          j = e;
        }
        return;
      } else if (l == "env") {
        const OptionSpec spec{"+C:iS:u:v0", {{"ignore-environment", Takes::None, 'i'},
                                             {"null", Takes::None, '0'},
                                             {"unset", Takes::Value, 'u'},
                                             {"chdir", Takes::Value, 'C'},
                                             {"split-string", Takes::Value, 'S'},
                                             {"block-signal", Takes::Optional},
                                             {"default-signal", Takes::Optional},
                                             {"ignore-signal", Takes::Optional},
                                             {"list-signal-handling"},
                                             {"debug", Takes::None, 'v'},
                                             {"help"},
                                             {"version"}}};
        std::size_t j = k + 1;
        // env changes to the last --chdir it is given, -S's words included.
        std::optional<std::optional<ArgWord>> chdir;
        for (unsigned round = 0;; ++round) {
          auto o = read_or_give_up(j, spec);
          if (!o) return;
          const OptionsRead::Option* split = o->find("split-string");
          for (const auto& opt : o->options) {
            // Options after -S are read again with its words.
            if (opt.name == "chdir" && (!split || !split->value || opt.word < split->word)) chdir = value_word(&opt);
          }
          if (!split || !split->value) {
            j = o->end;
            break;
          }
          if (round > 32) {
            out.unknown = true;
            return;
          }
          // -S's words take the place of the option, and env reads its options again from there.
          const std::size_t split_word = split->value_attached ? split->word : split->word + 1;
          if (at(split_word) != kSynthesized) out.opaque.push_back(at(split_word));
          std::vector<ArgWord> rest = split_string(*split->value);
          std::vector<std::size_t> rest_origin(rest.size(), kSynthesized);
          for (std::size_t i = split_word + 1; i < w.size(); ++i) {
            rest.push_back(w[i]);
            rest_origin.push_back(at(i));
          }
          w = std::move(rest);
          origin = std::move(rest_origin);
          j = 0;
          k = 0;
        }
        if (chdir) change_directory(*chdir);
        if (j < w.size() && w[j].value == "-") ++j;  // the same as -i
        k = skip_assignments(j);
        if (k >= w.size()) out.prints_environment = true;  // without a command env lists its environment
      } else if (l == "strace" || l == "ltrace") {
        // Both stop at the first operand; -o '|CMD' and -o '!CMD' pipe the trace into a shell command.
        std::vector<LongOption> longs = {{"help", Takes::None, 'h'}, {"version", Takes::None, 'V'}};
        const bool is_strace = l == "strace";
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"output", 'o'}, {"attach", 'p'}, {"user", 'u'}, {"env", 'E'}, {"string-limit", 's'},
                 {"columns", 'a'}, {"detach-on", 'b'}, {"summary-sort-by", 'S'}, {"trace-path", 'P'},
                 {"interruptible", 'I'}, {"const-print-style", 'X'}, {"summary-syscall-overhead", 'O'},
                 {"trace", 'e'}, {"signal", 0}, {"status", 0}, {"decode-pids", 0}, {"raw", 0}, {"read", 0},
                 {"write", 0}, {"fault", 0}, {"inject", 0}, {"kvm", 0}, {"argv0", 0}, {"library", 'l'},
                 {"config", 'F'}, {"indent", 'n'}, {"align", 0}, {"where", 'w'}}) {
          longs.push_back({name, Takes::Value, letter});
        }
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"instruction-pointer", 'i'}, {"stack-traces", 'k'}, {"summary-only", 'c'}, {"summary", 'C'},
                 {"follow-forks", 'f'}, {"output-separately", 0}, {"seccomp-bpf", 0}, {"successful-only", 'z'},
                 {"failed-only", 'Z'}, {"no-abbrev", 'v'}, {"debug", 'd'}, {"summary-wall-clock", 'w'},
                 {"demangle", 'C'}}) {
          longs.push_back({name, Takes::None, letter});
        }
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"daemonize", 'D'}, {"quiet", 'q'}, {"decode-fds", 'y'}, {"timestamps", 0},
                 {"relative-timestamps", 'r'}, {"syscall-times", 'T'}, {"absolute-timestamps", 't'}, {"tips", 0}}) {
          longs.push_back({name, Takes::Optional, letter});
        }
        auto o = read_strict(k + 1, {is_strace ? "+a:Ab:cCdDe:E:fFhiI:kno:O:p:P:qrs:S:tTu:U:vVwxX:yYzZ"
                                               : "+a:A:bcCDe:fF:hiklL:n:o:p:rsStTu:Vw:x:",
                                     std::move(longs)});
        if (!o) return;
        for (const auto& opt : o->options) {
          if (opt.name == "output" && opt.value && (starts_with(*opt.value, "|") || starts_with(*opt.value, "!"))) {
            piped_code(opt);
          }
        }
        if (o->end >= w.size() || o->has("help") || o->has("version")) return;
        k = o->end;
      } else if (l == "perf") {
        // perf [--no-pager] stat|record|trace|ftrace [OPTIONS] COMMAND: the options stop at the command.
        std::size_t j = k + 1;
        while (j < w.size() && one_of(w[j].value, {"--no-pager", "-P", "--paginate", "-p"})) ++j;
        if (j >= w.size()) return;
        if (starts_with(w[j].value, "-")) {
          out.unknown = true;  // perf's own options (--exec-path, --debug, …) are not read here
          return;
        }
        const std::string sub = w[j].value;
        if (!one_of(sub, {"stat", "record", "trace", "ftrace"})) return;  // no command of its own
        std::vector<LongOption> longs = {{"help", Takes::None, 'h'}};
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"event", 'e'}, {"output", 'o'}, {"pid", 'p'}, {"tid", 't'}, {"cpu", 'C'}, {"cgroup", 'G'},
                 {"interval-print", 'I'}, {"repeat", 'r'}, {"field-separator", 'x'}, {"delay", 'D'},
                 {"metrics", 'M'}, {"log-fd", 0}, {"pre", 0}, {"post", 0}, {"interval-count", 0}, {"timeout", 0},
                 {"td-level", 0}, {"for-each-cgroup", 0}, {"control", 0}, {"count", 'c'}, {"freq", 'F'},
                 {"mmap-pages", 'm'}, {"uid", 'u'}, {"branch-filter", 'j'}, {"clockid", 'k'}, {"call-graph", 0},
                 {"filter", 0}, {"max-size", 0}, {"affinity", 0}, {"mmap-flush", 0}, {"duration", 0},
                 {"max-events", 0}, {"max-stack", 0}, {"min-stack", 0}, {"expr", 0}, {"tracer", 'T'},
                 {"graph-funcs", 'G'}, {"notrace-funcs", 'N'}, {"trace-funcs", 'T'}, {"buffer-size", 'm'},
                 {"func-opts", 0}, {"graph-opts", 0}}) {
          longs.push_back({name, Takes::Value, letter});
        }
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"all-cpus", 'a'}, {"no-aggr", 'A'}, {"big-num", 'B'}, {"verbose", 'v'}, {"detailed", 'd'},
                 {"null", 'n'}, {"no-inherit", 'i'}, {"append", 0}, {"quiet", 'q'}, {"json", 'j'},
                 {"metric-only", 0}, {"no-merge", 0}, {"per-core", 0}, {"per-die", 0}, {"per-socket", 0},
                 {"per-thread", 0}, {"per-node", 0}, {"scale", 'c'}, {"sync", 'S'}, {"raw-samples", 'R'},
                 {"data", 'd'}, {"timestamp", 'T'}, {"period", 'P'}, {"no-samples", 'n'}, {"no-buildid", 'B'},
                 {"no-buildid-cache", 'N'}, {"stat", 's'}, {"summary", 's'}, {"with-summary", 'S'},
                 {"time", 'T'}, {"sort-events", 0}, {"force", 'f'}}) {
          longs.push_back({name, Takes::None, letter});
        }
        // --pre and --post run a command through the shell before and after the measured one.
        auto o = read_strict(j + 1, {"+e:o:p:t:C:G:I:r:x:D:M:c:F:m:u:j:k:T:N:aABvdniqSRPsfgbW", std::move(longs)});
        if (!o) return;
        for (const auto& opt : o->options) {
          if (opt.name == "pre" || opt.name == "post") option_code(opt, false, true);
        }
        if (o->end >= w.size() || o->has("help")) return;
        k = o->end;
      } else if (l == "valgrind") {
        // Every valgrind option is one word (--name=value); the first other word is the program.
        std::size_t j = k + 1;
        while (j < w.size() && starts_with(w[j].value, "-") && w[j].value != "--") {
          if (!w[j].literal) {
            out.unknown = true;
            return;
          }
          // --db-command and --vgdb run programs of their own choosing.
          if (starts_with(w[j].value, "--db-command") || starts_with(w[j].value, "--db-attach")) out.unreadable = true;
          ++j;
        }
        if (j < w.size() && w[j].value == "--") ++j;
        if (j >= w.size()) return;
        k = j;
      } else if (l == "gdb") {
        // gdb reads single-dash long options (getopt_long_only); only with --args does it run its
        // operands, and then only when told to: -ex run. Other commands it is given (-ex, -x) are
        // code of the debugger, which may run anything.
        std::size_t j = k + 1;
        bool args = false;
        for (; j < w.size(); ++j) {
          const std::string& v = w[j].value;
          if (!w[j].literal) {
            out.unknown = true;
            return;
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
                                           "init-command", "p", "pid", "c", "core", "s", "symbols", "e", "exec",
                                           "se", "d", "directory", "cd", "tty", "i", "interpreter",
                                           "data-directory", "D", "b", "l"});
          if (takes && !value && j + 1 < w.size()) value = w[++j].value;
          if (one_of(name, {"ex", "eval-command", "iex", "init-eval-command"})) {
            if (!value || !one_of(*value, {"run", "r", "start", "starti", "quit", "q", "bt", "backtrace"})) {
              out.unreadable = true;
            }
          } else if (one_of(name, {"x", "command", "ix", "init-command", "cd", "p", "pid"})) {
            out.unreadable = true;  // a script file, another directory, a process already running
          } else if (!takes && !one_of(name, {"q", "quiet", "silent", "batch", "batch-silent", "n", "nx", "nh",
                                                "readnow", "readnever", "return-child-result", "nw", "nowindows",
                                                "w", "windows", "write", "statistics", "configuration", "tui",
                                                "dbx", "f", "fullname", "help", "version"})) {
            out.unknown = true;
            return;
          }
        }
        if (!args || j >= w.size()) return;
        k = j;
      } else if (l == "ssh-agent") {
        auto o = read_strict(k + 1, {"+a:cDdE:kO:P:st:", {}});
        if (!o || o->end >= w.size() || o->has("k")) return;
        k = o->end;
      } else if (l == "dbus-run-session" || l == "dbus-launch") {
        std::vector<LongOption> longs = {{"config-file", Takes::Value}, {"dbus-daemon", Takes::Value},
                                         {"autolaunch", Takes::Value}, {"help"}, {"version"}};
        for (std::string_view f : {"sh-syntax", "csh-syntax", "auto-syntax", "binary-syntax", "close-stderr",
                                   "exit-with-session", "exit-with-x11"}) {
          longs.push_back({f, Takes::None});
        }
        auto o = read_strict(k + 1, {"+", std::move(longs)});
        if (!o) return;
        if (o->has("dbus-daemon")) out.unreadable = true;  // a program of its own choosing as the bus
        if (o->end >= w.size()) return;
        k = o->end;
      } else if (one_of(l, {"catchsegv", "eatmydata", "nocache"})) {
        k = read_builtin_options(w, k + 1, "").end;
      } else if (l == "xvfb-run") {
        auto o = read_strict(k + 1, {"+ae:f:hn:lp:s:w:", {{"auto-servernum", Takes::None, 'a'},
                                                          {"error-file", Takes::Value, 'e'},
                                                          {"auth-file", Takes::Value, 'f'},
                                                          {"help", Takes::None, 'h'},
                                                          {"server-num", Takes::Value, 'n'},
                                                          {"listen-tcp", Takes::None, 'l'},
                                                          {"xauth-protocol", Takes::Value, 'p'},
                                                          {"server-args", Takes::Value, 's'},
                                                          {"wait", Takes::Value, 'w'}}});
        if (!o || o->end >= w.size() || o->has("help")) return;
        k = o->end;
      } else if (l == "faketime") {
        // faketime [-m] [-f] [--exclude-monitoring] [--date-prog PROG] TIMESTAMP PROGRAM [ARGS]
        auto o = read_strict(k + 1, {"+mfh", {{"exclude-monitoring"}, {"disable-shm"},
                                              {"date-prog", Takes::Value}, {"help", Takes::None, 'h'},
                                              {"version"}}});
        if (!o || o->has("help") || o->has("version")) return;
        if (o->has("date-prog")) out.unreadable = true;  // a program of its own choosing
        if (o->end + 1 >= w.size()) return;
        k = o->end + 1;  // after the timestamp
      } else if (l == "firejail") {
        // Its options are one word each (--name or --name=value); without a program it starts a shell.
        std::size_t j = k + 1;
        while (j < w.size() && starts_with(w[j].value, "-") && w[j].value != "--") {
          if (!w[j].literal) {
            out.unknown = true;
            return;
          }
          const std::string& v = w[j].value;
          if (one_of(v, {"--help", "--version", "--list", "--tree", "--top"}) || starts_with(v, "--join") ||
              starts_with(v, "--shutdown")) {
            return;
          }
          if (starts_with(v, "--shell=") && v != "--shell=none") out.unreadable = true;
          if (starts_with(v, "--private-cwd")) out.unreadable = true;  // runs in another directory
          ++j;
        }
        if (j < w.size() && w[j].value == "--") ++j;
        if (j >= w.size()) {
          feeds_shell(true, true);  // the user's shell, reading standard input
          return;
        }
        k = j;
      } else if (l == "bwrap") {
        // bubblewrap: each option takes a fixed number of words.
        std::size_t j = k + 1;
        while (j < w.size() && starts_with(w[j].value, "--")) {
          const std::string& v = w[j].value;
          if (!w[j].literal) {
            out.unknown = true;
            return;
          }
          if (v == "--") {
            ++j;
            break;
          }
          std::size_t values = 0;
          if (one_of(v, {"--bind", "--ro-bind", "--dev-bind", "--bind-try", "--ro-bind-try", "--dev-bind-try",
                         "--symlink", "--setenv", "--file", "--bind-data", "--ro-bind-data", "--chmod"})) {
            values = 2;
          } else if (v == "--overlay") {
            values = 3;
          } else if (one_of(v, {"--unsetenv", "--lock-file", "--dir", "--tmpfs", "--proc", "--dev", "--mqueue",
                                "--seccomp", "--add-seccomp-fd", "--info-fd", "--json-status-fd", "--block-fd",
                                "--userns-block-fd", "--sync-fd", "--uid", "--gid", "--hostname", "--cap-add",
                                "--cap-drop", "--perms", "--size", "--exec-label", "--file-label", "--remount-ro",
                                "--argv0", "--userns", "--userns2", "--pidns", "--overlay-src", "--tmp-overlay",
                                "--ro-overlay"})) {
            values = 1;
          } else if (v == "--chdir" || v == "--args") {
            out.unreadable = true;  // another directory, or words read from a descriptor
            values = 1;
          } else if (!one_of(v, {"--unshare-all", "--share-net", "--unshare-user", "--unshare-user-try",
                                 "--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts",
                                 "--unshare-cgroup", "--unshare-cgroup-try", "--clearenv", "--new-session",
                                 "--die-with-parent", "--as-pid-1", "--disable-userns", "--assert-userns-disabled",
                                 "--level-prefix"})) {
            if (one_of(v, {"--help", "--version"})) return;
            out.unknown = true;
            return;
          }
          j += 1 + values;
        }
        if (j >= w.size()) return;
        k = j;
      } else if (l == "systemd-run") {
        std::vector<LongOption> longs = {{"help", Takes::None, 'h'}, {"version"}};
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"unit", 'u'}, {"property", 'p'}, {"description", 0}, {"slice", 0}, {"uid", 0}, {"gid", 0},
                 {"nice", 0}, {"working-directory", 0}, {"setenv", 'E'}, {"on-active", 0}, {"on-boot", 0},
                 {"on-startup", 0}, {"on-unit-active", 0}, {"on-unit-inactive", 0}, {"on-calendar", 0},
                 {"timer-property", 0}, {"path-property", 0}, {"socket-property", 0}, {"service-type", 0},
                 {"host", 'H'}, {"machine", 'M'}, {"expand-environment", 0}, {"slice-inherit", 0}}) {
          longs.push_back({name, Takes::Value, letter});
        }
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"user", 0}, {"system", 0}, {"scope", 0}, {"no-block", 0}, {"wait", 0}, {"pty", 't'},
                 {"pipe", 'P'}, {"quiet", 'q'}, {"collect", 'G'}, {"remain-after-exit", 'r'}, {"send-sighup", 0},
                 {"same-dir", 'd'}, {"shell", 'S'}, {"no-ask-password", 0}, {"on-clock-change", 0},
                 {"on-timezone-change", 0}}) {
          longs.push_back({name, Takes::None, letter});
        }
        auto o = read_strict(k + 1, {"+hu:p:E:H:M:tPqGrdS", std::move(longs)});
        if (!o || o->has("help") || o->has("version")) return;
        // The unit runs in / (or the user's home) unless told to stay: its relative paths are not ours.
        if (!o->has("same-dir") || o->has("working-directory") || o->has("host") || o->has("machine")) {
          out.unreadable = true;
        }
        if (o->end >= w.size()) {
          if (o->has("shell")) feeds_shell(true, true);
          return;
        }
        k = o->end;
      } else if (one_of(l, {"systemd-inhibit", "systemd-cat"})) {
        auto o = read_strict(k + 1, {"+t:p:h", {{"what", Takes::Value}, {"who", Takes::Value},
                                                {"why", Takes::Value}, {"mode", Takes::Value},
                                                {"identifier", Takes::Value, 't'}, {"priority", Takes::Value, 'p'},
                                                {"stderr-priority", Takes::Value}, {"level-prefix", Takes::Value},
                                                {"namespace", Takes::Value}, {"list"}, {"no-pager"},
                                                {"no-legend"}, {"help", Takes::None, 'h'}, {"version"}}});
        if (!o || o->end >= w.size() || o->has("list") || o->has("help") || o->has("version")) return;
        k = o->end;
      } else if (l == "torsocks") {
        auto o = read_strict(k + 1, {"+u:p:a:P:idqh6", {{"user", Takes::Value, 'u'}, {"pass", Takes::Value, 'p'},
                                                        {"address", Takes::Value, 'a'}, {"port", Takes::Value, 'P'},
                                                        {"isolate", Takes::None, 'i'}, {"debug", Takes::None, 'd'},
                                                        {"quiet", Takes::None, 'q'}, {"help", Takes::None, 'h'},
                                                        {"version"}, {"shell"}}});
        if (!o || o->has("help") || o->has("version")) return;
        if (o->end >= w.size()) {
          if (o->has("shell")) feeds_shell(true, true);
          return;
        }
        k = o->end;
      } else if (l == "proxychains" || l == "proxychains4") {
        auto o = read_strict(k + 1, {"+qf:h", {}});
        if (!o || o->end >= w.size()) return;
        k = o->end;
      } else if (l == "numactl") {
        std::vector<LongOption> longs = {{"help", Takes::None, 'h'}, {"show", Takes::None, 's'},
                                         {"hardware", Takes::None, 'H'}, {"localalloc", Takes::None, 'l'},
                                         {"all", Takes::None, 'a'}, {"length", Takes::Value, 'L'},
                                         {"version"}};
        for (auto [name, letter] : std::initializer_list<std::pair<std::string_view, char>>{
                 {"interleave", 'i'}, {"weighted-interleave", 'w'}, {"cpunodebind", 'N'}, {"membind", 'm'},
                 {"physcpubind", 'C'}, {"preferred", 'p'}, {"preferred-many", 'P'}, {"balancing", 'b'}}) {
          longs.push_back({name, Takes::Value, letter});
        }
        auto o = read_strict(k + 1, {"+i:w:N:m:C:p:P:b:lL:asHh", std::move(longs)});
        if (!o || o->end >= w.size() || o->has("show") || o->has("hardware") || o->has("help")) return;
        k = o->end;
      } else if (l == "pkexec") {
        auto o = read_strict(k + 1, {"+", {{"user", Takes::Value}, {"disable-internal-agent"}, {"keep-cwd"},
                                           {"help"}, {"version"}}});
        if (!o || o->has("help") || o->has("version")) return;
        // Without --keep-cwd the program runs in root's home, where our relative paths mean nothing.
        if (!o->has("keep-cwd")) out.unreadable = true;
        if (o->end >= w.size()) {
          feeds_shell(true, true);  // root's shell, reading standard input
          return;
        }
        k = o->end;
      } else if (l == "chronic" || l == "ifne") {
        auto o = read_strict(k + 1, {l == "chronic" ? "+evE" : "+n", {}});
        if (!o || o->end >= w.size()) return;
        k = o->end;
      } else if (l == "lckdo") {
        auto o = read_strict(k + 1, {"+wW:q", {}});
        if (!o || o->end + 1 >= w.size()) return;
        k = o->end + 1;  // after the lock file
      } else if (l == "cgexec") {
        auto o = read_strict(k + 1, {"+g:h", {{"sticky"}, {"help", Takes::None, 'h'}}});
        if (!o || o->end >= w.size() || o->has("help")) return;
        k = o->end;
      } else if (l == "ccache" || l == "distcc") {
        // ccache COMPILER ARGS runs the compiler; its own options come alone.
        if (k + 1 >= w.size() || starts_with(w[k + 1].value, "-")) return;
        ++k;
      } else if (l == "bash" || l == "sh" || l == "zsh" || l == "dash" || l == "ksh" || l == "mksh" || l == "ash") {
        const bool bash = l == "bash";
        bool c_flag = false;
        bool s_flag = false;
        std::size_t j = k + 1;
        while (j < w.size()) {
          const std::string& v = w[j].value;
          if (v == "--" || v == "-") {
            ++j;
            break;
          }
          if (v.size() < 2 || (v[0] != '-' && v[0] != '+')) break;
          if (v == "-o" || v == "+o" || v == "-O" || v == "+O" || v == "--rcfile" || v == "--init-file") {
            j += 2;
            continue;
          }
          if (v[0] == '-' && v[1] != '-') {
            if (v.find('c') != npos) c_flag = true;
            if (v.find('s') != npos) s_flag = true;
          }
          ++j;
        }
        const bool stdin_script =
            j < w.size() && one_of(w[j].value, {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"});
        if (!c_flag && j < w.size() && !w[j].literal) {
          out.unknown = true;  // a script known only at run time: bash <(…), bash "$f"
        }
        if (c_flag) {
          if (j < w.size()) code({j}, bash || l == "sh", !bash);
        } else if (j >= w.size() || s_flag || stdin_script) {
          out.stdin_code = true;
          out.stdin_bash = bash || l == "sh";
          out.stdin_posix = !bash;
        }
        // Whatever it runs, a shell may read the text the command feeds it as commands: from
        // standard input, or a script or start-up file named /dev/stdin, /dev/fd/N or
        // /proc/self/fd/N (--rcfile, BASH_ENV, ENV, inherited or set).
        feeds_shell(bash || l == "sh", !bash);
        return;
      } else if (l == "compgen" || l == "complete") {
        // -C's command is run as code (by compgen at once, by complete at each completion);
        // -W's word list is expanded again, its substitutions run.
        auto o = read_builtin_options(w, k + 1, "abcdefgjksuvprDEIo:A:G:W:F:C:X:P:S:V:");
        for (const auto& opt : o.options) {
          if (opt.name == "C") option_code(opt, true, false);
          if (opt.name == "W" && opt.value) {
            if (opt.value_attached) {
              if (at(opt.word) != kSynthesized) {
                out.expanded.push_back({at(opt.word), w[opt.word].value.size() - opt.value->size()});
              }
            } else if (at(opt.word + 1) != kSynthesized) {
              out.expanded.push_back({at(opt.word + 1), 0});
            }
          }
        }
        return;
      } else if (l == "mapfile" || l == "readarray") {
        // -C's callback is evaluated as code for each line read.
        auto o = read_builtin_options(w, k + 1, "d:u:n:O:tC:c:s:");
        for (const auto& opt : o.options) {
          if (opt.name == "C") option_code(opt, true, false);
        }
        for (std::size_t i : o.operands) {
          if (at(i) != kSynthesized) out.assigned.push_back({at(i), 0, npos});
        }
        return;
      } else if (l == "hash") {
        // hash -p PATH NAME: NAME runs PATH from now on.
        auto o = read_builtin_options(w, k + 1, "dlp:rt");
        if (o.has("p")) out.changes_lookup = true;
        return;
      } else if (l == "alias") {
        // An alias's text is read as code where its name is used, from now on.
        auto o = read_builtin_options(w, k + 1, "p");
        for (std::size_t i : o.operands) {
          const std::size_t eq = w[i].value.find('=');
          if (eq == npos || eq == 0) continue;
          out.changes_lookup = true;
          attached_code(i, std::string_view(w[i].value).substr(0, eq + 1), true, false);
        }
        return;
      } else if (l == "eval") {
        std::size_t j = k + 1;
        if (j < w.size() && w[j].value == "--") ++j;
        if (j < w.size()) {
          std::vector<std::size_t> idx;
          for (std::size_t i = j; i < w.size(); ++i) idx.push_back(i);
          code(std::move(idx), true, true);
        }
        return;
      } else if (l == "trap") {
        std::size_t j = k + 1;
        while (j < w.size() && (w[j].value == "-p" || w[j].value == "-l" || w[j].value == "-P")) ++j;
        if (j < w.size() && w[j].value == "--") ++j;
        if (j + 1 < w.size() && w[j].value != "-") code({j}, true, true);
        return;
      } else if (l == "let") {
        for (std::size_t i = k + 1; i < w.size(); ++i) {
          if (at(i) != kSynthesized) out.arithmetic.push_back({at(i), 0});
        }
        return;
      } else if (l == "declare" || l == "typeset" || l == "local" || l == "readonly" || l == "export") {
        bool integer = false;
        bool nameref = false;
        bool associative = false;
        std::size_t j = k + 1;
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
          }
        }
        // Without names, or with -p, the builtin lists variables and their values.
        bool prints = j >= w.size();
        for (std::size_t i = k + 1; i < j; ++i) {
          const std::string& v = w[i].value;
          if (v[0] == '-' && v.find('p') != npos) prints = true;
          if (v[0] == '-' && (v.find('f') != npos || v.find('F') != npos)) prints = prints && v.find('p') != npos;
        }
        if (prints) out.prints_environment = true;
        for (; j < w.size(); ++j) {
          if (at(j) == kSynthesized) continue;
          const std::string& v = w[j].value;
          const std::size_t value = value_start(v);
          const std::string_view lhs = std::string_view(v).substr(0, value == npos ? npos : value - 1);
          if (!associative && subscript_of(lhs)) out.variables.push_back(at(j));
          if (value != npos && integer) out.arithmetic.push_back({at(j), value});
          if (value != npos && nameref) out.variables.push_back(at(j));
          if (integer) out.integers.push_back(at(j));
          if (value != npos) out.assigned.push_back({at(j), 0, value});
        }
        return;
      } else if (l == "printenv") {
        out.prints_environment = true;
        return;
      } else if (l == "ps") {
        if (ps_shows_environment(w, k)) out.prints_environment = true;
        return;
      } else if (l == "set") {
        if (k + 1 >= w.size()) out.prints_environment = true;  // every variable and its value
        return;
      } else if (l == "printf") {
        for (std::size_t j = k + 1; j < w.size(); ++j) {
          const std::string& v = w[j].value;
          if (v == "-v" && j + 1 < w.size()) {
            if (at(j + 1) != kSynthesized) {
              out.variables.push_back(at(j + 1));
              out.assigned.push_back({at(j + 1), 0, npos});
            }
            break;
          }
          if (starts_with(v, "-v") && v.size() > 2) {
            if (at(j) != kSynthesized) {
              out.variables.push_back(at(j));
              out.assigned.push_back({at(j), 2, npos});
            }
            break;
          }
          if (v == "--" || v.empty() || v[0] != '-') break;
        }
        return;
      } else if (l == "read") {
        std::size_t j = k + 1;
        while (j < w.size()) {
          if (options_end(w, j)) break;
          const std::string& v = w[j].value;
          bool value_next = false;
          for (std::size_t c = 1; c < v.size(); ++c) {
            if (std::string_view("adinNptu").find(v[c]) != npos) {
              if (v[c] == 'a' && c + 1 < v.size()) {
                if (at(j) != kSynthesized) {
                  out.variables.push_back(at(j));
                  out.assigned.push_back({at(j), c + 1, npos});
                }
              }
              value_next = c + 1 == v.size();
              if (value_next && v[c] == 'a' && j + 1 < w.size() && at(j + 1) != kSynthesized) {
                out.variables.push_back(at(j + 1));
                out.assigned.push_back({at(j + 1), 0, npos});
              }
              break;
            }
          }
          j += value_next ? 2 : 1;
        }
        for (; j < w.size(); ++j) {
          if (at(j) != kSynthesized) {
            out.variables.push_back(at(j));
            out.assigned.push_back({at(j), 0, npos});
          }
        }
        return;
      } else if (l == "unset") {
        bool functions = false;
        std::size_t j = k + 1;
        for (; j < w.size(); ++j) {
          if (options_end(w, j)) break;
          const std::string& v = w[j].value;
          functions = functions || v.find('f') != npos;
        }
        if (functions) return;
        for (; j < w.size(); ++j) {
          if (at(j) != kSynthesized) out.variables.push_back(at(j));
        }
        return;
      } else if (l == "test" || l == "[") {
        for (std::size_t j = k + 1; j + 1 < w.size(); ++j) {
          if (w[j].value == "-v" && at(j + 1) != kSynthesized) out.variables.push_back(at(j + 1));
        }
        return;
      } else {
        return;
      }
    }
  }
};

}  // namespace

LaterUse later_use(std::string_view variable) {
  if (one_of(variable, {"PS0", "PS1", "PS2", "PS4"})) return LaterUse::Expanded;
  if (variable == "PROMPT_COMMAND") return LaterUse::Code;
  return LaterUse::None;
}

bool sets_startup_file(std::string_view assignment) {
  return starts_with(assignment, "BASH_ENV=") || starts_with(assignment, "ENV=");
}

std::string_view command_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == npos ? word : word.substr(slash + 1);
}

bool names_home(const ArgWord& word) {
  if (word.literal || word.pattern) return false;
  std::string_view v = word.value;
  for (std::string_view home : {"~", "$HOME", "${HOME}"}) {
    if (!v.starts_with(home)) continue;
    const std::string_view rest = v.substr(home.size());
    // Nothing else is expanded: the rest is a literal path below it.
    return rest.empty() || (rest[0] == '/' && rest.find_first_of("$`~") == npos);
  }
  return false;
}

std::optional<std::string_view> subscript_of(std::string_view name) {
  const std::size_t open = name.find('[');
  if (open == npos || open == 0) return std::nullopt;
  const std::size_t close = name.rfind(']');
  if (close == npos || close < open) return std::nullopt;
  return name.substr(open + 1, close - open - 1);
}

std::size_t value_start(std::string_view word) {
  int depth = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '[') ++depth;
    if (word[i] == ']' && depth > 0) --depth;
    if (word[i] == '=' && depth == 0) return i + 1;
  }
  return npos;
}

std::string place_path(const Place& place, std::string_view path) {
  if (!path.starts_with('/')) return join_place(place.directory, path);
  if (place.root.empty()) return std::string(path);
  const std::size_t rest = path.find_first_not_of('/');
  return join_place(place.root, rest == npos ? std::string_view() : path.substr(rest));
}

CommandUse command_use(const std::vector<ArgWord>& words, const Place& place) {
  CommandUse out;
  std::vector<std::size_t> origin;
  origin.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) origin.push_back(i);
  Walker{out, place}.walk(words, std::move(origin), 0);
  return out;
}

CondUse cond_use(const std::vector<ArgWord>& words) {
  CondUse out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& v = words[i].value;
    if (one_of(v, {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"})) {
      if (i > 0) out.arithmetic.push_back(i - 1);
      if (i + 1 < words.size()) out.arithmetic.push_back(i + 1);
    } else if (v == "-v" && i + 1 < words.size()) {
      out.variables.push_back(i + 1);
    }
  }
  return out;
}

}  // namespace kelo::shell
