// What project.yml's own text tells beyond its decoded values: placeholders it keeps as written, and
// where `llm.api_key` takes its value from.
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "config/loader.hpp"
#include "config/template.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/text/visible.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/yaml/event.hpp"

namespace kelo::config {

namespace {

// A name that can be an environment variable's: [A-Za-z_][A-Za-z0-9_]*.
bool is_variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The index just past the node that starts at `i`; none when the document broke off inside it.
std::optional<std::size_t> after_node(const std::vector<yaml::Event>& ev, std::size_t i) {
  if (i >= ev.size()) return std::nullopt;
  if (ev[i].type == yaml::EventType::Scalar || ev[i].type == yaml::EventType::Alias) return i + 1;
  if (ev[i].link == yaml::npos) return std::nullopt;
  return ev[i].link + 1;
}

// The scalar at a path of mapping keys in the first document of `text`, as written (aliases and
// tags not followed); none when it is absent or the text is no YAML.
std::optional<std::string> scalar_at(std::string_view text, std::initializer_list<std::string_view> keys) {
  yaml::Parser parser(text, 128);
  auto doc = parser.next_document();
  if (!doc || doc->events.empty()) return std::nullopt;
  const std::vector<yaml::Event>& ev = doc->events;
  std::size_t node = 0;
  for (std::string_view key : keys) {
    if (ev[node].type != yaml::EventType::MappingStart || ev[node].link == yaml::npos) return std::nullopt;
    std::optional<std::size_t> found;
    // The entries: a key node, then its value node.
    for (std::size_t i = node + 1; i < ev[node].link;) {
      auto value = after_node(ev, i);
      if (!value) return std::nullopt;
      if (ev[i].is_scalar() && ev[i].value == key) found = *value;
      auto next = after_node(ev, *value);
      if (!next) return std::nullopt;
      i = *next;
    }
    if (!found || *found >= ev.size()) return std::nullopt;
    node = *found;
  }
  if (!ev[node].is_scalar()) return std::nullopt;
  return ev[node].value;
}

}  // namespace

std::vector<std::string> unreplaced_placeholder_notes(std::string_view project_text) {
  std::vector<std::string> notes;
  for (const PlaceholderMatch& m : find_placeholders(project_text)) {
    if (is_comment_line(project_text, m.start)) continue;
    const std::string_view name = text::trim(m.raw);
    if (name.starts_with("env.")) continue;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(project_text.begin(),
                                                                      project_text.begin() + m.start, '\n'));
    const std::string shown = text::visible_line(name);
    std::string note = fmt::format("`${{{}}}` at line {} names no variable (project.yml replaces only "
                                   "`${{env.NAME}}` placeholders)", shown, line);
    if (is_variable_name(name)) note += fmt::format("; did you mean `${{env.{}}}`?", name);
    notes.push_back(std::move(note));
  }
  return notes;
}

std::string api_key_origin(std::string_view project_text) {
  const std::optional<std::string> raw = scalar_at(project_text, {"llm", "api_key"});
  if (!raw || raw->empty())
    return "project.yml sets no `llm.api_key`, so no key was sent; add `api_key: ${env.NAME}` under `llm:`, with "
           "the key in the project's `.env`";
  std::vector<std::string> variables;
  for (const PlaceholderMatch& m : find_placeholders(*raw)) {
    const std::string_view name = text::trim(m.raw);
    if (!name.starts_with("env."))
      return fmt::format("`llm.api_key` in project.yml is the text `${{{0}}}` as written, since project.yml "
                         "replaces only `${{env.NAME}}` placeholders; write `${{env.{0}}}`",
                         text::visible_line(name));
    variables.emplace_back(name.substr(4));
  }
  if (variables.empty()) return "`llm.api_key` is written in project.yml itself; check the key there";
  const std::string& var = variables.front();
  if (auto file = dotenv::file_that_set(var))
    return fmt::format("`llm.api_key` in project.yml takes the environment variable {}, which {} sets; check the "
                       "key there",
                       text::visible_line(var), text::visible_line(file->string()));
  return fmt::format("`llm.api_key` in project.yml takes the environment variable {}, set before kelo started; "
                     "check its value",
                     text::visible_line(var));
}

}  // namespace kelo::config
