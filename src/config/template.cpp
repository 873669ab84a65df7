#include "config/template.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "config/unknown_keys.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::config {

std::vector<PlaceholderMatch> find_placeholders(std::string_view text) {
  std::vector<PlaceholderMatch> out;
  std::size_t i = 0;
  while (i + 1 < text.size()) {
    if (text[i] != '$' || text[i + 1] != '{') {
      ++i;
      continue;
    }
    auto close = text.find('}', i + 2);
    if (close == std::string_view::npos) break;  // no later match can close either
    if (close == i + 2) {  // `${}`: no match here
      ++i;
      continue;
    }
    out.push_back(PlaceholderMatch{i, close + 1, text.substr(i + 2, close - i - 2)});
    i = close + 1;
  }
  return out;
}

bool is_comment_line(std::string_view text, std::size_t position) {
  position = std::min(position, text.size());
  auto lf = position == 0 ? std::string_view::npos : text.rfind('\n', position - 1);
  std::size_t line_start = lf == std::string_view::npos ? 0 : lf + 1;
  std::string_view before = text::trim_start(text.substr(line_start, position - line_start));
  return !before.empty() && before.front() == '#';
}

namespace {

std::optional<std::string> env_value(std::string_view name) {
  std::string key(name);
  // A name holding "=" or NUL is no variable name; getenv would look up a different one.
  if (key.find('\0') != std::string::npos || key.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  std::string value(v);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

// The unresolved placeholder `name` at `position`, with its line and a near name among `resolvable`.
ConfigError unresolved(std::string_view text, std::size_t position, std::string_view name,
                       const std::filesystem::path& file, const std::vector<std::string>& resolvable) {
  ConfigError::UnresolvedVariable u{std::string(name), file};
  u.line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + position, '\n'));
  std::vector<std::string_view> known(resolvable.begin(), resolvable.end());
  if (auto near = closest_key(name, known)) u.suggestion = std::move(*near);
  return ConfigError(std::move(u));
}

// The names kept for run time, as their roots are spelled.
constexpr std::string_view kRunTimeRoots[] = {"inputs", "args", "steps"};

template <class Lookup, class Resolvable>
std::expected<std::string, ConfigError> interpolate(std::string_view text, const std::filesystem::path& file,
                                                    std::vector<TextSpan>* env_spans, Lookup lookup,
                                                    Resolvable resolvable) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // Matches come in text order, and all matches of one line share the line's verdict, so the
  // line is judged once: judging each match anew is quadratic on a long line of placeholders.
  std::size_t scanned = 0;  // start of the previous match
  bool judged = false, comment = false;
  for (const PlaceholderMatch& m : find_placeholders(text)) {
    if (!judged || text.substr(scanned, m.start - scanned).find('\n') != std::string_view::npos) {
      judged = true;
      comment = is_comment_line(text, m.start);
    }
    scanned = m.start;
    if (comment) continue;
    std::string_view name = text::trim(m.raw);
    // lookup: nullopt → leave as written; value → replace; error flag → unresolved
    bool keep = false;
    std::optional<std::string> value = lookup(name, keep);
    if (keep) continue;
    if (!value) return std::unexpected(unresolved(text, m.start, name, file, resolvable(name)));
    out.append(text, copied, m.start - copied);
    if (env_spans && name.starts_with("env.")) env_spans->push_back(TextSpan{out.size(), out.size() + value->size()});
    out += *value;
    copied = m.end;
  }
  out.append(text, copied);
  return out;
}
}  // namespace

std::expected<std::string, ConfigError> interpolate_template(std::string_view text, const Variables& variables,
                                                             const std::filesystem::path& file,
                                                             std::vector<TextSpan>* env_spans) {
  return interpolate(text, file, env_spans, [&](std::string_view name, bool& keep) -> std::optional<std::string> {
    if (name.starts_with("env.")) return env_value(name.substr(4));
    if (name.starts_with("project.")) {
      auto f = variables.find(std::string(name));
      if (f == variables.end()) return std::nullopt;
      return f->second;
    }
    if (name.starts_with("inputs.") || name.starts_with("args.") || name.starts_with("steps.")) {
      keep = true;
      return std::nullopt;
    }
    auto f = variables.find(std::string(name));
    if (f == variables.end()) return std::nullopt;
    return f->second;
  }, [&](std::string_view name) {
    // The variables, and the name under each root kept for run time (`input.x` is near `inputs.x`).
    std::vector<std::string> out;
    for (const auto& [k, _] : variables) out.push_back(k);
    if (auto dot = name.find('.'); dot != std::string_view::npos)
      for (auto root : kRunTimeRoots) out.push_back(std::string(root) + std::string(name.substr(dot)));
    return out;
  });
}

std::expected<std::string, ConfigError> interpolate_env_only(std::string_view text, const std::filesystem::path& file,
                                                             std::vector<TextSpan>* env_spans,
                                                             std::vector<std::string>* env_names) {
  return interpolate(text, file, env_spans, [&](std::string_view name, bool& keep) -> std::optional<std::string> {
    if (name.starts_with("env.")) {
      auto value = env_value(name.substr(4));
      if (value && env_names && std::find(env_names->begin(), env_names->end(), name.substr(4)) == env_names->end())
        env_names->emplace_back(name.substr(4));
      return value;
    }
    keep = true;
    return std::nullopt;
  }, [](std::string_view) { return std::vector<std::string>{}; });
}

}  // namespace kelo::config
