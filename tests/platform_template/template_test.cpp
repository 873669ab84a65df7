#include "platform/template/environment.hpp"

#include <gtest/gtest.h>

#include "platform/json/reader.hpp"

namespace kelo::tmpl {
namespace {

// Renders `source` under `name` with the JSON `context` as variables; errors come back as
// "ERROR: <text>".
std::string render(std::string_view source, std::string_view context = "{}", std::string name = "body") {
  Environment env;
  if (auto r = env.add_template(name, source); !r) return "ERROR: " + r.error().to_string();
  auto t = env.get_template(name);
  if (!t) return "ERROR: " + t.error().to_string();
  auto ctx = json::parse(context);
  EXPECT_TRUE(ctx.has_value()) << context;
  auto out = t->render(Value::from_json(*ctx));
  if (!out) return "ERROR: " + out.error().to_string();
  return *out;
}

struct Case {
  const char* source;
  const char* context;
  const char* expected;
};

constexpr const char* kEvent =
    R"({"event": {"kind": "response_ready", "content": "hi <b>", "correlation_id": null, "n": 3, "f": 1.5,
        "ok": true, "inputs": {"message": "m", "b": "2", "a": "1"}, "list": [3, 1, 2]}})";

TEST(Template, RendersExpressionsAndStatements) {
  const Case cases[] = {
      {"{{ event.kind }}|{{ event.content }}", kEvent, "response_ready|hi <b>"},
      {"{{ event.correlation_id }}", kEvent, "none"},
      {"{% if event.correlation_id is none %}yes{% else %}no{% endif %}", kEvent, "yes"},
      {"{{ event.ok }} {{ not event.ok }}", kEvent, "true false"},
      {"{{ event.nosuchkey }}|{{ missing }}", kEvent, "|"},
      {"{% if event.nosuchkey %}a{% elif event.n > 2 %}b{% else %}c{% endif %}", kEvent, "b"},
      {"{% for k, v in event.inputs|items %}{{ k }}={{ v }};{% endfor %}", kEvent, "a=1;b=2;message=m;"},
      {"{% for k in event.inputs %}{{ k }} {% endfor %}", kEvent, "a b message "},
      {"{% for x in event.list %}{{ loop.index }}/{{ loop.length }}:{{ x }}{% if not loop.last %},{% endif %}{% endfor %}",
       kEvent, "1/3:3,2/3:1,3/3:2"},
      {"{% for x in event.list if x > 1 %}{{ x }}{{ loop.revindex0 }}{% else %}none{% endfor %}", kEvent, "3120"},
      {"{% for x in event.missing %}x{% else %}empty{% endfor %}", kEvent, "empty"},
      {"{{ event.content | tojson }}", kEvent, R"("hi \u003cb\u003e")"},
      {"{{ event.inputs | tojson }}", kEvent, R"({"a":"1","b":"2","message":"m"})"},
      {"{{ event.list | tojson(indent=2) }}", kEvent, "[\n  3,\n  1,\n  2\n]"},
      {"{{ event.n + 2 }} {{ event.n / 2 }} {{ event.n // 2 }} {{ -7 % 3 }} {{ 2 ** 10 }} {{ event.f * 2 }}", kEvent,
       "5 1.5 1 2 1024 3.0"},
      {"{{ 'a' ~ 1 ~ none }} {{ 'x' if event.ok else 'y' }} {{ 'x' if false }}|", kEvent, "a1none x |"},
      {"{{ event.list | sort | join(',') }} {{ event.list | length }} {{ event.content | length }}", kEvent,
       "1,2,3 3 6"},
      {"{{ event.missing | default('d') }} {{ '' | default('e', true) }} {{ none | default('x') }}", kEvent,
       "d e none"},
      {"{{ 'Hello World' | lower }} {{ 'ab' | upper }} {{ '  t  ' | trim }} {{ 'a-b-c' | replace('-', '+') }}", "{}",
       "hello world AB t a+b+c"},
      {"{{ [1, 2, 3][1:] }} {{ 'abc'[::-1] }} {{ [1, 2][-1] }} {{ {'b': 1, 'a': 2} }}", "{}",
       R"([2, 3] cba 2 {"a": 2, "b": 1})"},
      {"{% set x = event.n * 2 %}{{ x }}", kEvent, "6"},
      {"{% for i in range(3) %}{% set y = i %}{% endfor %}{{ y }}|", "{}", "|"},
      {"{{ 1 in [1, 2] }} {{ 'b' in 'abc' }} {{ 'z' not in event.inputs }} {{ 'a' in event.inputs }}", kEvent,
       "true true true true"},
      {"{{ 'a' in missing }} {{ missing | length }} {{ missing | items | list }} {{ missing is undefined }}", "{}",
       "false 0 [] true"},
      {"{{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ event.list == [3, 1, 2] }}", kEvent, "true true true"},
      {"{{ event.n is odd }} {{ event.n is divisibleby 3 }} {{ event.x is defined }} {{ event.inputs is mapping }}",
       kEvent, "true true false true"},
      {"a\n  {%- if true -%}\n  b\n  {%- endif %}\nc", "{}", "ab\nc"},
      {"{# note #}x{#- trim -#}  y", "{}", "xy"},
      {"{% raw %}{{ not parsed }}{% endraw %}", "{}", "{{ not parsed }}"},
      {"line\n", "{}", "line"},
      {"line\n\n", "{}", "line\n"},
      {"line\r\n", "{}", "line"},
      {"{{ 18446744073709551615 }} {{ -9223372036854775807 - 1 }}", "{}", "18446744073709551615 -9223372036854775808"},
      {"{{ event.inputs.get('zz', 'dflt') }} {{ event.inputs.keys() | join }}", kEvent, "dflt abmessage"},
      {"{{ 'a b/c' | urlencode }} {{ {'k': 'a b&'} | urlencode }}", "{}", "a%20b/c k=a+b%26"},
      {"{{ '42' | int + 1 }} {{ 'x' | int }} {{ '2.5' | float }} {{ 2.567 | round(2) }}", "{}", "43 0 2.5 2.57"},
      {"{{ [1, 2, 2, 'A', 'a'] | unique | list }} {{ [3, 9, 1] | max }} {{ [1, 2] | sum }}", "{}",
       R"([1, 2, "A"] 9 3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.source, c.context), c.expected) << c.source;
}

TEST(Template, EscapingFollowsTheTemplateName) {
  const char* ctx = R"({"v": "<a href='x'>&\"", "n": 5, "s": "q\"t", "none": null})";
  struct E {
    const char* name;
    const char* expected;
  };
  const E cases[] = {
      {"body", "<a href='x'>&\" 5 q\"t none"},
      {"url", "<a href='x'>&\" 5 q\"t none"},
      {"page.html", "&lt;a href=&#39;x&#39;&gt;&amp;&#34; 5 q&#34;t none"},
      {"feed.xml", "&lt;a href=&#39;x&#39;&gt;&amp;&#34; 5 q&#34;t none"},
      {"header:X.json", R"("<a href='x'>&\"" 5 "q\"t" null)"},
      {"conf.yml", R"("<a href='x'>&\"" 5 "q\"t" null)"},
      {"a.json.txt", "<a href='x'>&\" 5 q\"t none"},
  };
  for (const auto& c : cases) EXPECT_EQ(render("{{ v }} {{ n }} {{ s }} {{ none }}", ctx, c.name), c.expected) << c.name;
  // Safe texts are never escaped; tojson output is safe.
  EXPECT_EQ(render("{{ v | safe }}|{{ s | tojson }}", ctx, "x.html"), "<a href='x'>&\"|\"q\\\"t\"");
  EXPECT_EQ(render(R"({"text": {{ s | tojson }}})", ctx, "body.json"), R"({"text": "q\"t"})");
}

