"""Template engine checked against Python's jinja2 as an independent peer.

The same templates and contexts go to jinja2 and to the engine's peer program. jinja2 prints None
and booleans the Python way, so its printed values pass through a finalize that writes them as the
engine does (none, true, false); tojson output is compared as parsed JSON because the two differ in
blank placement. Random expressions are drawn from the common subset of both engines.
"""

import json
import os
import random
import subprocess
import unittest

import jinja2

PEER = os.path.join(os.environ.get("KELO_BUILD_DIR", ""), "tests", "platform_template", "template_peer")


def finalize(v):
    if v is None:
        return "none"
    if v is True:
        return "true"
    if v is False:
        return "false"
    return v


def jinja_render(name, source, context):
    html = name.rsplit(".", 1)[-1] in ("html", "htm", "xml") if "." in name else False
    env = jinja2.Environment(finalize=finalize, autoescape=html, undefined=jinja2.Undefined)
    return env.from_string(source).render(**context)


def run_peer(cases):
    lines = "".join(json.dumps({"name": n, "source": s, "context": c}) + "\n" for n, s, c in cases)
    out = subprocess.run([PEER], input=lines.encode(), stdout=subprocess.PIPE, check=True, timeout=120)
    return [json.loads(line) for line in out.stdout.decode().splitlines()]


def sorted_dict(d):
    # The engine's maps iterate in key order; jinja2 keeps insertion order.
    if isinstance(d, dict):
        return {k: sorted_dict(d[k]) for k in sorted(d)}
    return d


EVENT = sorted_dict({
    "event": {
        "content": "hi & <there>",
        "correlation_id": None,
        "inputs": {"a": "1", "b": "two", "message": "hello"},
        "kind": "response_ready",
        "n": 7,
        "ok": True,
        "ratio": 0.25,
        "source": "cli",
        "stream_id": "s-1",
        "tags": ["x", "Y", "z"],
        "nums": [5, 3, 9, 1],
    }
})

FIXED = [
    ("body", "{{ event.kind }}|{{ event.content }}"),
    ("body", "{{ event.correlation_id }} {% if event.correlation_id is none %}T{% endif %}"),
    ("body", "{% for k, v in event|items %}{{ k }} {% endfor %}"),
    ("body", "{% for k, v in event.inputs|items %}{{ k }}={{ v }}{% if not loop.last %}&{% endif %}{% endfor %}"),
    ("body", "{{ event.inputs.message }} {{ event.nosuchkey }}|"),
    ("body", "{\n  \"chat_id\": \"{{ event.stream_id }}\",\n  \"text\": {{ event.content | tojson }}\n}\n"),
    ("body", "{% for t in event.tags %}{{ loop.index0 }}{{ t | upper }}{% else %}none{% endfor %}"),
    ("body", "{% for x in event.nums if x > 2 %}{{ x }}:{{ loop.length }} {% endfor %}"),
    ("body", "{{ event.nums | sort | join('-') }} {{ event.tags | sort | join }} {{ event.nums | length }}"),
    ("body", "{{ event.n // 2 }} {{ event.n / 2 }} {{ event.n % 3 }} {{ -event.n % 3 }} {{ event.n ** 2 }}"),
    ("body", "{{ event.ratio * 4 }} {{ event.ratio + 1 }} {{ 1 < event.n < 10 }} {{ 3 > event.n > 1 }}"),
    ("body", "{{ event.content | title }} {{ 'they-re (ok) a.b' | title }} {{ 'mIxEd' | capitalize }}"),
    ("page.html", "<p>{{ event.content }}</p>{{ event.content | safe }}{{ \"'\\\"\" }}"),
    ("body", "a\n  {%- if event.ok %}\n  yes\n  {%- endif %}\nb\n\n"),
    ("body", "{% set x = event.n * 3 %}{{ x }}{% for i in range(2) %}{% set x = i %}{% endfor %} {{ x }}"),
    ("body", "{{ range(1, 10, 3) | list }} {{ event.tags[1:] | join }} {{ event.content[::-1] }}"),
    ("body", "{{ event.missing | default('dflt') }} {{ '' | default('e', true) }} {{ event.tags | first }}"),
    ("body", "{{ 'a' in event.inputs }} {{ 'z' not in event.tags }} {{ 'hi' in event.content }}"),
    ("body", "{{ event.n is odd }} {{ event.n is divisibleby(7) }} {{ event.tags is sequence }} "
             "{{ event.inputs is mapping }} {{ event.nope is defined }} {{ event.n is number }}"),
    ("body", "{{ 'x' if event.ok else 'y' }}{{ 'never' if not event.ok }}|{{ event.ok and event.n }}"
             "{{ event.missing or 'alt' }}"),
    ("body", "{{ event.inputs | tojson }}"),
    ("body", "{{ event.tags | tojson }}"),
    ("body", "{{ ' pad ' | trim }}|{{ 'a,b' | replace(',', ';') }}|{{ '3' | int + 1 }}|{{ '1.5' | float }}"),
    ("body", "{{ [3, 1, 2] | max }}{{ [3, 1, 2] | min }}{{ [1, 2, 3] | sum }}{{ [1, 1, 2] | unique | list }}"),
    ("body", "{{ event.content | urlencode }} {{ event.inputs | urlencode }}"),
    ("body", "{% raw %}{{ kept }}{% endraw %}{# gone #}"),
]


