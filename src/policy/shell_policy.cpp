#include "policy/shell_policy.hpp"

#include <unordered_set>

#include "policy/blocks.hpp"
#include "policy/glob.hpp"
#include "policy/unicode.hpp"

namespace kelo::policy {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr unsigned kMaxDepth = 10;

// Finds where the region opened at `t[pos]` (', ", ` or () closes, following the shell's
// nesting: inside double quotes $(…) and backticks open new regions; inside (…) every kind opens;
// backslash escapes outside single quotes. npos when it runs to the end. Iterative, so deep
// nesting costs no stack; every region met while scanning is remembered, so repeated openers
// ("$($($(…") cost linear, not quadratic, time.
class Closer {
 public:
  Closer(std::string_view t, ShellDialect dialect) : t_(t), bash_(dialect == ShellDialect::Bash) {}

  // `ansi`: the quote at `pos` opens bash's $'…' (the `$` before it already read).
  size_t find(size_t pos, bool ansi = false) {
    if (memo_.empty()) {
      memo_.assign(t_.size(), kUnknown);
      memo_ansi_.assign(t_.size(), kUnknown);
    }
    if (const size_t known = (ansi ? memo_ansi_ : memo_)[pos]; known != kUnknown) return known;
    std::vector<std::pair<char, size_t>> stack{{ansi ? 'A' : t_[pos], pos}};
    auto memo_of = [&](const std::pair<char, size_t>& open) -> size_t& {
      return (open.first == 'A' ? memo_ansi_ : memo_)[open.second];
    };
    auto pop = [&](size_t at) {
      memo_of(stack.back()) = at;
      stack.pop_back();
    };
    size_t i = pos + 1;
    while (i < t_.size() && !stack.empty()) {
      const char top = stack.back().first;
      const char c = t_[i];
      if (top == '\'') {
        if (c == '\'') pop(i);
        ++i;
        continue;
      }
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (top == 'A') {  // $'…': backslash escapes, a quote closes
        if (c == '\'') pop(i);
        ++i;
        continue;
      }
      if (top == '`') {
        if (c == '`') pop(i);
        ++i;
        continue;
      }
      if (top == '"') {
        if (c == '"') {
          pop(i);
        } else if (c == '`') {
          stack.emplace_back('`', i);
        } else if (c == '$' && i + 1 < t_.size() && t_[i + 1] == '(') {
          stack.emplace_back('(', i + 1);
          ++i;
        }
        ++i;
        continue;
      }
      if (bash_ && c == '$' && i + 1 < t_.size() && t_[i + 1] == '\'') {
        stack.emplace_back('A', i + 1);
        i += 2;
        continue;
      }
      switch (c) {  // inside (…)
        case '\'':
        case '"':
        case '`':
        case '(':
          stack.emplace_back(c, i);
          break;
        case ')':
          pop(i);
          break;
        default:
          break;
      }
      ++i;
    }
    for (const auto& open : stack) memo_of(open) = npos;
    return (ansi ? memo_ansi_ : memo_)[pos];
  }

 private:
  static constexpr size_t kUnknown = npos - 1;
  std::string_view t_;
  bool bash_;
  std::vector<size_t> memo_;
  std::vector<size_t> memo_ansi_;
};

bool opens_ansi(std::string_view t, size_t i, ShellDialect dialect) {
  return dialect == ShellDialect::Bash && t[i] == '$' && i + 1 < t.size() && t[i + 1] == '\'';
}

// Decodes the body of $'…' starting after the quote; returns the position after the closing
// quote, or npos when it stays open.
size_t decode_ansi(std::string_view t, size_t i, std::string& out) {
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\'') return i + 1;
    if (c == '\\' && i + 1 < t.size()) {
      const char e = t[i + 1];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'e': case 'E': out += '\x1b'; break;
        case '\\': case '\'': case '"': case '?': out += e; break;
        default: out += c; out += e;
      }
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return npos;
}

// Backtick bodies are unescaped by the shell before they run: \\, \` and \$ lose their backslash.
std::string unescape_backtick_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() &&
        (body[i + 1] == '\\' || body[i + 1] == '`' || body[i + 1] == '$')) {
      ++i;
    }
    out += body[i];
  }
  return out;
}