TEST(Template, ErrorTexts) {
  const Case cases[] = {
      {"{{ event.kind", "{}", "syntax error: unexpected end of input, expected end of variable block (in body:1)"},
      {"a\nb\n{{ x }", "{}", "syntax error: unexpected `}`, expected end of variable block (in body:3)"},
      {"{% if x %}a", "{}", "syntax error: unexpected end of input, expected `elif` or `else` or `endif` (in body:1)"},
      {"{% for x in y %}", "{}", "syntax error: unexpected end of input, expected `else` or `endfor` (in body:1)"},
      {"{% frob %}", "{}", "syntax error: unknown statement frob (in body:1)"},
      {"{{ 'abc }}", "{}", "syntax error: unexpected end of string (in body:1)"},
      {"{{ x | nosuch }}", "{}", "unknown filter: filter nosuch is unknown (in body:1)"},
      {"{{ x is nosuch }}", "{}", "unknown test: test nosuch is unknown (in body:1)"},
      {"{{ nosuch() }}", "{}", "unknown function: nosuch is unknown (in body:1)"},
      {"{# open", "{}", "syntax error: unexpected end of comment (in body:1)"},
      {"{{ x $ y }}", "{}", "syntax error: unexpected character '$' (in body:1)"},
      {"ok\n{{ event.nosuchkey.x }}", R"({"event": {}})", "undefined value (in body:2)"},
      {"{{ missing[0] }}", "{}", "undefined value (in body:1)"},
      {"{{ missing + 1 }}", "{}", "undefined value (in body:1)"},
      {"{{ 1 / 0 }}", "{}", "invalid operation: division by zero (in body:1)"},
      {"{{ 'a' + 1 }}", "{}", "invalid operation: tried to use + operator on unsupported types string and number (in body:1)"},
      {"{{ 1 < 'a' }}", "{}", "invalid operation: tried to compare number and string (in body:1)"},
      {"{% for x in 5 %}{% endfor %}", "{}", "invalid operation: number is not iterable (in body:1)"},
      {"{{ 5 | items }}", "{}", "invalid operation: cannot convert number into a list of pairs (in body:1)"},
      {"{{ 'x' | replace('a', 'b', 1, 2) }}", "{}", "too many arguments (in body:1)"},
      {"{{ 9223372036854775807 * 4 }}", "{}", "invalid operation: integer overflow (in body:1)"},
      {"{{ range(1000000) | length }}", "{}", "invalid operation: range has more than 100000 elements (in body:1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.source, c.context), std::string("ERROR: ") + c.expected) << c.source;

  Environment env;
  auto missing = env.get_template("body");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "template not found: template \"body\" does not exist");
}

TEST(Template, InvalidValueFailsOnFirstUse) {
  Environment env;
  ASSERT_TRUE(env.add_template("body", "before {{ event.kind }}").has_value());
  auto t = env.get_template("body");
  Map root{{"event", Value::invalid("can only flatten structs and maps (got a boolean)")}};
  auto r = t->render(Value(root));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid operation: can only flatten structs and maps (got a boolean) (in body:1)");
  // A template that never reads the variable renders.
  ASSERT_TRUE(env.add_template("other", "plain").has_value());
  EXPECT_EQ(*env.get_template("other")->render(Value(root)), "plain");
}

TEST(Template, ValuesFromJsonKeepNumberKindsAndKeyOrder) {
  EXPECT_EQ(render("{{ a }} {{ b }} {{ c }} {{ a is integer }} {{ c is float }}",
                   R"({"a": 18446744073709551615, "b": -5, "c": 2.0})"),
            "18446744073709551615 -5 2.0 true true");
  EXPECT_EQ(render("{% for k, v in m|items %}{{ k }}{% endfor %}", R"({"m": {"b": 1, "B": 2, "a": 3, "ab": 4}})"),
            "Baabb");
}

}  // namespace
}  // namespace kelo::tmpl

