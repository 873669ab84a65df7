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

// Options of a command that runs the rest of its words: `takes_value` lists the short options
// whose value is the next word (or the rest of the same word), `long_values` the long ones that
// may take theirs as the next word. Returns the index of the first word after the options.
std::size_t skip_options(const std::vector<ArgWord>& w, std::size_t k, std::string_view takes_value,
                         std::initializer_list<std::string_view> long_values = {}) {
  while (k < w.size()) {
    if (options_end(w, k)) return k;
    const std::string& v = w[k].value;
    if (starts_with(v, "--")) {
      bool separate = false;
      for (auto l : long_values) separate = separate || v == l;
      k += separate ? 2 : 1;
      continue;
    }
    bool value_next = false;
    for (std::size_t c = 1; c < v.size(); ++c) {
      if (takes_value.find(v[c]) != npos) {
        value_next = c + 1 == v.size();
        break;
      }
    }
    k += value_next ? 2 : 1;
  }
  return k;
}

// Whether a short option letter appears among the option words from k to `stop`.
bool has_short(const std::vector<ArgWord>& w, std::size_t k, std::size_t stop, char letter,
               std::string_view takes_value = "") {
  for (; k < stop && k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (v.size() < 2 || v[0] != '-' || v[1] == '-') continue;
    for (std::size_t c = 1; c < v.size(); ++c) {
      if (v[c] == letter) return true;
      if (takes_value.find(v[c]) != npos) break;
    }
  }
  return false;
}

