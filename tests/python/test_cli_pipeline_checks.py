"""Load rules a user meets at once: a pipeline with two steps of one id is refused by every entry, and
the empty `allowed_dirs` entry lets writes through without asking."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

PROJECT = """name: checks
llm: {provider: openai, model: m, base_url: "http://127.0.0.1:9/v1", api_key: sk-unused}
policy: {enabled: true, allow: ["*"]}
"""

DUP = """name: dup
expose: {mcp: {}}
steps:
  - id: a
    tool: write_file
    args: {path: output/one.txt, content: one}
  - id: a
    tool: write_file
    args: {path: output/two.txt, content: two}
"""

ERROR = "validation error in {}: duplicate step id `a` in pipeline `dup`"


def environment():
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    return env


def kelo(*args, cwd, input=None):
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=environment(), capture_output=True,
                          text=True, timeout=120, input=input, stdin=None if input is not None else subprocess.DEVNULL)


class Project(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.root = self.dir.name
        self.write("project.yml", PROJECT)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def output(self, name):
        return os.path.join(self.root, "output", name)


class DuplicateStepIds(Project):
    def test_every_entry_refuses_the_pipeline(self):
        self.write("pipelines/dup.yml", DUP)
        error = ERROR.format(os.path.join(self.root, "pipelines", "dup.yml"))
        r = kelo("run", "dup", cwd=self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(error, r.stderr)
        self.assertNotIn("Execution plan", r.stdout)
        self.assertFalse(os.path.exists(self.output("one.txt")))

        r = kelo("pipelines", cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(error, r.stderr)
        self.assertNotIn("steps", r.stdout)

        for args in (["serve"], ["mcp", "serve"]):
            with self.subTest(entry=args):
                r = kelo(*args, cwd=self.root, input=json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(error, r.stderr)

        script = ("import sys, kelo\n"
                  "try:\n"
                  "    kelo.Runtime.for_project(sys.argv[1], approval='none')\n"
                  "except RuntimeError as e:\n"
                  "    print(e)\n")
        r = subprocess.run([sys.executable, "-c", script, self.root], env=environment(), capture_output=True,
                           text=True, timeout=120)
        self.assertIn(ERROR.format(os.path.join(self.root, "pipelines", "dup.yml")), r.stdout, r.stderr)
        self.assertFalse(os.path.exists(self.output("one.txt")))

    def test_distinct_ids_run_both_steps(self):
        self.write("pipelines/dup.yml", DUP.replace("  - id: a\n    tool: write_file\n    args: {path: output/two",
                                                    "  - id: b\n    tool: write_file\n    args: {path: output/two"))
        self.write("project.yml", PROJECT + "contracts: {file_write: {allowed_dirs: [\"./output\"]}}\n")
        r = kelo("run", "dup", cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Execution plan: 2 steps", r.stdout)
        self.assertTrue(os.path.exists(self.output("one.txt")) and os.path.exists(self.output("two.txt")))


class EmptyAllowedDir(Project):
    def test_the_empty_entry_covers_every_path_without_an_upward_step(self):
        self.write("project.yml", PROJECT + "contracts: {file_write: {allowed_dirs: [\"\"]}}\n")
        self.write("pipelines/save.yml", "name: save\nsteps:\n"
                                         "  - {id: a, tool: write_file, args: {path: output/deep/a.txt, content: x}}\n"
                                         "  - {id: b, tool: write_file, args: {path: notes.md, content: y}}\n")
        # No terminal answers (standard input is empty): a write that asked would be rejected.
        r = kelo("run", "save", cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("approval", r.stdout + r.stderr)
        with open(self.output("deep/a.txt")) as f:
            self.assertEqual(f.read(), "x")
        self.assertTrue(os.path.exists(os.path.join(self.root, "notes.md")))

        # An upward step still asks, and with nobody to answer the step fails.
        self.write("pipelines/up.yml", "name: up\nsteps:\n"
                                       "  - {id: a, tool: write_file, args: {path: output/../up.txt, content: z}}\n")
        r = kelo("run", "up", cwd=self.root)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("[rejected by human]", r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "up.txt")))


if __name__ == "__main__":
    unittest.main()
