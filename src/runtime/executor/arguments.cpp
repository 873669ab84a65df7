#include "runtime/executor/arguments.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::runtime {

namespace {

constexpr std::string_view kOpen = "${args.";

struct Match {
  std::size_t length;
  const std::string* value;
};

// The placeholder at `i` when its name is in `args`.
std::optional<Match> match_at(std::string_view tpl, std::size_t i, const ToolArgs& args) {
  if (tpl.compare(i, kOpen.size(), kOpen) != 0) return std::nullopt;
  std::size_t close = tpl.find('}', i + kOpen.size());
  if (close == std::string_view::npos || close == i + kOpen.size()) return std::nullopt;
  auto it = args.find(tpl.substr(i + kOpen.size(), close - i - kOpen.size()));
  if (it == args.end()) return std::nullopt;
  return Match{close + 1 - i, &it->second};
}

void append_single_quoted_body(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

ToolArgs parse_tool_arguments(std::string_view arguments) {
  ToolArgs out;
  auto v = json::parse(arguments);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, m] : *v->as_object()) {
    if (const std::string* s = m.as_string())
      out.emplace(k, *s);
    else
      out.emplace(k, json::to_compact(m));
  }
  return out;
}

namespace {

// Where a byte of a shell command stands, as far as quoting goes. A command substitution `$(…)`
// or a backquoted command opens a fresh frame with quoting of its own (so `"$(echo "…")"` is
// read as the shell reads it); the frame of `$(…)` ends at its closing parenthesis.
struct ShellFrame {
  enum class Kind { Top, Substitution, Backquote, Arithmetic } kind = Kind::Top;
  enum class Quote { None, Single, Double, Ansi } quote = Quote::None;  // Ansi: bash's $'…'
  int parens = 0;  // open `(` inside this frame
  int cases = 0;   // open `case … esac` inside this frame: their patterns' `)` close nothing
  char close = ')';  // what ends an arithmetic frame: `))` or bash's `]` of `$[…]`
};

struct HereDoc {
  std::string delimiter;
  bool quoted = false;      // a quoted delimiter: the body is taken literally
  bool strip_tabs = false;  // `<<-`
};

bool is_word_break(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

// Inside backquotes the shell first removes a backslash before `\`, `$` and backquote; text placed
// there must carry one more backslash per level.
std::string backquote_escape(std::string text, int levels) {
  for (int l = 0; l < levels; ++l) {
    std::string e;
    for (char c : text) {
      if (c == '\\' || c == '$' || c == '`') e += '\\';
      e += c;
    }
    text = std::move(e);
  }
  return text;
}

// Characters that no shell reading treats specially: such a value is safe wherever it lands.
bool is_plain_value(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ',' || c == ':' || c == '/' || c == '@' || c == '%' || c == '+' || c == '=' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// A decimal integer the shell's arithmetic reads as written (no leading zeros: those are octal).
bool is_plain_integer(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  if (v.empty() || (v.size() > 1 && v[0] == '0')) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_shell_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return word == "sh" || word == "bash" || word == "dash" || word == "zsh";
}

constexpr std::string_view kProbe = "\x01";  // an argument name no template holds

}  // namespace

std::expected<std::string, std::string> render_shell_template(std::string_view tpl, const ToolArgs& args) {
  using Quote = ShellFrame::Quote;
  using Kind = ShellFrame::Kind;
  std::vector<ShellFrame> frames{ShellFrame{}};
  int backquotes = 0;
  bool escaped = false;       // the byte before was an unconsumed backslash
  bool word_start = true;     // a `#` here starts a comment
  std::vector<HereDoc> pending;  // here-documents whose bodies start after this line
  std::optional<HereDoc> body;   // inside the body of this one
  bool line_start = true;
  bool command_start = true;  // a word here is a command word
  // `let` evaluates its arguments as arithmetic, to the end of its command.
  bool let_command = false;
  std::size_t let_depth = 0;
  // A `\'` inside $'…' ends the quotes for POSIX shells but not for bash: from there on the two
  // read the template differently, and only values that are special to neither are safe.
  bool readings_differ = false;
  // The command text given to sh/bash/dash/zsh with -c is parsed again by that shell: a value in
  // it is escaped for the inner shell's context first (found by rendering the inner text read so
  // far), then for the outer one. `inner` is the text the inner shell receives, as far as read.
  // `eval` parses its arguments, joined by spaces, the same way.
  enum class ShellWord { None, Options, OptionValue, EvalArguments } shell_word = ShellWord::None;
  bool c_option = false;
  bool in_c_body = false;
  bool c_body_words = false;  // the body is eval's arguments: it runs to the end of the command
  bool c_body_opaque = false;  // the inner text can no longer be followed ($'…', substitutions)
  std::size_t c_body_depth = 0;
  std::string inner;
  std::string out;
  out.reserve(tpl.size());
  // The body line being written, and whether a value put bytes into it.
  std::size_t body_line_begin = 0;
  bool body_line_has_value = false;
  // A value must not end the here-document early: a body line that holds value bytes and reads
  // as the delimiter is changed so that it does not. Without quotes its first byte is written as
  // `$(printf '%s' 'X')`, which the body expands back to the same text; a quoted delimiter keeps
  // the body literal, so there the line gets a leading space.
  auto finish_body_line = [&] {
    if (!body_line_has_value) return;
    std::string_view line(out.data() + body_line_begin, out.size() - body_line_begin);
    std::size_t tabs = 0;
    if (body->strip_tabs)
      while (tabs < line.size() && line[tabs] == '\t') ++tabs;
    if (line.substr(tabs) != body->delimiter) return;
    if (body->quoted) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(body_line_begin), ' ');
    } else {
      std::size_t p = body_line_begin + tabs;
      out.replace(p, 1, std::string("$(printf '%s' '") + out[p] + "')");
    }
  };
  auto unsafe = [](std::string_view name) {
    return std::unexpected(fmt::format(
        "argument '{}' cannot be placed safely where the command template uses it: only letters, digits and "
        "_.,:/@%+=- are allowed there",
        name));
  };