# Random expressions are typed so that booleans never meet arithmetic (Python counts them as
# integers; the engine does not).
def rand_num(rng, d):
    atoms = ["event.n", "event.ratio", "3", "-2", "0", "2.5", "(event.nums | first)", "(event.nums | sum)"]
    if d > 2:
        return rng.choice(atoms)
    pick = rng.randrange(6)
    if pick == 0:
        return f"({rand_num(rng, d + 1)} {rng.choice(['+', '-', '*', '//', '%', '/'])} {rand_num(rng, d + 1)})"
    if pick == 1:
        return f"({rand_num(rng, d + 1)} if {rand_bool(rng, d + 1)} else {rand_num(rng, d + 1)})"
    if pick == 2:
        return f"(-{rand_num(rng, d + 1)})"
    if pick == 3:
        return f"({rand_str(rng, d + 1)} | length)"
    return rng.choice(atoms)


def rand_str(rng, d):
    atoms = ["'ab'", "'Q r'", "event.kind", "event.inputs.b", "' x-y(z) '", "event.content"]
    if d > 2:
        return rng.choice(atoms)
    pick = rng.randrange(8)
    if pick == 0:
        return f"({rand_str(rng, d + 1)} ~ ({rand_num(rng, d + 1)} | int))"
    if pick == 1:
        return f"({rand_str(rng, d + 1)} | {rng.choice(['upper', 'lower', 'trim', 'title', 'capitalize', 'reverse'])})"
    if pick == 2:
        return f"({rand_str(rng, d + 1)} if {rand_bool(rng, d + 1)} else {rand_str(rng, d + 1)})"
    if pick == 3:
        return f"(event.tags | join({rand_str(rng, d + 1)}))"
    if pick == 4:
        return f"({rand_str(rng, d + 1)} | replace('a', 'b'))"
    if pick == 5:
        return f"({rand_str(rng, d + 1)}[{rng.choice(['1:', ':2', '::-1', '-3:-1'])}])"
    return rng.choice(atoms)


