/*
 * Checks a decoded project for references that point nowhere. Only the first problem is returned,
 * as a ConfigError with a message, a hint listing what exists, and a `did you mean` advice when a
 * close name exists. validate_project checks agents' tools and then each pipeline, both in name
 * order. check_pipeline checks inputs, agents, tools, step references, `when:` expressions and
 * output, then rejects dependency cycles. KnownTools gathers the accepted tool names and explains
 * a missing one. validate_connector_pipelines and check_tool_placeholders check raw connector
 * entries and `${args.X}` placeholders separately.
 */
#include "config/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>

#include "config/unknown_keys.hpp"
#include "config/when_expr.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::config {

// Built-ins come first, then declared, Python and MCP entries in stored order. MCP entries are
// server names, not the `mcp__server__tool` names that contains accepts, so suggestions drawn from
// this list may name a server.
std::vector<std::string_view> KnownTools::names() const {
  std::vector<std::string_view> out(std::begin(kBuiltinTools), std::end(kBuiltinTools));
  for (const auto& t : declared_tools) out.push_back(t);
  for (const auto& t : python_tools) out.push_back(t);
  for (const auto& s : mcp_servers) out.push_back(s);
  return out;
}

bool KnownTools::contains(std::string_view name) const {
  for (auto b : kBuiltinTools)
    if (b == name) return true;
  for (const auto& t : declared_tools)
    if (t == name) return true;
  for (const auto& t : python_tools)
    if (t == name) return true;
  // MCP tools are named `mcp__SERVER__TOOL`. For `mcp__files__read` the prefix is cut to leave
  // `files__read`, the server is `files` up to the first `__`, and the tool part after it is not
  // checked.
  if (!name.starts_with("mcp__")) return false;
  std::string_view rest = name.substr(5);
  auto sep = rest.find("__");
  if (sep == std::string_view::npos) return false;
  std::string_view server = rest.substr(0, sep);
  for (const auto& s : mcp_servers)
    if (s == server) return true;
  return false;
}

// A Python file whose stem equals the name is blamed directly, as `tools/search.py` for `search`.
// Otherwise every failed file is listed, and with no failures nothing is added. The text starts
// with a space so it can follow the message directly.
std::string KnownTools::unknown_tool_cause(std::string_view name) const {
  for (const auto& [file, error] : python_failures)
    if (std::filesystem::path(file).stem() == name) return fmt::format(" ({} failed to load: {})", file, error);
  if (python_failures.empty()) return {};
  std::string files;
  for (const auto& [file, _] : python_failures) files += (files.empty() ? "" : ", ") + file;
  return fmt::format(" (Python tool files that failed to load: {})", files);
}

namespace {

// "did you mean `x`?" for the name of `known` nearest to `name`; empty when none is near.
std::string did_you_mean(std::string_view name, const std::vector<std::string_view>& known) {
  auto near = closest_key(name, known);
  // The rejected name itself is never the way on.
  return near && *near != name ? fmt::format("did you mean `{}`?", *near) : std::string();
}

// The file of `root/tools/*.py`, as "tools/x.py", that defines a module-level function `name`
// with no decorator on it; empty when none does. Files are taken in name order.
std::string plain_function_file(const std::filesystem::path& root, std::string_view name) {
  // Directory errors end the scan: a missing tools directory yields no files and so an empty
  // result.
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root / "tools", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".py") files.push_back(it->path());
  // Sorting makes "first file" mean first by path name, whatever order the directory listing
  // gives.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    bool decorated = false;  // the last line that counts before this one holds or ends a decorator
    for (std::string line; std::getline(in, line);) {
      std::string_view l = line;
      std::string_view body = text::trim(l);
      // Blank and comment lines leave decorated unchanged, so a decorator followed by a comment
      // still covers the def below it.
      if (body.empty() || body.starts_with('#')) continue;
      // Indentation is read from the untrimmed line. Because `def ` is also matched on the
      // untrimmed line, only defs at column zero, optionally after `async `, count as
      // module-level.
      const bool indented = l.front() == ' ' || l.front() == '\t';
      if (l.starts_with("async ")) l = text::trim_start(l.substr(6));
      if (l.starts_with("def ")) {
        std::string_view rest = text::trim_start(l.substr(4));
        // The name must be followed, after optional spaces, by `(`. So `def search (q)` matches
        // `search`, while `def search_all(` does not.
        if (!decorated && rest.starts_with(name) && text::trim_start(rest.substr(name.size())).starts_with('('))
          return "tools/" + file.filename().string();
      }
      // A decorator may run over several lines: its continuation is indented or closes a bracket.
      decorated = l.starts_with('@') || (decorated && (indented || l.starts_with(')')));
    }
  }
  return {};
}

}  // namespace

