"""The `kelo` program as a user runs it: exit codes, streams, the venv hop, cli_main's argument checks."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest


def kelo(*args, cwd=None, env=None):
    full_env = dict(os.environ)
    full_env.pop("KELO_VENV_REEXEC", None)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=full_env,
                          capture_output=True, text=True, timeout=60)


class ParseOutcomes(unittest.TestCase):
    def test_table(self):
        cases = [
            # args, exit code, text expected on stdout, text expected on stderr
            ([], 2, "", "Usage: kelo [OPTIONS] <COMMAND>"),
            (["--version"], 0, "kelo 0.7.3\n", ""),
            (["run", "--help"], 0, "Usage: kelo run [OPTIONS] <PIPELINE>", ""),
            (["--no-venv"], 2, "", "requires a subcommand but one was not provided"),
            (["ini"], 2, "", "'init'"),
            (["mcp"], 2, "", "probe"),
            (["events", "--limit", "abc"], 2, "", "error: invalid value 'abc'"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                r = kelo(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(out, r.stdout)
                self.assertIn(err, r.stderr)
                if code == 0:
                    self.assertEqual(r.stderr, "")
                else:
                    self.assertEqual(r.stdout, "")

    def test_failed_command_prints_one_error_line(self):
        with tempfile.TemporaryDirectory() as d:
            r = kelo("events", cwd=d)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        # Outside a project, the project is what is missing.
        self.assertEqual(r.stderr, f"error: no project.yml found in {d}. Run `kelo init` first.\n")
        self.assertFalse(os.path.exists(os.path.join(d, ".kelo")))


class CliMainArguments(unittest.TestCase):
    def test_type_errors_run_nothing(self):
        from kelo import _kelo_core

        for bad, fragment in [("kelo init", "argument 'args': "),
                              (5, "'int' object cannot be converted to 'Sequence'"),
                              (["kelo", 3], "argument 'args': 'int' object")]:
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    _kelo_core.cli_main(bad)
                self.assertIn(fragment, str(cm.exception))
        with self.assertRaises(TypeError) as cm:
            _kelo_core.cli_main()
        self.assertIn("cli_main() missing 1 required positional argument: 'args'", str(cm.exception))
        self.assertEqual(_kelo_core.__all__[-1], "cli_main")

    def test_tuple_and_keyword_accepted(self):
        code = textwrap.dedent("""
            from kelo import _kelo_core
            _kelo_core.cli_main(args=("kelo", "--version"))
        """)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "kelo 0.7.3\n"))


class VenvHop(unittest.TestCase):
    def make_project(self, d, exit_code=3):
        venv_bin = os.path.join(d, ".venv", "bin")
        os.makedirs(venv_bin)
        exe = os.path.join(venv_bin, "kelo")
        with open(exe, "w") as f:
            f.write(f"#!/bin/sh\necho \"hop:$KELO_VENV_REEXEC:$*\"\nexit {exit_code}\n")
        os.chmod(exe, 0o755)
        return exe

    def test_run_hops_into_project_venv_and_keeps_exit_code(self):
        with tempfile.TemporaryDirectory() as d:
            exe = self.make_project(d)
            r = kelo("run", "main", "-i", "a=1", cwd=d)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertEqual(r.stdout, f"hop:{exe}:run main -i a=1\n")

    def test_dir_selects_the_venv(self):
        with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory() as other:
            self.make_project(d, exit_code=4)
            self.assertEqual(kelo("run", "main", "--dir", d, cwd=other).returncode, 4)

    def test_no_hop_cases(self):
        with tempfile.TemporaryDirectory() as d:
            self.make_project(d)
            for args, env in [(["--no-venv", "run", "main"], None),
                              (["run", "main"], {"KELO_VENV_REEXEC": ""}),
                              (["events"], None)]:
                with self.subTest(args=args, env=env):
                    r = kelo(*args, cwd=d, env=env)
                    self.assertNotIn("hop:", r.stdout)
                    self.assertEqual(r.returncode, 1)
                    self.assertTrue(r.stderr.startswith("error: "), r.stderr)

    def test_directory_at_venv_program_path_is_no_hop(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, ".venv", "bin", "kelo"))
            r = kelo("run", "main", cwd=d)
            self.assertNotIn("hop:", r.stdout)
            self.assertNotIn("re-exec", r.stderr)

    def test_unrunnable_venv_program_reports_the_hop_failure(self):
        with tempfile.TemporaryDirectory() as d:
            exe = self.make_project(d)
            os.chmod(exe, 0o644)
            r = kelo("run", "main", cwd=d)
            self.assertEqual(r.returncode, 1)
            self.assertIn(f"error: failed to re-exec into project venv ({exe}): ", r.stderr)
            self.assertIn("hint: rerun with `--no-venv` to skip the venv hop\n", r.stderr)


if __name__ == "__main__":
    unittest.main()
