"""`kelo fetch` with stand-in `uv` programs on PATH."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest


def kelo(*args, cwd, path):
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    env["PATH"] = path
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60)


def script(directory, name, body):
    os.makedirs(directory, exist_ok=True)
    p = os.path.join(directory, name)
    with open(p, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(p, os.stat(p).st_mode | stat.S_IEXEC)
    return p


class Fetch(unittest.TestCase):
    def test_runs_uv_sync_in_project_dir(self):
        with tempfile.TemporaryDirectory() as d:
            proj = os.path.join(d, "proj")
            os.makedirs(proj)
            open(os.path.join(proj, "pyproject.toml"), "w").close()
            first, second = os.path.join(d, "a"), os.path.join(d, "b")
            os.makedirs(os.path.join(first, "uv"))  # a directory named uv is passed over
            script(first, "uv.exe", 'echo "exe $1 $(pwd)"\n')
            script(second, "uv", "echo wrong\n")
            r = kelo("fetch", "--dir", "proj", cwd=d, path=f"{first}:{second}:/usr/bin:/bin")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, f"kelo fetch: syncing project venv via `uv sync` (proj)\nexe sync {proj}\n\n"
                                       "Ready. Project .venv is at proj/.venv\n"
                                       "Next:  kelo run <pipeline>   # or `kelo serve <pipeline>`\n")

    def test_failures(self):
        with tempfile.TemporaryDirectory() as d:
            r = kelo("fetch", cwd=d, path="/usr/bin:/bin")
            self.assertEqual(r.stderr, f"error: no pyproject.toml in {d} — run `kelo init` first, or cd into a kelo "
                                       "project\n")
            self.assertEqual(r.stdout, "")
            os.makedirs(os.path.join(d, "pyproject.toml"))  # a directory passes the check
            r = kelo("fetch", cwd=d, path=os.path.join(d, "nothing"))
            self.assertTrue(r.stderr.startswith("error: `uv` not found on PATH. kelo fetch wraps `uv sync` — install "
                                                "uv first:\n"), r.stderr)
            # Advice that works where the system Python refuses `pip install --user` (Debian 12).
            self.assertIn("  sudo apt install pipx && pipx install uv ", r.stderr)
            bindir = os.path.join(d, "bin")
            script(bindir, "uv", "echo from-uv\nexit 2\n")
            r = kelo("fetch", cwd=d, path=f"{bindir}:/usr/bin:/bin")
            self.assertEqual((r.returncode, r.stderr), (1, "error: `uv sync` exited with status 2\n"))
            self.assertIn("from-uv", r.stdout)


if __name__ == "__main__":
    unittest.main()
