"""`kelo mcp probe` against the fixture MCP server."""

import json
import os
import subprocess
import sys
import tempfile
import time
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

    def test_failures_show_the_reason(self):
        # McpError's displayed form, never an empty reason.
        cases = [
            (["--", "/nonexistent/server"],
             "error: connect failed: spawn failed: No such file or directory (os error 2) (`/nonexistent/server` does "
             "not exist)\n"),
            (["--init-timeout-secs", "1", "--", sys.executable, SERVER, "--silent"],
             "error: connect failed: transport: request timed out\n"),
            (["--", sys.executable, SERVER, "--init-error"],
             "error: connect failed: transport: rpc error -32602: bad init\n"),
            # Gone while the request waits: the server reads the listing and exits unanswered.
            (["--", sys.executable, SERVER, "--exit-on-list"],
             "error: tools/list failed: transport: transport closed\n"),
            (["--", sys.executable, SERVER, "--tools", '{"no": "tools"}'],
             "error: tools/list failed: malformed server response: "),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = kelo("mcp", "probe", "fx", *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, "")
                # The error line comes after the progress lines (the server's own lines may follow it).
                line = next(line for line in r.stderr.splitlines(keepends=True) if line.startswith("error: "))
                self.assertTrue(line.startswith(err), r.stderr)
                self.assertGreater(len(line), len("error: tools/list failed: x"))

    def test_failures_show_the_servers_last_stderr_lines(self):
        # Each server writes its lines before it answers "initialize", so they are there before any
        # time-out starts. Under the error line: the last ten of them, escaped, then the way on for a
        # server that did not answer in time.
        diag = [f"  | diagnostic line {n} {'x' * 200}" for n in range(12)]
        cases = [
            # Answers the handshake, never the listing.
            (["--call-timeout-secs", "1", "--", sys.executable, SERVER, "--stderr-lines", "12", "--hang-on-list"],
             ["error: tools/list failed: transport: request timed out",
              "last 10 line(s) the server wrote on its standard error:", *diag[2:],
              "hint: no answer within 1 s: check that the command is an MCP server that speaks over standard input "
              "and output, or give it longer with --call-timeout-secs"]),
            (["--", sys.executable, SERVER, "--stderr-lines", "2", "--init-error"],
             ["error: connect failed: transport: rpc error -32602: bad init",
              "last 2 line(s) the server wrote on its standard error:", *diag[:2]]),
            # Never answers and writes nothing.
            (["--init-timeout-secs", "1", "--", sys.executable, SERVER, "--silent"],
             ["error: connect failed: transport: request timed out",
              "the server wrote nothing on its standard error",
              "hint: no answer within 1 s: check that the command is an MCP server that speaks over standard input "
              "and output, or give it longer with --init-timeout-secs"]),
            # What a server wrote cannot reach the terminal as escape sequences.
            (["--", "sh", "-c", "printf 'fatal: \\033[2Jno config\\n' >&2; exec sleep 0"],
             None),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r = kelo("mcp", "probe", "fx", *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                lines = r.stderr.splitlines()
                at = next(i for i, line in enumerate(lines) if line.startswith("error: "))
                if want is None:
                    self.assertIn("  | fatal: \\u{1b}[2Jno config", lines[at + 2:], r.stderr)
                    self.assertNotIn("\x1b", r.stderr)
                else:
                    self.assertEqual(lines[at:], want)

    def test_server_text_reaches_the_terminal_escaped(self):
        tools = {"tools": [
            {"name": "ev\x1b[2Jil", "description": "\x1b]0;pwned\x07Title\tand\x9bmore\nsecond", "inputSchema": {}},
            {"name": "two\n  - fake — line", "inputSchema": {}},
        ]}
        r = kelo("mcp", "probe", "fx", "--", sys.executable, SERVER, "--tools", json.dumps(tools))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "server 'fx' advertises 2 tool(s):\n"
                                   "  - ev\\u{1b}[2Jil — \\u{1b}]0;pwned\\u{7}Title\\u{9}and\\u{9b}more\n"
                                   "  - two\\u{a}  - fake — line — \n")
        self.assertNotIn("\x1b", r.stdout + r.stderr)
        # An error text a server wrote is escaped as well.
        r = kelo("mcp", "probe", "fx", "--", sys.executable, SERVER, "--init-error")
        self.assertNotIn("\x1b", r.stderr)

    def test_huge_line_costs_bounded_memory_and_is_dropped(self):
        # A 300 MB line before the real answer: the probe drops it and still lists the tools. Its peak
        # resident memory (VmHWM, read while it waits out the server's shutdown grace) stays far below
        # the size of the line.
        full = dict(os.environ)
        full.pop("KELO_VENV_REEXEC", None)
        p = subprocess.Popen([sys.executable, "-m", "kelo", "mcp", "probe", "fx", "--", sys.executable, SERVER,
                              "--huge-line", "300"], env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             cwd=tempfile.gettempdir())
        peak_kb = 0
        deadline = time.monotonic() + 120
        while p.poll() is None and time.monotonic() < deadline:
            try:
                with open(f"/proc/{p.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak_kb = max(peak_kb, int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.02)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(out.decode(), "server 'fx' advertises 1 tool(s):\n  - echo — Echo\n")
        self.assertGreater(peak_kb, 0)
        self.assertLess(peak_kb, 200 * 1024, f"VmHWM {peak_kb} kB")


if __name__ == "__main__":
    unittest.main()
