// A Jinja-style template engine.
//
//   Environment env;
//   if (auto r = env.add_template("body", "{{ event.kind }}|{{ event.content | tojson }}"); !r) ...
//   auto t = env.get_template("body");                        // lookup error when absent
//   auto text = (*t)->render(Value(Map{{"event", ctx}}));     // text or render error
//
// Syntax: `{{ expr }}`, `{% stmt %}`, `{# comment #}`, with `-` inside a delimiter (`{{-`, `-%}`)
// trimming the whitespace beside it, and `{% raw %}…{% endraw %}`. Statements: `if`/`elif`/
// `else`/`endif`, `for x in …` / `for k, v in …` with an optional `if` condition, `else` and the
// `loop` variable (index, index0, revindex, revindex0, first, last, length), and `set`.
// Expressions: literals (strings, integers, floats, true/false/none in either case, lists,
// tuples, maps), variables, `.name` / `[expr]` / `[a:b:c]` lookups, `x if c else y`, `or`, `and`,
// `not`, `==`, `!=`, `<`, `<=`, `>`, `>=`, `in`, `not in`, `~`, `+`, `-`, `*`, `/`, `//`, `%`,
// `**`, filters `x | f(args, key=value)`, tests `x is [not] t(args)`, the global `range(…)` and the
// map methods `items()`, `keys()`, `values()`, `get(key, default)`.
// Filters: abs, capitalize, count, d/default, dictsort, e/escape, first, float, int, items, join,
// last, length, list, lower, max, min, replace, reverse, round, safe, sort, string, sum, title,
// tojson, trim, unique, upper, urlencode. Tests: defined, undefined, none, boolean, true, false,
// number, integer, float, string, mapping, sequence, iterable, odd, even, divisibleby, eq/equalto/==,
// ne/!=, lt/<, le/<=, gt/>, ge/>=, in, lower, upper, startingwith, endingwith.
//
// Undefined values are lenient: an unknown variable or missing key renders as "" and is false,
// iterates as empty; looking up an attribute or key of an undefined value is an error.
// none prints "none", booleans "true"/"false".
// Escaping is chosen by the template name's last extension: html, htm, xml escape for HTML;
// js, json, json5, yaml, yml write every printed value as JSON; anything else escapes nothing.
// Texts marked safe (the results of `safe`, `tojson` and escaping) are printed as they are.
// One line break (LF or CR LF) at the very end of a template's source is dropped.
// Unknown filters, tests and functions are refused when the template is added.
//
// A render spends at most its RenderBudget: the text it writes, the bytes of the texts and lists it
// builds on the way (copies are shared and cost nothing), its steps (statements, expressions, loop
// turns, items a filter visits, and a step per 256 bytes a text operation touches) and its wall time.
// Past any of them, and when memory runs out, it fails with a "render budget exceeded" error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/template/error.hpp"
#include "platform/template/value.hpp"

namespace kelo::tmpl {

enum class AutoEscape { None, Html, Json };

// The escaping the default rule picks for a template name.
AutoEscape auto_escape_for(std::string_view name);

struct CompiledTemplate;

struct RenderBudget {
  std::size_t max_output_bytes = std::size_t{64} << 20;
  std::size_t max_built_bytes = std::size_t{256} << 20;
  std::uint64_t max_steps = 20'000'000;
  std::chrono::milliseconds max_time{10'000};
};

class Template {
public:
  // Renders with `root` (a map) as the variables, within `budget`.
  std::expected<std::string, Error> render(const Value& root, const RenderBudget& budget = RenderBudget{}) const;
  const std::string& name() const;

private:
  friend class Environment;
  explicit Template(std::shared_ptr<const CompiledTemplate> c) : c_(std::move(c)) {}
  std::shared_ptr<const CompiledTemplate> c_;
};

class Environment {
public:
  // Compiles `source` under `name` (replacing a template of that name); a syntax error fails.
  std::expected<void, Error> add_template(std::string name, std::string_view source);
  // The template added under `name`, or a "template not found" error.
  std::expected<Template, Error> get_template(std::string_view name) const;

private:
  std::map<std::string, std::shared_ptr<const CompiledTemplate>, std::less<>> templates_;
};

}  // namespace kelo::tmpl
