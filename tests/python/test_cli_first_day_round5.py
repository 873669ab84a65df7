"""Mistakes of a first day, round five, through the real program: the secrets file kept out of git, mistakes
named at load with their file."""

import os
import shutil
import subprocess
import tempfile
import unittest

from test_cli_causes import Project, kelo


def warnings(stderr):
    return [line for line in stderr.splitlines() if line.startswith("warning: ")]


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