namespace kelo::tmpl {
namespace {

TEST(Template, DeepNestingFailsCleanly) {
  const std::string deep[] = {
      "{{ " + std::string(20000, '(') + "1" + std::string(20000, ')') + " }}",
      "{{ " + std::string(20000, '-') + "1 }}",
      "{{ not " + [] { std::string s; for (int i = 0; i < 20000; ++i) s += "not "; return s; }() + "1 }}",
      "{{ 1" + [] { std::string s; for (int i = 0; i < 20000; ++i) s += " + 1"; return s; }() + " }}",
      "{{ x" + [] { std::string s; for (int i = 0; i < 20000; ++i) s += "|length"; return s; }() + " }}",
      [] { std::string s; for (int i = 0; i < 5000; ++i) s += "{% if 1 %}"; return s; }(),
  };
  for (const auto& src : deep) {
    std::string r = render(src);
    EXPECT_TRUE(r.starts_with("ERROR: syntax error: template nested too deeply")) << r.substr(0, 80);
  }
  EXPECT_EQ(render("{{ " + std::string(30, '(') + "1" + std::string(30, ')') + " }}"), "1");
  EXPECT_EQ(render("{{ 1" + [] { std::string s; for (int i = 0; i < 100; ++i) s += " + 1"; return s; }() + " }}"),
            "101");
}

}  // namespace
}  // namespace kelo::tmpl

