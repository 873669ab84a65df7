"""Command-line words that are not UTF-8: a usage error with exit code 2, never a Python traceback."""

import os
import subprocess
import sys
import tempfile
import unittest

MESSAGE = b"error: invalid UTF-8 was detected in one or more arguments\n"


def run(args, cwd):
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, timeout=60)


class ArgumentBytes(unittest.TestCase):
    def test_words_that_are_not_utf8(self):
        cases = [
            [b"run", b"\xff\xfe"],
            [b"run", b"hello", b"-i", b"topic=caf\xe9"],
            [b"events", b"--dir", b"/tmp/\xc3"],
            [b"\xed\xa0\x80"],  # an encoded surrogate is not UTF-8 either
        ]
        with tempfile.TemporaryDirectory() as d:
            for words in cases:
                with self.subTest(words=words):
                    r = run([sys.executable, "-m", "kelo", *words], d)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(r.stdout, b"")
                    self.assertTrue(r.stderr.startswith(MESSAGE), r.stderr)
                    self.assertIn(b"Usage: kelo ", r.stderr)
                    self.assertNotIn(b"Traceback", r.stderr)
            # Nothing ran: no project and no log were made.
            self.assertEqual(os.listdir(d), [])

    def test_cli_main_given_lone_surrogates(self):
        # What Python makes of such bytes, and a lone surrogate of its own, passed to cli_main.
        code = ("import sys\nfrom kelo import _kelo_core\n"
                "word = ['\\udcff\\udcfe', '\\ud800'][int(sys.argv[1])]\n"
                "_kelo_core.cli_main(['kelo', 'run', word])\n"
                "print('returned')\n")
        with tempfile.TemporaryDirectory() as d:
            for which in ("0", "1"):
                with self.subTest(which=which):
                    r = run([sys.executable, "-c", code, which], d)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(r.stdout, b"")
                    self.assertTrue(r.stderr.startswith(MESSAGE), r.stderr)

    def test_valid_words_still_run(self):
        with tempfile.TemporaryDirectory() as d:
            r = run([sys.executable, "-m", "kelo", "init", "--name", "projet-été"], d)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(d, "project.yml"), encoding="utf-8") as f:
                self.assertIn("projet-été", f.read())


if __name__ == "__main__":
    unittest.main()