  for (std::size_t i = 0; i < tpl.size();) {
    if (body && line_start) {
      std::size_t eol = tpl.find('\n', i);
      std::string_view line = tpl.substr(i, eol == std::string_view::npos ? std::string_view::npos : eol - i);
      std::string_view cmp = line;
      if (body->strip_tabs)
        while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
      if (cmp == body->delimiter) {
        out += line;
        i += line.size();
        if (pending.empty()) {
          body.reset();
        } else {
          body = std::move(pending.front());
          pending.erase(pending.begin());
        }
        continue;  // the line feed is copied below
      }
      line_start = false;
    }
    // A word starts: follow `sh -c WORD` (any option cluster holding `c`; -o/-O take a value).
    if (!body && !escaped && word_start && frames.back().quote == Quote::None &&
        frames.back().kind != Kind::Arithmetic && !is_word_break(tpl[i])) {
      std::size_t e = i;
      while (e < tpl.size() && !is_word_break(tpl[e])) ++e;
      const std::string_view word = tpl.substr(i, e - i);
      if (command_start && word == "case" && frames.back().kind != Kind::Top) ++frames.back().cases;
      if (word == "esac" && frames.back().cases > 0) --frames.back().cases;
      if (command_start && word == "let") {
        let_command = true;
        let_depth = frames.size();
      }
      if (in_c_body) {
        // Nested shells inside the body are the inner rendering's own.
      } else if (shell_word == ShellWord::EvalArguments || (shell_word == ShellWord::Options && c_option &&
                                                              !(word.size() >= 2 && (word[0] == '-' || word[0] == '+')))) {
        c_body_words = shell_word == ShellWord::EvalArguments;
        shell_word = ShellWord::None;
        in_c_body = true;
        c_body_opaque = false;
        c_body_depth = frames.size();
        inner.clear();
      } else if (command_start && word == "eval") {
        shell_word = ShellWord::EvalArguments;
      } else if (shell_word == ShellWord::OptionValue) {
        shell_word = ShellWord::Options;
      } else if (shell_word == ShellWord::Options && word.size() >= 2 && (word[0] == '-' || word[0] == '+')) {
        if (word == "-o" || word == "+o" || word == "-O" || word == "+O" || word == "--rcfile" ||
            word == "--init-file") {
          shell_word = ShellWord::OptionValue;
        } else if (word[0] == '-' && word[1] != '-' && word.find('c') != std::string_view::npos) {
          c_option = true;
        }
      } else if (is_shell_name(word)) {
        shell_word = ShellWord::Options;
        c_option = false;
      } else {
        shell_word = ShellWord::None;
      }
    }
    if (auto m = match_at(tpl, i, args)) {
      const std::string_view name = tpl.substr(i + kOpen.size(), m->length - kOpen.size() - 1);
      std::string v = *m->value;
      i += m->length;
      word_start = false;
      if (body) {
        if (in_c_body) c_body_opaque = true;
        // A quoted delimiter keeps the body literal; otherwise `\`, `$` and backquote are special.
        for (char c : v) {
          body_line_has_value = true;
          if (c == '\n') {
            finish_body_line();
            out += c;
            body_line_begin = out.size();
            continue;
          }
          if (!body->quoted && (c == '\\' || c == '$' || c == '`')) out += '\\';
          out += c;
        }
        continue;
      }
      if (readings_differ && !is_plain_value(v)) return unsafe(name);
      command_start = false;
      if (frames.back().kind == Kind::Arithmetic || (let_command && frames.size() >= let_depth)) {
        // Arithmetic evaluates names and expansions in its text again: no quoting holds there.
        if (!is_plain_integer(v)) {
          return std::unexpected(fmt::format(
              "argument '{}' must be a plain integer where the command template uses it in arithmetic", name));
        }
        out += v;
        continue;
      }
      if (in_c_body) {
        if (c_body_opaque || frames.size() != c_body_depth) {
          if (!is_plain_value(v)) return unsafe(name);
        } else {
          // What the inner shell must receive for this value.
          auto rendered = render_shell_template(inner + "${args." + std::string(kProbe) + "}",
                                                ToolArgs{{std::string(kProbe), v}});
          if (!rendered) return std::unexpected(rendered.error());
          if (rendered->size() < inner.size() || rendered->compare(0, inner.size(), inner) != 0) {
            return unsafe(name);
          }
          v = rendered->substr(inner.size());
          inner += v;
        }
      }
      // A pending backslash would escape the first byte written here; a backslash-newline pair is
      // removed by the shell (line continuation), which leaves the value intact. Inside $'…' it
      // is completed to an escaped backslash instead.
      if (escaped) {
        out += frames.back().quote == Quote::Ansi ? '\\' : '\n';
        escaped = false;
      }
      std::string piece;
      switch (frames.back().quote) {
        case Quote::None:
          // After a bare `$`, `'…'` would be bash's $'…' form, which reads backslash escapes.
          if (!out.empty() && out.back() == '$') piece += "''";
          piece += '\'';
          append_single_quoted_body(piece, v);
          piece += '\'';
          break;
        case Quote::Single:
          append_single_quoted_body(piece, v);
          break;
        case Quote::Ansi:
          // Close bash's $'…', put the value in single quotes and open $'…' again. POSIX shells
          // read $'…' as `$` and single quotes, so there too the value stands in single quotes.
          piece += "''";
          append_single_quoted_body(piece, v);
          piece += "'$'";
          break;
        case Quote::Double:
          for (char c : v) {
            if (c == '!') {
              // Interactive bash expands history at `!` even inside double quotes, and a
              // backslash there would stay in the text: close the quotes around a quoted `!`.
              piece += "\"'!'\"";
              continue;
            }
            if (c == '"' || c == '\\' || c == '$' || c == '`') piece += '\\';
            piece += c;
          }
          break;
      }
      out += backquote_escape(std::move(piece), backquotes);
      continue;
    }

    char c = tpl[i++];
    char next = i < tpl.size() ? tpl[i] : '\0';
    if (body && c == '\n') finish_body_line();
    out += c;
    line_start = c == '\n';
    if (body) {
      if (in_c_body) c_body_opaque = true;
      if (c == '\n') {
        body_line_begin = out.size();
        body_line_has_value = false;
      }
      continue;
    }
    // The inner shell's text: the outer quoting removed from the bytes of the -c word.
    if (in_c_body && frames.size() == c_body_depth) {
      const Quote q = frames.back().quote;
      if (q == Quote::None && !escaped && is_word_break(c)) {
        if (c_body_words && (c == ' ' || c == '\t')) {
          inner += ' ';
        } else if (c_body_words && (c == '<' || c == '>')) {
          c_body_opaque = true;  // a redirection of eval: the words after it are still arguments
        } else {
          in_c_body = false;
        }
      } else if (q == Quote::None) {
        if (escaped) {
          if (c != '\n') inner += c;
        } else if (c == '$' && next == '\'') {
          c_body_opaque = true;
        } else if (c != '\\' && c != '\'' && c != '"') {
          inner += c;
        }
      } else if (q == Quote::Single) {
        if (c != '\'') inner += c;
      } else if (q == Quote::Double) {
        if (escaped) {
          if (c != '$' && c != '`' && c != '"' && c != '\\' && c != '\n') inner += '\\';
          if (c != '\n') inner += c;
        } else if (c != '\\' && c != '"') {
          inner += c;
        }
      } else {
        c_body_opaque = true;
      }
    }
    if (escaped) {
      escaped = false;
      word_start = false;
      continue;
    }
    ShellFrame& f = frames.back();
    if (f.kind == Kind::Arithmetic) {
      // Quotes mean nothing here; parentheses nest; `$(`, `$((` and backquotes open frames.
      if (c == '$' && next == '(' && i + 1 < tpl.size() && tpl[i + 1] == '(') {
        out += tpl[i++];
        out += tpl[i++];
        frames.push_back(ShellFrame{Kind::Arithmetic});
      } else if (c == '$' && next == '(') {
        out += tpl[i++];
        frames.push_back(ShellFrame{Kind::Substitution});
      } else if (c == '`') {
        frames.push_back(ShellFrame{Kind::Backquote});
        ++backquotes;
      } else if (c == '(' || (f.close == ']' && c == '[')) {
        ++f.parens;
      } else if (f.close == ']' && c == ']') {
        if (f.parens > 0)
          --f.parens;
        else
          frames.pop_back();
      } else if (c == ')' && f.close == ')') {
        if (f.parens > 0) {
          --f.parens;
        } else if (next == ')') {
          out += tpl[i++];
          frames.pop_back();
        }
      } else if (c == ')') {
        if (f.parens > 0) --f.parens;
      }
      word_start = is_word_break(c);
      command_start = false;
      continue;
    }
    // Arithmetic: `$((…))`, bash's `$[…]`, and the command `((…))`.
    const bool opens_arith = f.quote != Quote::Single && f.quote != Quote::Ansi && c == '$' &&
                             ((next == '(' && i + 1 < tpl.size() && tpl[i + 1] == '(') || next == '[');
    if (opens_arith || (f.quote == Quote::None && word_start && c == '(' && next == '(')) {
      const bool bracket = c == '$' && next == '[';
      if (c == '$') out += tpl[i++];
      out += tpl[i++];
      ShellFrame a{Kind::Arithmetic};
      a.close = bracket ? ']' : ')';
      frames.push_back(a);
      if (in_c_body) c_body_opaque = true;
      word_start = false;
      command_start = false;
      continue;
    }
    const std::size_t depth_before = frames.size();
    switch (f.quote) {
      case Quote::Single:
        if (c == '\'') f.quote = Quote::None;
        break;
      case Quote::Ansi:
        if (c == '\\') {
          escaped = true;
          if (next == '\'') readings_differ = true;
        } else if (c == '\'') {
          f.quote = Quote::None;
        }
        break;
      case Quote::Double:
        if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          f.quote = Quote::None;
        } else if (c == '$' && next == '(') {
          out += tpl[i++];
          frames.push_back(ShellFrame{Kind::Substitution});
        } else if (c == '`') {
          if (f.kind == Kind::Backquote) {
            frames.pop_back();
            --backquotes;
          } else {
            frames.push_back(ShellFrame{Kind::Backquote});
            ++backquotes;
          }
        }
        break;
      case Quote::None:
        if (c == '#' && word_start) {
          // A comment: copied to the end of its line.
          std::size_t eol = tpl.find('\n', i);
          std::size_t stop = eol == std::string_view::npos ? tpl.size() : eol;
          out.append(tpl.substr(i, stop - i));
          i = stop;
          break;
        }
        if (c == '\\') {
          escaped = true;
        } else if (c == '$' && next == '\'') {
          out += tpl[i++];
          f.quote = Quote::Ansi;
        } else if (c == '\'') {
          f.quote = Quote::Single;
        } else if (c == '"') {
          f.quote = Quote::Double;
        } else if (c == '$' && next == '(') {
          out += tpl[i++];
          frames.push_back(ShellFrame{Kind::Substitution});
        } else if (c == '(') {
          ++f.parens;
        } else if (c == ')') {
          if (f.parens > 0)
            --f.parens;
          else if (f.kind == Kind::Substitution && f.cases == 0)
            frames.pop_back();
        } else if (c == '`') {
          if (f.kind == Kind::Backquote) {
            frames.pop_back();
            --backquotes;
          } else {
            frames.push_back(ShellFrame{Kind::Backquote});
            ++backquotes;
          }
        } else if (c == '<' && next == '<' && (i + 1 >= tpl.size() || tpl[i + 1] != '<')) {
          // A here-document: `<<[-] word`; its body starts on the next line.
          out += tpl[i++];
          HereDoc h;
          if (i < tpl.size() && tpl[i] == '-') {
            h.strip_tabs = true;
            out += tpl[i++];
          }
          while (i < tpl.size() && (tpl[i] == ' ' || tpl[i] == '\t')) out += tpl[i++];
          while (i < tpl.size() && !is_word_break(tpl[i])) {
            char w = tpl[i++];
            out += w;
            if (w == '\'' || w == '"' || w == '\\')
              h.quoted = true;
            else
              h.delimiter += w;
          }
          if (!h.delimiter.empty() || h.quoted) pending.push_back(std::move(h));
          if (in_c_body) c_body_opaque = true;
        } else if (c == '\n' && !pending.empty()) {
          body = std::move(pending.front());
          pending.erase(pending.begin());
          body_line_begin = out.size();
          body_line_has_value = false;
        }
        break;
    }
    // Substitutions opened inside the -c word put their output into the inner text: from there
    // on it cannot be followed.
    if (in_c_body && frames.size() > depth_before) c_body_opaque = true;
    if (in_c_body && frames.size() < c_body_depth) in_c_body = false;
    if (let_command && (frames.size() < let_depth || (frames.size() == let_depth && frames.back().quote == Quote::None &&
                                                      (c == ';' || c == '&' || c == '|' || c == '\n')))) {
      let_command = false;
    }
    if (frames.size() > depth_before || c == ';' || c == '&' || c == '|' || c == '\n' || c == '(') {
      command_start = true;
    } else if (c != ' ' && c != '\t') {
      command_start = false;
    }
    word_start = is_word_break(c) || frames.size() > depth_before;
  }
  return out;
}