def rand_bool(rng, d):
    atoms = ["true", "false", "event.ok", "(event.missing is defined)", "(event.correlation_id is none)"]
    if d > 2:
        return rng.choice(atoms)
    pick = rng.randrange(9)
    if pick == 0:
        return f"({rand_num(rng, d + 1)} {rng.choice(['==', '!=', '<', '>', '<=', '>='])} {rand_num(rng, d + 1)})"
    if pick == 1:
        return f"({rand_str(rng, d + 1)} {rng.choice(['==', '!=', '<', '>'])} {rand_str(rng, d + 1)})"
    if pick == 2:
        return f"({rand_bool(rng, d + 1)} {rng.choice(['and', 'or'])} {rand_bool(rng, d + 1)})"
    if pick == 3:
        return f"(not {rng.choice([rand_bool, rand_num, rand_str])(rng, d + 1)})"
    if pick == 4:
        return f"({rand_num(rng, d + 1)} is {rng.choice(['odd', 'even', 'defined', 'string'])})"
    if pick == 5:
        return f"({rand_str(rng, d + 1)} in {rng.choice([rand_str(rng, d + 1), 'event.tags', 'event.inputs'])})"
    if pick == 6:
        return f"({rand_num(rng, d + 1)} in event.nums)"
    if pick == 7:
        return f"({rand_num(rng, d + 1)} < {rand_num(rng, d + 1)} < {rand_num(rng, d + 1)})"
    return rng.choice(atoms)


def rand_expr(rng):
    return rng.choice([rand_num, rand_str, rand_bool])(rng, 0)


def printable(v):
    # Values both engines print the same way: scalars other than floats needing repr differences,
    # and lists of integers.
    if isinstance(v, bool) or v is None or isinstance(v, (int, str)):
        return True
    if isinstance(v, float):
        return repr(v) == str(v) and "e" not in repr(v)
    if isinstance(v, list):
        return all(isinstance(x, int) and not isinstance(x, bool) for x in v)
    return False


class TemplatePeerTest(unittest.TestCase):
    def test_fixed_templates_match_jinja2(self):
        cases = [(n, s, EVENT) for n, s in FIXED]
        got = run_peer(cases)
        for (name, source, ctx), result in zip(cases, got):
            want = jinja_render(name, source, ctx)
            self.assertIn("ok", result, f"{source!r}: {result}")
            if "tojson" in source and source.startswith("{{"):
                self.assertEqual(json.loads(result["ok"]), json.loads(want), source)
            elif "tojson" in source:
                self.assertEqual(json.loads(result["ok"]), json.loads(want), source)
            else:
                self.assertEqual(result["ok"], want, source)

    def test_random_expressions_match_jinja2(self):
        rng = random.Random(9535)
        cases, wants = [], []
        env = jinja2.Environment()
        tries = 0
        while len(cases) < 400 and tries < 20000:
            tries += 1
            expr = rand_expr(rng)
            try:
                value = env.compile_expression(expr, undefined_to_none=False)(**EVENT)
            except Exception:
                continue  # outside the shared subset (e.g. jinja2 errors where it is stricter)
            if isinstance(value, jinja2.Undefined):
                value = ""
            if not printable(value):
                continue
            source = "{{ " + expr + " }}"
            cases.append(("body", source, EVENT))
            wants.append(jinja_render("body", source, EVENT))
        self.assertGreater(len(cases), 200)
        bad = [f"{source}: {result} != {want!r}"
               for (name, source, _), want, result in zip(cases, wants, run_peer(cases)) if result.get("ok") != want]
        self.assertEqual(bad, [])

    def test_errors_where_jinja2_errors(self):
        sources = ["{{ event.nosuchkey.x }}", "{{ event.kind", "{% if event.ok %}x", "{{ 1 / 0 }}",
                   "{{ 'a' + 1 }}", "{% for x in event.n %}{% endfor %}", "{{ event.n | nosuch }}"]
        got = run_peer([("body", s, EVENT) for s in sources])
        for source, result in zip(sources, got):
            with self.assertRaises(Exception, msg=source):
                jinja_render("body", source, EVENT)
            self.assertIn("error", result, source)
            self.assertRegex(result["error"], r" \(in body:1\)$", source)


if __name__ == "__main__":
    unittest.main()