// Advice in order of preference: a Python function missing its decorator, then a name that is an
// MCP server rather than a tool, then the nearest known name.
std::string KnownTools::unknown_tool_advice(std::string_view name) const {
  if (!python_root.empty()) {
    if (std::string file = plain_function_file(python_root, name); !file.empty())
      return fmt::format("{} defines `{}` without the `@tool` decorator: put `@tool` (from kelo import tool) on the "
                         "line above `def {}`.",
                         file, name, name);
  }
  for (const auto& server : mcp_servers)
    if (server == name)
      return fmt::format("`{}` is an MCP server, not a tool: name its tools as `mcp__{}__<tool>` (`kelo mcp probe` "
                         "lists a server's tools).",
                         name, name);
  return did_you_mean(name, names());
}

// Collects the ids X of `${steps.X.output}` in order, repeats included. `${steps.fetch.output}`
// gives `fetch`; `${steps.fetch}` and `${steps..output}` give nothing.
std::vector<std::string> step_output_refs(std::string_view text) {
  constexpr std::string_view kOpen = "${steps.";
  constexpr std::string_view kSuffix = ".output";
  std::vector<std::string> out;
  std::size_t i = 0;
  // Stops once fewer than nine bytes remain from i: the eight bytes of the opener plus a closing
  // brace.
  while (text.size() >= 9 && i + 9 <= text.size()) {
    if (text.compare(i, kOpen.size(), kOpen) != 0) {
      ++i;
      continue;
    }
    auto close = text.find('}', i + kOpen.size());
    // An opener with no closing brace is passed over one byte at a time, so later openers are
    // still examined.
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    std::string_view candidate = text.substr(i + kOpen.size(), close - i - kOpen.size());
    if (candidate.size() > kSuffix.size() && candidate.ends_with(kSuffix))
      out.emplace_back(candidate.substr(0, candidate.size() - kSuffix.size()));
    // Scanning resumes after the brace, so one match never overlaps the next.
    i = close + 1;
  }
  return out;
}

namespace {

// The names of the `${inputs.NAME}` references of one text, in order.
std::vector<std::string> input_refs(std::string_view text) {
  constexpr std::string_view kOpen = "${inputs.";
  std::vector<std::string> out;
  // As a run resolves them: the name runs from "${inputs." to the first "}".
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    const std::size_t close = text.find('}', at + kOpen.size());
    if (close == std::string_view::npos) break;
    out.emplace_back(text.substr(at + kOpen.size(), close - at - kOpen.size()));
  }
  return out;
}

}  // namespace

// Walks strings, sequence items, and both the keys and the values of mappings. Each id is added
// once, in the order first seen across the whole value.
void collect_step_output_refs(const yaml::Value& value, std::vector<std::string>& out) {
  auto add = [&](std::string_view text) {
    for (auto& id : step_output_refs(text))
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  };
  switch (value.kind()) {
    case yaml::Value::Kind::String: add(value.text()); break;
    case yaml::Value::Kind::Sequence:
      for (const auto& item : value.items()) collect_step_output_refs(item, out);
      break;
    case yaml::Value::Kind::Mapping:
      for (const auto& [k, v] : value.entries()) {
        collect_step_output_refs(k, out);
        collect_step_output_refs(v, out);
      }
      break;
    default: break;
  }
}