namespace kelo::tmpl {
namespace {

std::string render_within(std::string_view source, const RenderBudget& budget) {
  Environment env;
  if (auto r = env.add_template("body", source); !r) return "ERROR: " + r.error().to_string();
  auto out = env.get_template("body")->render(Value(Map{}), budget);
  if (!out) return "ERROR: " + out.error().to_string();
  return *out;
}

// Ten references to `inner`, as a list literal.
std::string tenfold(const std::string& inner) {
  std::string out = "[";
  for (int i = 0; i < 10; ++i) out += (i ? ", " : "") + inner;
  return out + "]";
}

TEST(TemplateBudget, HostileRendersFailWithTheirOwnError) {
  // 100 kB of text, and lists of 10^4 references to it (10^9 bytes once printed).
  const std::string big = "{% set s = 'x' * 100000 %}{% set n = " + tenfold(tenfold(tenfold(tenfold("s")))) + " %}";
  EXPECT_EQ(render_within("{{ ('x' * 100000) * 100000 }}", RenderBudget{}),
            "ERROR: render budget exceeded: values built larger than 268435456 bytes (in body:1)");

  // The rest within 16 MB built and 4 MB written.
  const RenderBudget small{.max_output_bytes = 4u << 20, .max_built_bytes = 16u << 20};
  const std::string built = "render budget exceeded: values built larger than 16777216 bytes (in body:1)";
  const Case cases[] = {
      {"{% set s = 'x' * 100000 %}{{ s | replace('x', 'y' * 10000) }}", "", built.c_str()},
      {"{% set s = 'x' * 100000 %}{{ s | replace('', 'y' * 10000) }}", "", built.c_str()},
      {"{{ n | tojson }}", "", built.c_str()},
      {"{{ n | join }}", "", built.c_str()},
      {"{{ n ~ '' }}", "", built.c_str()},
      {"{{ n | string }}", "", built.c_str()},
  };
  for (const auto& c : cases) {
    std::string source = std::string_view(c.source).starts_with("{{ n") ? big + c.source : c.source;
    EXPECT_EQ(render_within(source, small), std::string("ERROR: ") + c.expected) << c.source;
  }
  // Printed straight into the output, the same list meets the output's limit first.
  EXPECT_EQ(render_within(big + "{{ n }}", small),
            "ERROR: render budget exceeded: output larger than 4194304 bytes (in body:1)");
  // What is built adds up, even when each value is dropped after use.
  EXPECT_EQ(render_within(big + "{% for x in n %}{{ x | tojson | length }}{% endfor %}", small),
            std::string("ERROR: ") + built);
  EXPECT_EQ(render_within("{% set s = 'x' * 100000 %}{% for i in range(100000) %}{{ s == s ~ '' }}{% endfor %}",
                          small),
            std::string("ERROR: ") + built);

  // Work without a size: loops in loops, and a filter whose work grows with the square of its input.
  const RenderBudget steps{.max_steps = 1'000'000};
  const char* too_many = "ERROR: render budget exceeded: more than 1000000 steps (in body:1)";
  EXPECT_EQ(render_within("{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}", steps),
            too_many);
  EXPECT_EQ(render_within("{{ range(100000) | unique | length }}", steps), too_many);
  EXPECT_EQ(render_within("{% set s = 'x' * 100000 %}{% for i in range(100000) %}{{ s in s }}{% endfor %}", steps),
            too_many);
}

TEST(TemplateBudget, EachLimitHoldsAtItsEdge) {
  RenderBudget output{.max_output_bytes = 10};
  EXPECT_EQ(render_within("0123456789", output), "0123456789");
  EXPECT_EQ(render_within("{{ '01234' }}{{ 56789 }}", output), "0123456789");
  EXPECT_EQ(render_within("0123456789{{ '' }}", output), "0123456789");
  const char* over = "ERROR: render budget exceeded: output larger than 10 bytes (in body:1)";
  EXPECT_EQ(render_within("0123456789a", output), over);
  EXPECT_EQ(render_within("{{ '0123456789a' }}", output), over);
  EXPECT_EQ(render_within("{{ [1, 2, 3, 4] }}", output), over);
  EXPECT_EQ(render_within("{{ 'x' * 11 }}", output), over);

  RenderBudget built{.max_built_bytes = 1000};
  EXPECT_EQ(render_within("{{ ('x' * 1000) | length }}", built), "1000");
  EXPECT_EQ(render_within("{{ ('x' * 1001) | length }}", built),
            "ERROR: render budget exceeded: values built larger than 1000 bytes (in body:1)");
  // What is built adds up, even when each value alone is small.
  EXPECT_EQ(render_within("{% for i in range(20) %}{% set s = 'x' * 100 %}{% endfor %}", built).substr(0, 50),
            "ERROR: render budget exceeded: values built larger");

  RenderBudget steps{.max_steps = 1000};
  EXPECT_EQ(render_within("{% for i in range(10) %}{{ i }}{% endfor %}", steps), "0123456789");
  EXPECT_EQ(render_within("{% for i in range(100) %}{{ i }}{% endfor %}", steps),
            "ERROR: render budget exceeded: more than 1000 steps (in body:1)");

  RenderBudget time{.max_steps = UINT64_MAX, .max_time = std::chrono::milliseconds(1)};
  EXPECT_EQ(render_within("{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}", time),
            "ERROR: render budget exceeded: took longer than 1 ms (in body:1)");
}

}  // namespace
}  // namespace kelo::tmpl