bool has_long(const std::vector<ArgWord>& w, std::size_t k, std::size_t stop, std::string_view name) {
  for (; k < stop && k < w.size(); ++k) {
    if (w[k].value == name || starts_with(w[k].value, std::string(name) + "=")) return true;
  }
  return false;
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

struct Walker {
  CommandUse& out;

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
      out.runs.push_back({origin[k], {w.begin() + static_cast<std::ptrdiff_t>(k), w.end()}, more_arguments});
      const std::string name(command_name(word.value));
      const std::string l = lower(name);
      auto at = [&](std::size_t i) { return i < origin.size() ? origin[i] : kSynthesized; };
      auto code = [&](std::vector<std::size_t> idx, bool bash, bool posix) {
        CommandUse::Code c;
        c.bash = bash;
        c.posix = posix;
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
      auto attached_code = [&](std::size_t j, std::string_view prefix) {
        CommandUse::Code c;
        c.text = w[j].value.substr(prefix.size());
        c.bash = false;
        out.code.push_back(std::move(c));
        if (at(j) != kSynthesized) out.opaque.push_back(at(j));
      };
      auto skip_assignments = [&](std::size_t j) {
        while (j < w.size() && w[j].value.find('=') != npos && w[j].value[0] != '-' && w[j].value[0] != '=') ++j;
        return j;
      };
      if (l == "command" || l == "builtin" || l == "nohup" || l == "setsid" || l == "unbuffer") {
        k = skip_options(w, k + 1, "");
      } else if (l == "exec") {
        k = skip_options(w, k + 1, "a");
      } else if (l == "nice") {
        k = skip_options(w, k + 1, "n", {"--adjustment"});
      } else if (l == "time") {
        k = skip_options(w, k + 1, "fo", {"--format", "--output"});
      } else if (l == "sudo") {
        k = skip_assignments(skip_options(w, k + 1, "ughpCrtUDTR",
                                          {"--user", "--group", "--host", "--prompt", "--close-from", "--role",
                                           "--type", "--other-user", "--chdir", "--command-timeout", "--chroot"}));
      } else if (l == "doas") {
        k = skip_options(w, k + 1, "aCu");
      } else if (l == "timeout") {
        k = skip_options(w, k + 1, "sk", {"--signal", "--kill-after"});
        if (k < w.size()) ++k;  // the duration
      } else if (l == "stdbuf") {
        k = skip_options(w, k + 1, "ioe", {"--input", "--output", "--error"});
      } else if (l == "ionice") {
        const std::size_t j = skip_options(w, k + 1, "cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"});
        if (has_short(w, k + 1, j, 'p', "cnpPu") || has_short(w, k + 1, j, 'P', "cnpPu") ||
            has_short(w, k + 1, j, 'u', "cnpPu") || has_long(w, k + 1, j, "--pid") ||
            has_long(w, k + 1, j, "--pgid") || has_long(w, k + 1, j, "--uid")) {
          return;  // acts on running processes
        }
        k = j;
      } else if (l == "chrt") {
        const std::size_t j = skip_options(w, k + 1, "TPD", {"--sched-runtime", "--sched-period", "--sched-deadline"});
        if (has_short(w, k + 1, j, 'p', "TPD") || has_long(w, k + 1, j, "--pid") || has_short(w, k + 1, j, 'm')) return;
        k = j;
        if (k < w.size() && is_digits(w[k].value)) ++k;  // the priority
      } else if (l == "taskset") {
        const std::size_t j = skip_options(w, k + 1, "");
        if (has_short(w, k + 1, j, 'p') || has_long(w, k + 1, j, "--pid")) return;
        k = j;
        if (k < w.size()) ++k;  // the mask or list
      } else if (l == "flock") {
        // flock [options] FILE COMMAND [ARGS] | flock [options] FILE -c COMMAND (options end at
        // the first operand).
        std::size_t j = k + 1;
        while (j < w.size()) {
          if (options_end(w, j)) break;
          const std::string& v = w[j].value;
          if (v == "-c" || v == "--command") {
            if (j + 1 < w.size()) code({j + 1}, false, true);
            j += 2;
            continue;
          }
          if (starts_with(v, "--command=")) {
            attached_code(j, "--command=");
            ++j;
            continue;
          }
          const bool value_next = v == "-w" || v == "--timeout" || v == "--wait" || v == "-E" ||
                                  v == "--conflict-exit-code";
          j += value_next ? 2 : 1;
        }
        if (j >= w.size()) return;
        ++j;  // the lock file, directory or descriptor
        if (j < w.size() && (w[j].value == "-c" || w[j].value == "--command")) {
          if (j + 1 < w.size()) code({j + 1}, false, true);
          return;
        }
        if (j >= w.size()) return;
        k = j;
      } else if (l == "watch") {
        const std::size_t j = skip_options(w, k + 1, "nq", {"--interval", "--equexit"});
        if (j >= w.size()) return;
        if (has_short(w, k + 1, j, 'x', "nq") || has_long(w, k + 1, j, "--exec")) {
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
        std::size_t j = skip_options(w, k + 1, "", {"--userspec", "--groups"});
        if (j < w.size()) ++j;  // the new root
        if (j >= w.size()) return;
        k = j;
      } else if (l == "runuser" || l == "su") {
        for (std::size_t j = k + 1; j < w.size(); ++j) {
          const std::string& v = w[j].value;
          if (v == "-c" || v == "--command" || v == "--session-command") {
            if (j + 1 < w.size()) code({j + 1}, false, true);
            return;
          }
          if (starts_with(v, "--command=") || starts_with(v, "--session-command=")) {
            attached_code(j, v.substr(0, v.find('=') + 1));
            return;
          }
          if (l == "runuser" && (v == "-u" || v == "--user")) {
            k = skip_options(w, j + 2, "gGl", {"--group", "--supp-group"});
            break;
          }
          if (j + 1 == w.size()) return;
        }
        if (k < w.size() && lower(command_name(w[k].value)) == l) return;
      } else if (l == "script") {
        for (std::size_t j = k + 1; j + 1 < w.size(); ++j) {
          if (w[j].value == "-c" || w[j].value == "--command") code({j + 1}, false, true);
        }
        return;
      } else if (l == "xargs") {
        out.runtime_arguments = true;
        std::size_t j = k + 1;
        while (j < w.size()) {
          if (options_end(w, j)) break;
          const std::string& v = w[j].value;
          if (starts_with(v, "--")) {
            // Long options take their value after `=`, some (like --arg-file) also as the next word.
            if (v.find('=') == npos &&
                one_of(v, {"--arg-file", "--delimiter", "--max-lines", "--max-args", "--max-procs", "--max-chars",
                           "--process-slot-var"})) {
              j += 2;
            } else {
              ++j;
            }
            continue;
          }
          bool value_next = false;
          for (std::size_t c = 1; c < v.size(); ++c) {
            if (std::string_view("adEILnPs").find(v[c]) != npos) {
              value_next = c + 1 == v.size();
              break;
            }
            if (std::string_view("eil").find(v[c]) != npos) break;  // optional value, attached
          }
          j += value_next ? 2 : 1;
        }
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
            walk(sub, sub_origin, depth + 1);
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
        std::size_t j = k + 1;
        std::optional<std::size_t> split;
        std::optional<std::string> split_text;
        while (j < w.size()) {
          const std::string& v = w[j].value;
          if (v == "--") {
            ++j;
            break;
          }
          if (v == "-S" || v == "--split-string") {
            if (j + 1 < w.size()) {
              split = j + 1;
              split_text = w[j + 1].value;
            }
            j += 2;
            break;
          }
          if (starts_with(v, "-S") || starts_with(v, "--split-string=")) {
            split = j;
            split_text = v.substr(v[1] == 'S' ? 2 : 15);
            ++j;
            break;
          }
          if (v == "-u" || v == "-C" || v == "--unset" || v == "--chdir") {
            j += 2;
          } else if (!v.empty() && v[0] == '-') {
            ++j;
          } else {
            break;
          }
        }
        if (split) {
          out.opaque.push_back(at(*split));
          std::vector<ArgWord> rest = split_string(*split_text);
          std::vector<std::size_t> rest_origin(rest.size(), kSynthesized);
          for (std::size_t i = std::min(j, w.size()); i < w.size(); ++i) {
            rest.push_back(w[i]);
            rest_origin.push_back(at(i));
          }
          w = std::move(rest);
          origin = std::move(rest_origin);
          k = 0;
          while (k < w.size() && w[k].literal && w[k].value.find('=') != npos && w[k].value[0] != '=') ++k;
          continue;
        }
        k = skip_assignments(j);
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
        if (c_flag) {
          if (j < w.size()) code({j}, bash || l == "sh", !bash);
        } else if (j >= w.size() || s_flag) {
          out.stdin_code = true;
          out.stdin_bash = bash || l == "sh";
          out.stdin_posix = !bash;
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
        for (; j < w.size(); ++j) {
          if (at(j) == kSynthesized) continue;
          const std::string& v = w[j].value;
          const std::size_t value = value_start(v);
          const std::string_view lhs = std::string_view(v).substr(0, value == npos ? npos : value - 1);
          if (!associative && subscript_of(lhs)) out.variables.push_back(at(j));
          if (value != npos && integer) out.arithmetic.push_back({at(j), value});
          if (value != npos && nameref) out.variables.push_back(at(j));
        }
        return;
      } else if (l == "printf") {
        for (std::size_t j = k + 1; j < w.size(); ++j) {
          const std::string& v = w[j].value;
          if (v == "-v" && j + 1 < w.size()) {
            if (at(j + 1) != kSynthesized) out.variables.push_back(at(j + 1));
            break;
          }
          if (starts_with(v, "-v") && v.size() > 2) {
            if (at(j) != kSynthesized) out.variables.push_back(at(j));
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
                if (at(j) != kSynthesized) out.variables.push_back(at(j));
              }
              value_next = c + 1 == v.size();
              if (value_next && v[c] == 'a' && j + 1 < w.size() && at(j + 1) != kSynthesized) {
                out.variables.push_back(at(j + 1));
              }
              break;
            }
          }
          j += value_next ? 2 : 1;
        }
        for (; j < w.size(); ++j) {
          if (at(j) != kSynthesized) out.variables.push_back(at(j));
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

std::string_view command_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == npos ? word : word.substr(slash + 1);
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

CommandUse command_use(const std::vector<ArgWord>& words) {
  CommandUse out;
  std::vector<std::size_t> origin;
  origin.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) origin.push_back(i);
  Walker{out}.walk(words, std::move(origin), 0);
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