namespace {

// Every string of a tool step's args as a run fills them in (values, not keys), each with where it
// stands ("`args.query`", "`args.list[1]`").
void collect_strings(const yaml::Value& value, const std::string& path,
                     std::vector<std::pair<std::string, std::string_view>>& out) {
  // Paths grow as `args.list[1]` for items and `args.a.b` for mapping values. A non-string key
  // adds nothing, so its value is reported under the parent's path.
  const yaml::Value& v = value.untagged();
  if (v.is_string()) out.emplace_back("`" + path + "`", v.text());
  if (v.kind() == yaml::Value::Kind::Sequence)
    for (std::size_t i = 0; i < v.items().size(); ++i)
      collect_strings(v.items()[i], fmt::format("{}[{}]", path, i), out);
  if (v.is_mapping())
    for (const auto& [key, item] : v.entries())
      collect_strings(item, key.untagged().is_string() ? path + "." + key.untagged().text() : path, out);
}

std::string join(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + std::string(names[i]);
  return out;
}

// Wraps the four texts in a Validation error; advice stays empty when there is nothing to suggest.
ConfigError validation(std::string message, std::string hint, std::string file, std::string advice = {}) {
  return ConfigError(
      ConfigError::Validation{std::move(message), std::move(hint), std::filesystem::path(file), std::move(advice)});
}

// Iterative depth-first search over depends_on with three marks. Reaching a step that is still on
// the stack closes a cycle, which is reported as the stack from that step to the top. For a
// depending on b and b on a: a is in progress, b is pushed, and b's entry a is in progress, giving
// the cycle [a, b].
std::expected<void, ConfigError> check_cycles(const PipelineConfig& p) {
  std::map<std::string, const std::vector<std::string>*> deps;
  for (const auto& s : p.steps) deps[s.id] = &s.depends_on;  // a later step with the same id replaces
  enum class Mark { Unvisited, InProgress, Done };
  std::map<std::string, Mark> mark;
  for (const auto& [id, _] : deps) mark[id] = Mark::Unvisited;
  struct Frame {
    std::string id;
    std::size_t next;
  };
  for (const auto& s : p.steps) {
    if (mark[s.id] == Mark::Done) continue;
    if (mark[s.id] == Mark::InProgress) continue;
    std::vector<Frame> stack{{s.id, 0}};
    mark[s.id] = Mark::InProgress;
    while (!stack.empty()) {
      // top is a reference into the stack and is used only before push_back can reallocate it.
      // After a push, the loop reads back() again.
      Frame& top = stack.back();
      const auto& list = *deps[top.id];
      if (top.next < list.size()) {
        const std::string& entry = list[top.next++];
        auto m = mark.find(entry);
        if (m == mark.end()) continue;  // not a step of the pipeline (reported earlier)
        if (m->second == Mark::Unvisited) {
          m->second = Mark::InProgress;
          stack.push_back(Frame{entry, 0});
        } else if (m->second == Mark::InProgress) {
          std::vector<std::string> cycle;
          std::size_t from = 0;
          while (stack[from].id != entry) ++from;
          for (std::size_t i = from; i < stack.size(); ++i) cycle.push_back(stack[i].id);
          return std::unexpected(ConfigError(ConfigError::Cycle{p.name, std::move(cycle)}));
        }
      } else {
        // Every dependency of the step has been explored, so it is finished and no later path can
        // form a cycle through it.
        mark[top.id] = Mark::Done;
        stack.pop_back();
      }
    }
  }
  return {};
}

std::expected<void, ConfigError> check_pipeline(const PipelineConfig& p,
                                                const std::unordered_map<std::string, AgentConfig>& agents,
                                                const KnownTools& known) {
  const std::string file = fmt::format("pipelines/{}.yml", p.name);
  // A sorted set: hints list step ids alphabetically, and a repeated id counts once.
  std::set<std::string> ids;
  for (const auto& s : p.steps) ids.insert(s.id);
  auto steps_hint = [&] {
    std::vector<std::string_view> v(ids.begin(), ids.end());
    return "available steps: " + join(v);
  };
  auto fail = [&](std::string message, std::string hint, std::string advice = {}) {
    return std::unexpected(validation(std::move(message), std::move(hint), file, std::move(advice)));
  };
  // For every reference to a step that does not exist: said before the list of the steps.
  auto no_step = [&](const std::string& id) {
    std::vector<std::string_view> v(ids.begin(), ids.end());
    std::string near = did_you_mean(id, v);
    return fmt::format("no step `{}`{}", id, near.empty() ? "." : "; " + near);
  };
  auto listed = [](const PipelineStep& s, const std::string& id) {
    return std::find(s.depends_on.begin(), s.depends_on.end(), id) != s.depends_on.end();
  };
  std::vector<std::string_view> inputs;
  for (const auto& in : p.inputs) inputs.push_back(in.name);
  // A pipeline that declares no inputs takes whatever names its callers give (a connector's
  // `message`, any `-i`), so only a declared list makes a name unknown.
  auto unknown_input = [&](std::string_view text) -> std::optional<std::string> {
    if (inputs.empty()) return std::nullopt;
    // Only the first undeclared name in a text is reported.
    for (std::string& name : input_refs(text))
      if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) return std::move(name);
    return std::nullopt;
  };
  auto no_input = [&](const PipelineStep& s, const std::string& where, const std::string& name) {
    std::string advice;
    if (auto near = closest_key(name, inputs); near && *near != name)
      advice = fmt::format("did you mean `${{inputs.{}}}`?", *near);
    return fail(fmt::format("step `{}` references unknown input `${{inputs.{}}}` in {}", s.id, name, where),
                "declared inputs: " + join(inputs), std::move(advice));
  };
  // The order of checks per step decides which error appears: unknown inputs first, then the agent
  // or tool, then step outputs in tool args, then depends_on and `when:`.
  for (const auto& s : p.steps) {
    // What a run fills in: the task, every string of a tool step's args, the condition.
    std::vector<std::pair<std::string, std::string_view>> texts;
    if (const auto* a = std::get_if<AgentStep>(&s.kind)) texts.emplace_back("`task`", a->task);
    if (const auto* t = std::get_if<ToolStep>(&s.kind)) collect_strings(t->args, "args", texts);
    if (s.when) texts.emplace_back("`when:`", *s.when);
    for (const auto& [where, text] : texts)
      if (auto name = unknown_input(text)) return no_input(s, where, *name);
    if (const auto* a = std::get_if<AgentStep>(&s.kind)) {
      if (!agents.contains(a->agent)) {
        // Agent names come from an unordered map, so they are sorted before they are listed and
        // before a near name is picked.
        std::vector<std::string> names;
        for (const auto& [n, _] : agents) names.push_back(n);
        std::sort(names.begin(), names.end());
        std::vector<std::string_view> v(names.begin(), names.end());
        return fail(fmt::format("step `{}` references unknown agent `{}`", s.id, a->agent),
                    "available agents: " + join(v), did_you_mean(a->agent, v));
      }
    } else {
      const auto& t = std::get<ToolStep>(s.kind);
      if (!known.contains(t.tool))
        return fail(fmt::format("tool step `{}` references unknown tool `{}`{}", s.id, t.tool, known.unknown_tool_cause(t.tool)),
                    "known tools: " + join(known.names()), known.unknown_tool_advice(t.tool));
      std::vector<std::string> refs;
      collect_step_output_refs(t.args, refs);
      for (const auto& r : refs) {
        if (r == s.id) continue;
        // A step that does not exist is the fault to fix first: listing it in depends_on would not help.
        if (!ids.contains(r))
          return fail(fmt::format("tool step `{}` references unknown step `${{steps.{}.output}}`", s.id, r), steps_hint(),
                      no_step(r));
        if (!listed(s, r))
          return fail(fmt::format("tool step `{}` references `${{steps.{}.output}}` in args but `{}` is not in depends_on",
                                  s.id, r, r),
                      fmt::format("add `{}` to step `{}`'s depends_on list", r, s.id));
      }
    }
    // A step with no depends_on has no predecessor for `when:` to read, so a condition on such a
    // step is refused.
    if (s.depends_on.empty()) {
      if (s.when)
        return fail(fmt::format("step `{}` has `when:` but no `depends_on` — nothing has happened yet to branch on", s.id),
                    "either remove `when:` or add the steps it reads from to `depends_on`");
      continue;
    }
    for (const auto& d : s.depends_on)
      if (!ids.contains(d))
        return fail(fmt::format("step `{}` depends on unknown step `{}`", s.id, d), steps_hint(), no_step(d));
    if (s.when) {
      // Only the error of this evaluation is used, to check the expression's grammar before its
      // step references are examined.
      if (auto v = when_expr::evaluate(*s.when); !v)
        return fail(fmt::format("step `{}` has invalid `when:` expression: {}", s.id, v.error().display()),
                    "grammar: VALUE OP VALUE, joined by `&&` or `||`, where OP is `==` or `!=` and a VALUE is a "
                    "bare token or a 'single-quoted' string, as in `when: \"${steps.route.output} == 'yes' || "
                    "${steps.route.output} == 'maybe'\"`");
      std::vector<std::string> refs;
      // Each id is kept once, in first-seen order; the first id that is unknown or not listed is
      // the one reported.
      for (auto& r : step_output_refs(*s.when))
        if (std::find(refs.begin(), refs.end(), r) == refs.end()) refs.push_back(std::move(r));
      for (const auto& r : refs) {
        if (!ids.contains(r))
          return fail(fmt::format("step `{}` `when:` references unknown step `${{steps.{}.output}}`", s.id, r),
                      steps_hint(), no_step(r));
        if (!listed(s, r))
          return fail(fmt::format("step `{}` `when:` references `${{steps.{}.output}}` but `{}` is not in depends_on — "
                                  "would race against an unrelated branch",
                                  s.id, r, r),
                      fmt::format("add `{}` to step `{}`'s depends_on list", r, s.id));
      }
    }
  }
  if (p.output) {
    // The output either names one step or lists candidate steps under `any_of:`.
    if (const auto* so = std::get_if<StepOutput>(&*p.output)) {
      if (!ids.contains(so->step))
        return fail(fmt::format("output references unknown step `{}`", so->step), steps_hint(), no_step(so->step));
    } else {
      const auto& any = std::get<AnyOfOutput>(*p.output).any_of;
      if (any.empty())
        return fail("output `any_of:` must list at least one step", "add the candidate terminal steps in priority order");
      for (std::size_t i = 0; i < any.size(); ++i) {
        if (!ids.contains(any[i]))
          return fail(fmt::format("output `any_of:` references unknown step `{}`", any[i]), steps_hint(),
                      no_step(any[i]));
        // Compares each entry with the entries before it: for [a, b, a] the third entry finds a at
        // index 0. An unknown step is reported before a repeat.
        if (std::find(any.begin(), any.begin() + i, any[i]) != any.begin() + i)
          return fail(fmt::format("output `any_of:` lists `{}` more than once", any[i]),
                      "ordered-first-wins makes duplicates unreachable; remove the repeat");
      }
    }
  }
  // Cycles are checked last, once every reference is known to exist; unknown depends_on entries
  // are skipped inside the search anyway.
  return check_cycles(p);
}

