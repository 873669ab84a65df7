/*
 * Builds the display and hint texts of configuration errors, together with the position and
 * masking helpers they rely on. display visits the variant to produce one message. way_on gives
 * advice only for Duplicate, Validation and UnresolvedVariable, and display_with_way_on joins the
 * two. from_yaml turns a decoder error into InvalidYaml: it maps the reported line and column to a
 * byte offset in the decoded text, writes a syntax reason or a value reason with environment
 * values masked, and keeps the text with a span of at most one byte.
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/dotenv/dotenv.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/visible.hpp"

namespace kelo::config {

IoError IoError::from_errno(int err) {
  // For example, errno 2 gives the C library's text for that code followed by "(os error 2)".
  return IoError{err, fmt::format("{} (os error {})", std::strerror(err), err)};
}

IoError IoError::invalid_utf8() { return IoError{0, "stream did not contain valid UTF-8"}; }

IoError IoError::not_regular_file() { return IoError{0, "not a regular file"}; }

// Bytes of the native path that are not valid UTF-8 are replaced rather than failing, so any path
// can be shown.
std::string display_path(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

std::string mask_url_password(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t auth_start = scheme + 3;
  // The authority ends at the first '/', '?' or '#' after the scheme, or at the end of the URL.
  std::size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  // rfind takes the last '@', so an '@' inside the password falls into the masked part.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  // The first ':' splits the user from the password, so any ':' inside the password is masked as
  // well.
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_start)) + std::string(userinfo.substr(0, colon)) + ":***" +
         std::string(authority.substr(at)) + std::string(url.substr(auth_end));
}

std::string ConfigError::display() const {
  struct V {
    std::string operator()(const Io& e) const { return "failed to read config file: " + display_path(e.path); }
    std::string operator()(const InvalidYaml& e) const {
      std::string out = "invalid YAML in " + display_path(e.path);
      if (!e.message.empty()) out += ": " + e.message;
      return out;
    }
    std::string operator()(const Validation& e) const {
      return fmt::format("validation error in {}: {}", display_path(e.file), e.message);
    }
    std::string operator()(const UnresolvedVariable& e) const {
      // The format `${{{}}}` prints a literal "${name}" around the variable's name.
      return fmt::format("unresolved template variable `${{{}}}` in {}", e.name, display_path(e.file));
    }
    std::string operator()(const Cycle& e) const {
      std::string ids;
      // For example, steps a, b and c show as "a -> b -> c".
      for (std::size_t i = 0; i < e.steps.size(); ++i) ids += (i ? " -> " : "") + e.steps[i];
      return fmt::format("cycle detected in pipeline `{}` steps: {}", e.pipeline, ids);
    }
    std::string operator()(const Duplicate& e) const {
      return fmt::format("duplicate {} name `{}`: defined in both {} and {}", e.kind, e.name, display_path(e.first),
                         display_path(e.second));
    }
    std::string operator()(const UnsupportedStoreUrl& e) const {
      return fmt::format("unsupported store URL `{}` in project.yml", mask_url_password(e.url));
    }
  };
  return std::visit(V{}, v_);
}

std::string ConfigError::way_on() const {
  if (const auto* d = get<Duplicate>())
    return fmt::format("each {0} is known by its `name:`; give one of the two files a name of its own, or remove "
                       "the copy",
                       d->kind);
  if (const auto* v = get<Validation>()) {
    // Advice comes before the hint, joined by a space; either one alone is returned alone, and
    // both empty give an empty hint.
    if (v->advice.empty()) return v->hint;
    return v->hint.empty() ? v->advice : v->advice + " " + v->hint;
  }
  if (const auto* u = get<UnresolvedVariable>()) {
    std::string out = fmt::format("`${{{}}}`", u->name);
    if (u->line > 0) out += fmt::format(" at line {}", u->line);
    // A bare "env." with nothing after it falls through to the generic list of placeholders.
    if (u->name.starts_with("env.") && u->name.size() > 4) {
      const std::string var = u->name.substr(4);
      // A name read as written: a space in it is the slip, not an unset variable.
      if (const auto bad = var.find_first_of(" \t"); bad != std::string::npos) {
        std::string name;
        for (char c : var)
          if (c != ' ' && c != '\t') name += c;
        return out + fmt::format(": a variable's name holds no space; write `${{env.{}}}`", name);
      }
      // Set, yet unresolved: the value is no UTF-8 text (or the name cannot be a variable's).
      if (var.find('=') == std::string::npos && std::getenv(var.c_str()) != nullptr)
        return out + fmt::format(" reads the environment variable {}, whose value is not valid UTF-8", var);
      out += fmt::format(" reads the environment variable {}, which is not set: set it in the project's "
                         "`.env` file or in the environment",
                         var);
      // A line the reader stopped at hides every entry after it: the variable may be among them.
      for (const dotenv::UnreadableLine& stop : dotenv::unreadable_lines())
        out += fmt::format(" (note: {} line {} cannot be read as KEY=VALUE, so the lines after it were skipped)",
                           text::visible_line(stop.file.string()), stop.line);
      return out;
    }
    if (u->name == "project.version")
      return out + ": project.yml sets no `version:`; add one (`version: \"0.1.0\"`) or drop the placeholder";
    // A suggestion equal to the name itself would not help, so it is left out.
    if (!u->suggestion.empty() && u->suggestion != u->name)
      return out + fmt::format(": did you mean `${{{}}}`?", u->suggestion);
    return out + ": placeholders are `${env.NAME}`, `${project.name}`, `${inputs.NAME}`, `${args.NAME}`, "
                 "`${steps.ID.output}` or a name of `variables:` in project.yml";
  }
  // The other variants have no hint, and display_with_way_on then prints the display text alone.
  return {};
}

std::string ConfigError::display_with_way_on() const {
  std::string hint = way_on();
  return hint.empty() ? display() : display() + "\nhint: " + hint;
}

ConfigError ConfigError::from_io(const std::filesystem::path& path, IoError e) { return ConfigError(Io{path, std::move(e)}); }

ConfigError ConfigError::dir_io_error(const std::filesystem::path& dir, IoError e) {
  return ConfigError(Io{dir, std::move(e)});
}

std::size_t byte_offset(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t pos = 0;
  // The reader skips a leading byte-order mark without counting it.
  if (line == 0 && text.starts_with("\xEF\xBB\xBF")) pos = 3;
  // A line number past the last line feed clamps to the end of the text.
  for (std::size_t l = 0; l < line; ++l) {
    auto lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return text.size();
    pos = lf + 1;
  }
  for (std::size_t c = 0; c < column && pos < text.size(); ++c) {
    // A sequence length of 0 still advances one byte, so the loop always moves forward.
    std::size_t n = text::utf8_sequence_length(text, pos);
    pos += n == 0 ? 1 : n;
  }
  return std::min(pos, text.size());
}

namespace {

// The zero-based line and column (in characters) of a byte offset.
yaml::Mark mark_at(std::string_view text, std::size_t offset) {
  // The line is the count of line feeds before the offset; the column counts characters from the
  // last one, stepping by UTF-8 sequence length as byte_offset does.
  offset = std::min(offset, text.size());
  yaml::Mark m{offset, 0, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++m.line;
      line_start = i + 1;
    }
  for (std::size_t i = line_start; i < offset;) {
    std::size_t n = text::utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
    ++m.column;
  }
  return m;
}

std::string position_text(const yaml::Mark& m) { return fmt::format("line {} column {}", m.line + 1, m.column + 1); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The message with the environment values that stand in the faulty node replaced by "***". The
// node runs from its offset to the end of its line; a block or quoted scalar may go on over later
// lines, so for those every later value counts. Only the part that describes the value found is
// touched, so a short value cannot mangle the expectation ("expected u16").
std::string mask_env_values(std::string message, std::string_view text, std::size_t offset,
                            const std::vector<TextSpan>& env_spans) {
  // A plain value ends at the end of its line; if its first byte is '|', '>', '"' or "'", the node
  // is taken to run to the end of the text.
  std::size_t node_end = text.find('\n', offset);
  if (node_end == std::string_view::npos) node_end = text.size();
  if (offset < text.size() && std::string_view("|>\"'").find(text[offset]) != std::string_view::npos)
    node_end = text.size();
  // Only the text before ", expected " is masked; when that part is absent, the whole message is
  // masked and nothing is appended.
  std::size_t cut = message.find(", expected ");
  std::string found = message.substr(0, cut);
  std::string rest = cut == std::string::npos ? "" : message.substr(cut);
  for (const TextSpan& span : env_spans) {
    // A span counts when it overlaps the node's range; empty spans and spans past the text are
    // skipped.
    bool at_node = span.end > offset && span.start <= node_end;
    if (!at_node || span.start >= span.end || span.end > text.size()) continue;
    std::string_view value = text.substr(span.start, span.end - span.start);
    // The quoted form without its outer quotes is replaced first, since a reason may show the
    // value escaped; the raw value is replaced after it.
    std::string quoted = text::quote(value);
    found = replace_all(std::move(found), quoted.substr(1, quoted.size() - 2), "***");
    found = replace_all(std::move(found), value, "***");
  }
  return found + rest;
}

std::string syntax_reason(const yaml::ParseError& s, std::string_view text) {
  yaml::Mark at = s.problem_mark;
  // A reader error carries only a byte offset, which is turned into a line and column from the
  // text.
  if (!s.has_position() && s.problem_offset != 0) at = mark_at(text, s.problem_offset);  // a reader error
  std::string out = s.problem + " at " + position_text(at);
  if (s.context) {
    out += ", " + *s.context;
    bool ctx_has = s.context_mark.line != 0 || s.context_mark.column != 0;
    bool differs = s.context_mark.line != at.line || s.context_mark.column != at.column;
    if (ctx_has && differs) out += " at " + position_text(s.context_mark);
  }
  return out;
}

}  // namespace

ConfigError ConfigError::from_yaml(const std::filesystem::path& path, std::string text, const DecodeError& e,
                                   const std::vector<TextSpan>& env_spans) {
  InvalidYaml y;
  y.path = path;
  std::size_t offset = 0;
  bool positioned = false;
  // The decoder's own line and column are preferred; failing that, a syntax error's byte offset is
  // used, clamped to the text.
  if (auto loc = e.location()) {
    offset = byte_offset(text, loc->line, loc->column);
    positioned = true;
  } else if (e.syntax_error() && e.syntax_error()->problem_offset != 0) {
    offset = std::min(e.syntax_error()->problem_offset, text.size());  // reader errors give a byte offset
    positioned = true;
  }
  if (const auto& s = e.syntax_error()) {
    y.message = syntax_reason(*s, text);
  } else {
    std::string key_path = e.path_text();
    y.message = (key_path.empty() ? "" : key_path + ": ") + mask_env_values(e.message(), text, offset, env_spans);
    // A second document has no node of its own to point at; the first document's start would mislead.
    if (e.mark() && e.message() != kMultipleDocuments) y.message += " at " + position_text(*e.mark());
  }
  y.offset = offset;
  // A known position inside the text gets a one-byte span, and one at or past the end gets none;
  // without a position the span sits at byte 0 and is one byte long unless the text is empty.
  y.length = positioned ? (offset < text.size() ? 1 : 0) : (text.empty() ? 0 : 1);
  // The text is moved into shared storage last, after every use of it above.
  y.source_code = std::make_shared<const SourceCode>(SourceCode{std::move(text), display_path(path)});
  return ConfigError(std::move(y));
}

}  // namespace kelo::config