std::string render_url_template(std::string_view tpl, const ToolArgs& args) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < tpl.size();) {
    if (auto m = match_at(tpl, i, args)) {
      if (i == 0) {
        // A template that is the value itself ("${args.url}") takes a whole URL as written.
        out += *m->value;
        i += m->length;
        continue;
      }
      for (unsigned char c : *m->value) {
        if (is_unreserved(c)) {
          out += static_cast<char>(c);
        } else {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      i += m->length;
      continue;
    }
    out += tpl[i++];
  }
  return out;
}

std::string render_header_template(std::string_view tpl, const ToolArgs& args) {
  std::string out;
  for (std::size_t i = 0; i < tpl.size();) {
    if (auto m = match_at(tpl, i, args)) {
      out += *m->value;
      i += m->length;
      continue;
    }
    out += tpl[i++];
  }
  return out;
}

std::string render_body_template(std::string_view tpl, const ToolArgs& args, bool json_body) {
  if (!json_body) return render_header_template(tpl, args);
  bool in_string = false;
  bool escaped = false;
  std::string out;
  out.reserve(tpl.size());
  for (std::size_t i = 0; i < tpl.size();) {
    if (auto m = match_at(tpl, i, args)) {
      const std::string& v = *m->value;
      if (in_string) {
        // A pending backslash would pair with the first byte written; complete it as "\\".
        if (escaped) {
          out += '\\';
          escaped = false;
        }
        json::write_escaped(out, v);
      } else if (json::parse(v)) {
        out += v;  // one whole JSON value (numbers, booleans, objects given as arguments)
      } else {
        json::write_string(out, v);
      }
      i += m->length;
      continue;
    }
    char c = tpl[i++];
    out += c;
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    }
  }
  return out;
}

bool is_json_body(std::string_view tpl, const std::string* content_type) {
  if (content_type) {
    std::string lower;
    for (char c : *content_type) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower.find("json") != std::string::npos) return true;
  }
  std::size_t p = tpl.find_first_not_of(" \t\r\n");
  return p != std::string_view::npos && (tpl[p] == '{' || tpl[p] == '[');
}

}  // namespace kelo::runtime