// Sorts pointers to the entries by key, so nothing is copied. This fixes the order in which errors
// are found, independent of hash order, and the pointers stay valid while the map is unchanged.
template <class Map>
std::vector<const typename Map::mapped_type*> sorted_values(const Map& m) {
  std::vector<const typename Map::value_type*> entries;
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<const typename Map::mapped_type*> out;
  for (auto* e : entries) out.push_back(&e->second);
  return out;
}

}  // namespace

std::expected<void, ConfigError> validate_project(const std::unordered_map<std::string, AgentConfig>& agents,
                                                  const std::unordered_map<std::string, PipelineConfig>& pipelines,
                                                  const KnownTools& known) {
  // Agents go in name order and each agent's tools in listed order; the first unknown tool ends
  // validation before any pipeline is checked.
  for (const AgentConfig* a : sorted_values(agents))
    for (const auto& t : a->tools)
      if (!known.contains(t))
        return std::unexpected(validation(fmt::format("agent `{}` references unknown tool `{}`{}", a->name, t, known.unknown_tool_cause(t)),
                                          "known tools: " + join(known.names()), fmt::format("agents/{}.yml", a->name),
                                          known.unknown_tool_advice(t)));
  for (const PipelineConfig* p : sorted_values(pipelines))
    if (auto r = check_pipeline(*p, agents, known); !r) return r;
  return {};
}

