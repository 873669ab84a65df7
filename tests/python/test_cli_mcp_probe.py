"""`kelo mcp probe` against the fixture MCP server."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SERVER = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mcp", "server.py")


def kelo(*args, env=None):
    full = dict(os.environ)
    full.pop("KELO_VENV_REEXEC", None)
    full.update(env or {})
    return subprocess.run([sys.executable, "-m", "kelo", *args], env=full, capture_output=True, text=True,
                          timeout=60, cwd=tempfile.gettempdir())


class McpProbe(unittest.TestCase):
    def test_lists_tools_with_first_description_line(self):
        tools = {"tools": [
            {"name": "echo", "description": "  Echo back\nsecond line", "inputSchema": {}},
            {"name": "bare", "inputSchema": {}},
            {"name": "crlf", "description": "line\r\nmore", "inputSchema": {}},
        ]}
        r = kelo("mcp", "probe", "fx", "--", sys.executable, SERVER, "--tools", json.dumps(tools))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "server 'fx' advertises 3 tool(s):\n  - echo — Echo back\n  - bare — \n"
                                   "  - crlf — line\n")
        self.assertTrue(r.stderr.startswith(f'probe: spawning fx via ["{sys.executable}", "{SERVER}", "--tools", '))
        self.assertTrue(r.stderr.endswith("probe: handshake ok\n"))

    def test_environment_is_only_env_pairs_and_path(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "env.json")
            # The "env" tool answers the server's environment; probe only lists tools, so read it through a
            # one-off connection is not possible: instead start a server that records os.environ at start.
            script = os.path.join(d, "envdump.py")
            with open(script, "w") as f:
                f.write("import json, os, runpy, sys\n"
                        f"json.dump(dict(os.environ), open({log!r}, 'w'))\n"
                        f"sys.argv = [{SERVER!r}]\nrunpy.run_path({SERVER!r}, run_name='__main__')\n")
            r = kelo("mcp", "probe", "fx", "--env", "A=1", "--env", "A=b=c", "--env", "E=", "--",
                     sys.executable, script, env={"HOME_SECRET": "x"})
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(log) as f:
                env = json.load(f)
            for k in ("PYTHONPATH", "LC_CTYPE", "PYTHONDONTWRITEBYTECODE"):
                env.pop(k, None)  # the interpreter may add these itself
            self.assertEqual(env, {"A": "b=c", "E": "", "PATH": os.environ["PATH"]})

    def test_failures(self):
        cases = [
            (["fx"], "error: missing command (usage: kelo mcp probe <name> -- <cmd> [args...])\n"),
            (["fx", "--env", "NOEQ", "--", "x"], "error: --env expects KEY=VALUE, got 'NOEQ'\n"),
            (["fx", "--env", "=x", "--", "x"], "error: --env key is empty in '=x'\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = kelo("mcp", "probe", *args)
                self.assertEqual((r.returncode, r.stderr, r.stdout), (1, err, ""))
        r = kelo("mcp", "probe", "fx", "--", "/nonexistent/server")
        self.assertEqual(r.returncode, 1)
        self.assertIn("probe: spawning fx via [\"/nonexistent/server\"]\n", r.stderr)
        self.assertIn("error: connect failed: ", r.stderr)
        r = kelo("mcp", "probe", "fx", "--init-timeout-secs", "0", "--", sys.executable, SERVER, "--silent")
        self.assertEqual(r.returncode, 1)
        self.assertIn("error: connect failed: ", r.stderr)


if __name__ == "__main__":
    unittest.main()
