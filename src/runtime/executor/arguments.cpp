#include "runtime/executor/arguments.hpp"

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
  enum class Kind { Top, Substitution, Backquote } kind = Kind::Top;
  enum class Quote { None, Single, Double } quote = Quote::None;
  int parens = 0;  // open `(` inside this frame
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

}  // namespace

std::string render_shell_template(std::string_view tpl, const ToolArgs& args) {
  using Quote = ShellFrame::Quote;
  using Kind = ShellFrame::Kind;
  std::vector<ShellFrame> frames{ShellFrame{}};
  int backquotes = 0;
  bool escaped = false;       // the byte before was an unconsumed backslash
  bool word_start = true;     // a `#` here starts a comment
  std::vector<HereDoc> pending;  // here-documents whose bodies start after this line
  std::optional<HereDoc> body;   // inside the body of this one
  bool line_start = true;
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
    if (auto m = match_at(tpl, i, args)) {
      const std::string& v = *m->value;
      i += m->length;
      word_start = false;
      if (body) {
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
      // A pending backslash would escape the first byte written here; a backslash-newline pair is
      // removed by the shell (line continuation), which leaves the value intact.
      if (escaped) {
        out += '\n';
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
      if (c == '\n') {
        body_line_begin = out.size();
        body_line_has_value = false;
      }
      continue;
    }
    if (escaped) {
      escaped = false;
      word_start = false;
      continue;
    }
    ShellFrame& f = frames.back();
    switch (f.quote) {
      case Quote::Single:
        if (c == '\'') f.quote = Quote::None;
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
          else if (f.kind == Kind::Substitution)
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
        } else if (c == '\n' && !pending.empty()) {
          body = std::move(pending.front());
          pending.erase(pending.begin());
          body_line_begin = out.size();
          body_line_has_value = false;
        }
        break;
    }
    word_start = is_word_break(c);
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