// Entries that are not mappings or have no text `pipeline` are skipped; only the first connector
// naming a missing pipeline is reported.
std::expected<void, ConfigError> validate_connector_pipelines(
    const std::vector<yaml::Value>& connectors, const std::unordered_map<std::string, PipelineConfig>& pipelines) {
  for (const yaml::Value& entry : connectors) {
    const yaml::Value& e = entry.untagged();
    if (!e.is_mapping()) continue;
    const yaml::Value* pipeline = e.find("pipeline");
    if (pipeline == nullptr || !pipeline->untagged().is_string()) continue;
    const std::string& target = pipeline->untagged().text();
    if (pipelines.contains(target)) continue;
    // An entry is named by its `name`, which defaults to its type.
    std::string name = "?";
    // `name` is preferred over `type`; `?` remains when neither is text.
    for (const char* key : {"name", "type"}) {
      const yaml::Value* v = e.find(key);
      if (v != nullptr && v->untagged().is_string()) {
        name = v->untagged().text();
        break;
      }
    }
    std::vector<std::string> names;
    for (const auto& [n, _] : pipelines) names.push_back(n);
    std::sort(names.begin(), names.end());
    std::vector<std::string_view> v(names.begin(), names.end());
    return std::unexpected(validation(fmt::format("connector `{}` requests unknown pipeline `{}`", name, target),
                                      names.empty() ? "the project has no pipelines" : "available pipelines: " + join(v),
                                      "project.yml", did_you_mean(target, v)));
  }
  return {};
}

