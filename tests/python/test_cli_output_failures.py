"""Commands whose standard output cannot be written: a full disk is said once as "error: …" with exit
1, a reader that went away ends the command quietly with exit 1; never an abort, never a success
over lost output."""

import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from kelo_cli import walls_warning_removed

PROJECT = {
    "project.yml": "name: p\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
                   "policy: {enabled: true, allow: ['echo *']}\n",
    "tools/say.yml": "name: say\ndescription: d\nparameters: {}\n"
                     "implementation: {kind: shell, command_template: 'echo said it'}\n",
    "pipelines/main.yml": "name: main\nsteps:\n  - {id: s, tool: say}\noutput: {step: s}\n",
}

COMMANDS = [["verify"], ["runs"], ["runs", "--raw"], ["events"], ["events", "--raw"], ["pipelines"],
            ["schema", "project"], ["run", "main"], ["--help"]]


def env():
    full = dict(os.environ)
    full.pop("KELO_VENV_REEXEC", None)
    return full


def kelo(args, cwd, stdout):
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=env(), stdout=stdout,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, timeout=120)


class OutputFailures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = os.path.join(self.tmp.name, "proj")
        for rel, text in PROJECT.items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        r = kelo(["run", "main"], self.root, subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)

    def completions(self):
        con = sqlite3.connect(os.path.join(self.root, ".kelo", "events.db"))
        try:
            return con.execute("SELECT count(*) FROM events WHERE kind_tag = 'pipeline_completed'").fetchone()[0]
        finally:
            con.close()

    def test_a_full_disk_is_said_once(self):
        for args in COMMANDS:
            with self.subTest(args=args), open("/dev/full", "w") as full:
                r = kelo(args, self.root, full)
                self.assertEqual((r.returncode, walls_warning_removed(r.stderr)),
                                 (1, "error: failed to write output: No space left on device\n"))

    def test_a_closed_pipe_ends_quietly(self):
        for args in COMMANDS:
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)  # nobody will ever read: the first write fails
                try:
                    r = kelo(args, self.root, write_end)
                finally:
                    os.close(write_end)
                self.assertEqual((r.returncode, walls_warning_removed(r.stderr)), (1, ""))

    def test_the_run_itself_is_not_lost(self):
        before = self.completions()
        with open("/dev/full", "w") as full:
            r = kelo(["run", "main"], self.root, full)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.completions(), before + 1)

    def test_readable_output_still_succeeds(self):
        for args in COMMANDS:
            with self.subTest(args=args):
                r = kelo(args, self.root, subprocess.PIPE)
                self.assertEqual((r.returncode, walls_warning_removed(r.stderr)), (0, ""))
                self.assertTrue(r.stdout)


if __name__ == "__main__":
    unittest.main()
