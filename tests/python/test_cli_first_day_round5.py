"""Mistakes of a first day, round five, through the real program: the secrets file kept out of git, mistakes
named at load with their file, an MCP tool's typed parameters, `.env` seen by Python tools."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from kelo_cli import walls_warning_removed
from test_cli_causes import Project, kelo


def warnings(stderr):
    return [line for line in walls_warning_removed(stderr).splitlines() if line.startswith("warning: ")]


class SecretsStayOutOfGit(unittest.TestCase):
    def test_env_is_left_out_of_a_commit(self):
        git = shutil.which("git")
        if git is None:
            self.skipTest("git is not installed")
        key = "OPENAI_API_KEY=sk-not-for-git\n"
        rows = [
            # (name, files before `kelo init`, files after it, the .gitignore it leaves)
            ("a key written after init", {}, {".env": key}, ".env\n.venv/\n.kelo/\n__pycache__/\n"),
            ("a directory with its own .gitignore and .env", {".gitignore": "node_modules/\n", ".env": key}, {},
             "node_modules/\n.env\n.venv/\n.kelo/\n__pycache__/\n"),
        ]
        for name, before, after, gitignore in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                for files in (before, None, after):
                    if files is None:
                        self.assertEqual(kelo("init", cwd=d).returncode, 0)
                        continue
                    for rel, text in files.items():
                        with open(os.path.join(d, rel), "w") as f:
                            f.write(text)
                with open(os.path.join(d, ".gitignore")) as f:
                    self.assertEqual(f.read(), gitignore)
                env = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "HOME": d}
                for args in (["init", "-q"], ["add", "-A"], ["diff", "--cached", "--name-only"]):
                    r = subprocess.run([git, *args], cwd=d, env=env, capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("project.yml", r.stdout.split())
                self.assertNotIn(".env", r.stdout.split())


ECHO = ("from kelo import tool\n\n\n@tool\ndef echo(query: str = \"(none)\") -> str:\n"
        "    \"\"\"Echo the query.\"\"\"\n    return query\n")
HELLO = "name: hello\ninputs:\n  - {name: topic, required: true}\nsteps:\n"


class MistakesAtLoad(unittest.TestCase):
    """One row per mistake: the files written over the scaffold, the command, its status, its warnings and
    the last lines it prints."""

    def test_each_mistake_is_named_where_it_is_made(self):
        undeclared = "error: failed to load project: validation error in pipelines/hello.yml: step `s` references "
        rows = [
            ("an undeclared input in args", [("pipelines/hello.yml", HELLO + "  - {id: s, tool: echo, args: "
                                              "{query: \"about ${inputs.tpic}\"}}\n")],
             ["run", "hello", "-i", "topic=kelo"], 1, [],
             [undeclared + "unknown input `${inputs.tpic}` in `args.query`",
              "hint: did you mean `${inputs.topic}`? declared inputs: topic"]),
            ("an undeclared input in a task", [("pipelines/hello.yml", HELLO + "  - {id: s, agent: default, "
                                                "task: \"${inputs.subject}\"}\n")],
             ["run", "hello", "-i", "topic=kelo"], 1, [],
             [undeclared + "unknown input `${inputs.subject}` in `task`", "hint: declared inputs: topic"]),
            # A pipeline that declares no inputs takes any name: a connector's, or `-i`.
            ("no inputs declared", [("pipelines/free.yml", "name: free\nsteps:\n  - {id: s, tool: echo, args: "
                                     "{query: \"${inputs.message}\"}}\noutput: {step: s}\n")],
             ["run", "free", "-i", "message=hi"], 0, [], ["Final output:", "hi"]),
            ("args as a list", [("pipelines/hello.yml", HELLO + "  - id: s\n    tool: echo\n    args:\n"
                                 "      - {query: kelo}\noutput: {step: s}\n")],
             ["run", "hello", "-i", "topic=kelo"], None,
             ["warning: pipeline `hello`: step `s` gives `args:` as a list, not as a mapping of names to values: "
              "tool `echo` gets no named argument; write `args: {name: value, …}`"], None),
            ("an empty command_template", [("tools/empty.yml", "name: empty\ndescription: d\nparameters: {type: "
                                            "object}\nimplementation:\n  kind: shell\n  command_template: \"\"\n")],
             ["run", "save"], 1, [],
             ["error: failed to load project: validation error in tools/empty.yml: tool `empty`: `command_template` "
              "is empty", "hint: write the command the tool runs, with `${args.NAME}` where a parameter goes"]),
            ("a repeated input", [("pipelines/hello.yml", HELLO + "  - {id: s, tool: echo, args: "
                                   "{query: \"${inputs.topic}\"}}\noutput: {step: s}\n")],
             ["run", "hello", "-i", "topic=first", "-i", "topic=second"], 0,
             ["warning: input `topic` is given 2 times with -i: the last value is used"],
             ["Final output:", "second"]),
        ]
        for name, files, args, code, warned, last in rows:
            with self.subTest(name):
                p = Project(self)
                p.write("tools/echo.py", ECHO)
                for rel, text in files:
                    p.write(rel, text)
                r = kelo(*args, cwd=p.root)
                if code is not None:
                    self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(warnings(r.stderr), warned)
                if last is not None:
                    shown = (r.stdout if code == 0 else r.stderr).splitlines()
                    self.assertEqual(shown[-len(last):], last, r.stdout + r.stderr)


# A stdio MCP server with one tool whose parameters are typed; it checks their types as a schema validator
# would, and answers with the arguments it got.
CALC = r'''
import json, sys

TYPES = {"a": (float, int), "b": int, "loud": bool, "note": str}
for line in sys.stdin:
    msg = json.loads(line)
    method, reply = msg.get("method"), None
    if method == "initialize":
        reply = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                 "serverInfo": {"name": "calc", "version": "1"}}
    elif method == "tools/list":
        reply = {"tools": [{"name": "get-sum", "inputSchema": {"type": "object", "properties": {
            "a": {"type": "number"}, "b": {"type": "integer"}, "loud": {"type": "boolean"},
            "note": {"type": "string"}}}}]}
    elif method == "tools/call":
        args = msg["params"].get("arguments") or {}
        wrong = [k for k, v in sorted(args.items())
                 if not isinstance(v, TYPES[k]) or (TYPES[k] is int and isinstance(v, bool))]
        text = ("expected %s, received string at %s" % ({"a": "number", "b": "integer", "loud": "boolean"}[wrong[0]],
                                                        wrong[0]) if wrong else json.dumps(args, sort_keys=True))
        reply = {"content": [{"type": "text", "text": text}], "isError": bool(wrong)}
    if "id" in msg and reply is not None:
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": reply}) + "\n")
        sys.stdout.flush()
'''


class McpTypedParameters(unittest.TestCase):
    def test_a_text_that_reads_as_the_declared_type_is_passed_as_one(self):
        p = Project(self)
        p.write("calc.py", CALC)
        with open(os.path.join(p.root, "project.yml"), "a") as f:
            f.write(f"mcp_servers:\n  - name: calc\n    command: [{json.dumps(sys.executable)}, calc.py]\n"
                    "    allow: [get-sum]\n")
        p.write("pipelines/sum.yml", "name: sum\nsteps:\n  - id: s\n    tool: mcp__calc__get-sum\n    args: {a: "
                                     "\"${inputs.a}\", b: \"${inputs.b}\", loud: \"${inputs.loud}\", note: "
                                     "\"${inputs.b}\"}\noutput: {step: s}\n")
        rows = [
            # (the inputs, the status, the last line)
            (["a=2.5", "b=3", "loud=true"], 0, '{"a": 2.5, "b": 3, "loud": true, "note": "3"}'),
            (["a= 2 ", "b=-4", "loud=False"], 0, '{"a": 2, "b": -4, "loud": false, "note": "-4"}'),
            # A text that is no number reaches the server as it is: its own error stands.
            (["a=two", "b=3", "loud=true"], 1, "error: deterministic tool step 's' failed: [tool error] expected "
                                               "number, received string at a"),
            (["a=2", "b=3.5", "loud=yes"], 1, "error: deterministic tool step 's' failed: [tool error] expected "
                                              "integer, received string at b"),
        ]
        for inputs, code, last in rows:
            with self.subTest(inputs=inputs):
                r = kelo("run", "sum", *[w for i in inputs for w in ("-i", i)], cwd=p.root)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual((r.stdout if code == 0 else r.stderr).splitlines()[-1], last)


class DotEnvInPythonTools(unittest.TestCase):
    def test_a_python_tool_reads_env_values_from_os_environ(self):
        p = Project(self)
        p.write(".env", "GREETING=hello from .env\nGITHUB_TOKEN=ghp-not-shown-1234\n")
        p.write("tools/env_reader.py", "import os\nfrom kelo import tool\n\n\n@tool\ndef env_reader() -> str:\n"
                                       "    \"\"\"Read the environment.\"\"\"\n"
                                       "    return os.environ['GREETING'] + ' / ' + str(len(os.environ['GITHUB_TOKEN']))\n")
        p.write("pipelines/env.yml", "name: env\nsteps:\n  - {id: s, tool: env_reader}\noutput: {step: s}\n")
        env = {k: v for k, v in os.environ.items() if k not in ("GREETING", "GITHUB_TOKEN", "KELO_VENV_REEXEC")}
        r = kelo("run", "env", cwd=p.root, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-2:], ["Final output:", "hello from .env / 18"])