namespace {

// The parameter names a tool's schema declares, when it says which names a call may give: its
// `properties`, unless `additionalProperties` lets other names through.
std::optional<std::vector<std::string_view>> declared_parameters(const json::Value& schema) {
  // No list, meaning any name is allowed, when the schema is not an object, has no object
  // `properties`, or has an `additionalProperties` for which as_bool() is not false.
  if (!schema.is_object()) return std::nullopt;
  const json::Value* properties = schema.find("properties");
  if (properties == nullptr || !properties->is_object()) return std::nullopt;
  if (const json::Value* extra = schema.find("additionalProperties"); extra != nullptr && extra->as_bool() != false)
    return std::nullopt;
  std::vector<std::string_view> names;
  // The names are views into the schema's keys and stay valid as long as tool.parameters does.
  for (const auto& [name, _] : *properties->as_object()) names.push_back(name);
  return names;
}

// The templates of an implementation, each with the key it is written under.
std::vector<std::pair<std::string, const std::string*>> templates_of(const ImplementationConfig& impl) {
  // Pointers into impl. A shell tool has one template; an HTTP tool has the url, each header value
  // under `headers.NAME`, and the body when present. Header names themselves are not templates
  // here.
  std::vector<std::pair<std::string, const std::string*>> out;
  if (const auto* shell = std::get_if<ShellImplementation>(&impl)) {
    out.emplace_back("command_template", &shell->command_template);
    return out;
  }
  const auto& http = std::get<HttpImplementation>(impl);
  out.emplace_back("url", &http.url);
  for (const auto& [name, value] : http.headers) out.emplace_back("headers." + name, &value);
  if (http.body_template) out.emplace_back("body_template", &*http.body_template);
  return out;
}

}  // namespace

std::expected<void, ConfigError> check_tool_placeholders(const ToolConfig& tool, const std::filesystem::path& file) {
  // An empty command would reach the gate as nothing it can judge, at the first call.
  if (const auto* shell = std::get_if<ShellImplementation>(&tool.implementation);
      shell && text::trim(shell->command_template).empty())
    return std::unexpected(validation(fmt::format("tool `{}`: `command_template` is empty", tool.name),
                                      "write the command the tool runs, with `${args.NAME}` where a parameter goes",
                                      file.string()));
  // Without a closed list of parameter names, every placeholder is accepted.
  const auto declared = declared_parameters(tool.parameters);
  if (!declared) return {};
  constexpr std::string_view kOpen = "${args.";
  for (const auto& [key, text] : templates_of(tool.implementation)) {
    // As a call resolves them: the name runs from "${args." to the first "}".
    for (std::size_t at = text->find(kOpen); at != std::string::npos; at = text->find(kOpen, at + 1)) {
      const std::size_t close = text->find('}', at + kOpen.size());
      if (close == std::string::npos) break;
      const std::string_view name = std::string_view(*text).substr(at + kOpen.size(), close - at - kOpen.size());
      // An empty name (`${args.}`) and a declared name both pass. For parameters query and limit,
      // `${args.qeury}` fails, and the swapped pair is one edit within the 1-edit limit, so the
      // advice is `${args.query}`.
      if (name.empty() || std::find(declared->begin(), declared->end(), name) != declared->end()) continue;
      std::string advice;
      if (auto near = closest_key(name, *declared); near && *near != name)
        advice = fmt::format("did you mean `${{args.{}}}`?", *near);
      return std::unexpected(validation(
          fmt::format("tool `{}`: `${{args.{}}}` in `{}` names no parameter of the tool", tool.name, name, key),
          declared->empty() ? "the tool declares no parameters" : "its parameters: " + join(*declared),
          file.string(), std::move(advice)));
    }
  }
  return {};
}

}  // namespace kelo::config