// The first shell word of `t` with its quoting removed, as the shell hands it to `-c`; nothing
// when a quote in it is left open.
std::optional<std::string> dequote_first_word(std::string_view t, ShellDialect dialect) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n') break;
    if (opens_ansi(t, i, dialect)) {
      i = decode_ansi(t, i + 2, out);
      if (i == npos) return std::nullopt;
    } else if (c == '\'') {
      const size_t end = t.find('\'', i + 1);
      if (end == npos) return std::nullopt;
      out.append(t.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < t.size()) {
        const char d = t[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < t.size()) {
          const char e = t[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            out += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        out += d;
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 < t.size()) {
        if (t[i + 1] != '\n') out += t[i + 1];
        i += 2;
      } else {
        out += c;
        ++i;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

const regex::Regex* shell_c_regex() {
  // `(?s)`: the unwrapped text runs to the end of the segment, line breaks included.
  static const std::optional<regex::Regex> re =
      regex::Regex::compile(R"((?is)\b(?:bash|sh|zsh|dash)\s+-c\s+(.+))");
  return re ? &*re : nullptr;
}

std::vector<PolicyRule> compile_rules(const std::vector<std::string>& patterns) {
  std::vector<PolicyRule> rules;
  for (const auto& p : patterns) {
    if (auto re = glob_to_regex(p)) rules.push_back(PolicyRule{std::move(*re), p});
  }
  return rules;
}

bool any_match(const std::vector<PolicyRule>& rules, std::string_view s) {
  for (const auto& r : rules) {
    if (r.matcher.is_match(s)) return true;
  }
  return false;
}

}  // namespace

void push_segment(std::vector<std::string>& out, std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (!t.empty()) out.emplace_back(t);
}

std::vector<std::string> split_segments(std::string_view t, ShellDialect dialect) {
  Closer closer(t, dialect);
  std::vector<std::string> out;
  std::string buf;
  size_t i = 0;
  auto cut = [&] {
    push_segment(out, buf);
    buf.clear();
  };
  while (i < t.size()) {
    const char c = t[i];
    switch (c) {
      case ';':
      case '\n':  // an unquoted line feed ends a command like `;`
        cut();
        ++i;
        break;
      case '&':
      case '|':
        cut();
        i += (i + 1 < t.size() && t[i + 1] == c) ? 2 : 1;
        break;
      case '\\':
        buf.append(t.substr(i, 2));
        i += 2;
        break;
      case '$': {
        if (!opens_ansi(t, i, dialect)) {
          buf += c;
          ++i;
          break;
        }
        const size_t end = closer.find(i + 1, true);
        buf.append(end == npos ? t.substr(i) : t.substr(i, end - i + 1));
        i = end == npos ? t.size() : end + 1;
        break;
      }
      case '\'':
      case '"':
      case '`':
      case '(': {
        const size_t end = closer.find(i);
        if (end == npos) {
          buf.append(t.substr(i));
          i = t.size();
        } else {
          buf.append(t.substr(i, end - i + 1));
          i = end + 1;
        }
        break;
      }
      default:
        buf += c;
        ++i;
    }
  }
  cut();
  return out;
}

std::vector<std::string> extract_substitutions(std::string_view s, ShellDialect dialect) {
  Closer closer(s, dialect);
  std::vector<std::string> out;
  bool in_double = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' && !in_double) {
      const size_t end = s.find('\'', i + 1);
      if (end == npos) break;  // the rest is quoted
      i = end + 1;
    } else if (!in_double && opens_ansi(s, i, dialect)) {
      const size_t end = closer.find(i + 1, true);
      if (end == npos) break;
      i = end + 1;
    } else if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      in_double = !in_double;
      ++i;
    } else if (c == '$' && i + 2 < s.size() && s[i + 1] == '(') {
      const size_t end = closer.find(i + 1);
      if (end == npos) {
        ++i;
      } else {
        out.emplace_back(s.substr(i + 2, end - i - 2));
        i = end + 1;
      }
    } else if (c == '`' && i + 1 < s.size()) {
      const size_t end = closer.find(i);
      if (end == npos) {
        ++i;
      } else {
        out.push_back(unescape_backtick_body(s.substr(i + 1, end - i - 1)));
        i = end + 1;
      }
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<std::string> collect_segments(std::string_view command, ShellDialect dialect) {
  struct Pending {
    std::string text;
    unsigned depth;
  };
  std::vector<Pending> stack{{std::string(command), 0}};
  std::unordered_set<std::string> seen;
  std::vector<std::string> segments;
  auto push_if_new = [&](std::string text, unsigned depth) {
    if (!text.empty() && !seen.contains(text)) stack.push_back({std::move(text), depth});
  };
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    if (item.depth >= kMaxDepth) {
      if (seen.insert(item.text).second) segments.push_back(item.text);
      continue;
    }
    const unsigned next = item.depth + 1;
    for (auto& part : split_segments(item.text, dialect)) {
      if (!seen.insert(part).second) continue;
      segments.push_back(part);
      for (auto& inner : extract_substitutions(part, dialect)) push_if_new(std::move(inner), next);
      if (const auto* re = shell_c_regex()) {
        if (auto m = re->find(part); m && (*m)[1]) {
          const std::string_view captured = trim_white_space(*(*m)[1]);
          std::string_view body = captured;
          if (body.size() >= 2 && (body.front() == '\'' || body.front() == '"') && body.back() == body.front()) {
            body = body.substr(1, body.size() - 2);
          }
          push_if_new(std::string(body), next);
          // What the shell really receives: the first word after -c with its quoting removed.
          if (auto word = dequote_first_word(captured, dialect)) push_if_new(std::move(*word), next);
        }
      }
      // Subshells and groups are opened so the rules judge the commands inside them.
      if (part.front() == '(') {
        const size_t end = Closer(part, dialect).find(0);
        const std::string_view inner =
            end == npos ? std::string_view(part).substr(1) : std::string_view(part).substr(1, end - 1);
        push_if_new(std::string(trim_white_space(inner)), next);
      } else if (part.front() == '{') {
        size_t len = 0;
        if (part.size() == 1 || is_white_space(decode_char(part, 1, &len))) {
          push_if_new(std::string(trim_white_space(std::string_view(part).substr(1))), next);
        }
      }
    }
  }
  return segments;
}

bool has_unquoted_expansion(std::string_view t, ShellDialect dialect) {
  bool in_double = false;
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\'' && !in_double) {
      const size_t end = t.find('\'', i + 1);
      if (end == npos) return false;
      i = end + 1;
      continue;
    }
    if (!in_double && opens_ansi(t, i, dialect)) {
      std::string ignored;
      i = decode_ansi(t, i + 2, ignored);
      if (i == npos) return false;
      continue;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') {
      in_double = !in_double;
    } else if (c == '$' && i + 1 < t.size()) {
      const char n = t[i + 1];
      if (n == '(') {
        i += 2;
        continue;
      }
      if (n == '_' || n == '{' || (n >= '0' && n <= '9') || (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
        return true;
      }
    }
    ++i;
  }
  return false;
}

ShellPolicy::ShellPolicy(PolicyConfig config)
    : config_(std::move(config)),
      allow_(compile_rules(config_.allow)),
      deny_(compile_rules(config_.deny)),
      require_approval_(compile_rules(config_.require_approval)) {}

PolicyDecision ShellPolicy::evaluate(std::string_view command) const {
  if (!config_.enabled) return PolicyDecision::require_approval();
  const std::string_view text = trim_white_space(command);
  // Judged as both POSIX shells and bash read it: bash's $'…' quoting can hide a separator from
  // one reading or the other.
  auto segments = collect_segments(text, ShellDialect::Posix);
  const bool bash_quoting = text.find("$'") != std::string_view::npos;
  if (bash_quoting) {
    std::unordered_set<std::string> have(segments.begin(), segments.end());
    for (auto& s : collect_segments(text, ShellDialect::Bash)) {
      if (have.insert(s).second) segments.push_back(std::move(s));
    }
  }
  bool judged = false;
  bool needs_approval = false;
  for (const auto& segment : segments) {
    const std::string_view s = trim_white_space(segment);
    if (s.empty()) continue;
    judged = true;
    for (const auto& rule : deny_) {
      if (rule.matcher.is_match(s)) return PolicyDecision::deny("Command matches deny rule: " + rule.pattern);
    }
    if (auto reason = hard_block_reason(s)) return PolicyDecision::deny(std::move(*reason));
    if (any_match(require_approval_, s) || !any_match(allow_, s)) needs_approval = true;
  }
  if (!judged) return PolicyDecision::require_approval();
  auto expands = [&](std::string_view t) {
    return has_unquoted_expansion(t, ShellDialect::Posix) ||
           (bash_quoting && has_unquoted_expansion(t, ShellDialect::Bash));
  };
  if (expands(text)) return PolicyDecision::require_approval();
  // The body of `sh -c '…'` is quoted for the outer shell but expanded by the inner one.
  for (const auto& segment : segments) {
    if (expands(segment)) return PolicyDecision::require_approval();
  }
  for (const auto& segment : segments) {
    const std::string name = parse_command(trim_white_space(segment)).name;
    if (name == "source" || name == "eval") return PolicyDecision::require_approval();
  }
  return needs_approval ? PolicyDecision::require_approval() : PolicyDecision::allow();
}

}  // namespace kelo::policy
