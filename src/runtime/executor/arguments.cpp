#include "runtime/executor/arguments.hpp"

#include <optional>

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

std::string render_shell_template(std::string_view tpl, const ToolArgs& args) {
  enum class Quote { None, Single, Double };
  Quote q = Quote::None;
  bool escaped = false;  // the byte before was an unconsumed backslash
  std::string out;
  out.reserve(tpl.size());
  for (std::size_t i = 0; i < tpl.size();) {
    if (auto m = match_at(tpl, i, args)) {
      const std::string& v = *m->value;
      // A pending backslash would escape the first byte written here; a backslash-newline pair is
      // removed by the shell (line continuation), which leaves the value intact.
      if (escaped) {
        out += '\n';
        escaped = false;
      }
      switch (q) {
        case Quote::None:
          // After a bare `$`, `'…'` would be bash's $'…' form, which reads backslash escapes.
          if (!out.empty() && out.back() == '$') out += "''";
          out += '\'';
          append_single_quoted_body(out, v);
          out += '\'';
          break;
        case Quote::Single:
          append_single_quoted_body(out, v);
          break;
        case Quote::Double:
          for (char c : v) {
            if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
            out += c;
          }
          break;
      }
      i += m->length;
      continue;
    }
    char c = tpl[i++];
    out += c;
    if (escaped) {
      escaped = false;
      continue;
    }
    switch (q) {
      case Quote::None:
        if (c == '\\')
          escaped = true;
        else if (c == '\'')
          q = Quote::Single;
        else if (c == '"')
          q = Quote::Double;
        break;
      case Quote::Single:
        if (c == '\'') q = Quote::None;
        break;
      case Quote::Double:
        if (c == '\\')
          escaped = true;
        else if (c == '"')
          q = Quote::None;
        break;
    }
  }
  return out;
}

std::string render_url_template(std::string_view tpl, const ToolArgs& args) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < tpl.size();) {
    if (auto m = match_at(tpl, i, args)) {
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
