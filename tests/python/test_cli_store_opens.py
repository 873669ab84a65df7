"""Serves started together on a fresh project: every store they open (the log and the connectors' cursor store,
`.kelo/connectors.db`) is created by whichever comes first and opened by the others while it is being set up,
and every serve starts."""

import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from test_cli_serve import ProjectDir, env, wait_until

SERVES = 8
BANNER = "press Ctrl+C to stop\n"


class Child:
    """One `kelo serve --all` that waits for the file `go` before it starts, its output collected as it comes."""

    def __init__(self, project, go, ready):
        code = ("import os, sys, time\nfrom kelo import _kelo_core\n"
                "open(sys.argv[2], 'w').close()\n"
                "deadline = time.monotonic() + 120\n"
                "while not os.path.exists(sys.argv[1]) and time.monotonic() < deadline:\n    time.sleep(0.001)\n"
                "_kelo_core.cli_main(['kelo', 'serve', '--all'])\n")
        self.proc = subprocess.Popen([sys.executable, "-c", code, go, ready], cwd=project, env=env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(s, lines), daemon=True)
                        for s, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self.readers:
            r.start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line)

    def text(self):
        return "".join(self.out) + "".join(self.err)

    def started(self):
        return BANNER in "".join(self.out)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        for r in self.readers:
            r.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class SimultaneousFirstOpens(ProjectDir, unittest.TestCase):
    def setUp(self):
        self.make_project()
        # A cron connector that never fires during the test: the serves open the cursor store for it.
        self.write("project.yml", "name: p\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', "
                                  "api_key: k}\n"
                                  "connectors:\n"
                                  "  - {type: cron, name: yearly, cron: '0 0 0 1 1 *', pipeline: say, "
                                  "inputs: {message: m}}\n")
        self.write("tools/say.yml", "name: say\ndescription: d\nparameters: {}\n"
                                    "implementation: {kind: shell, command_template: 'echo said'}\n")
        self.write("pipelines/say.yml", "name: say\nsteps:\n  - {id: s, tool: say}\n")

    def tearDown(self):
        self.tmp.cleanup()

    def test_eight_serves_on_a_fresh_project_all_start(self):
        for n in range(2):
            with self.subTest(round=n):
                shutil.rmtree(os.path.join(self.project, ".kelo"), ignore_errors=True)
                self.start_together(os.path.join(self.tmp.name, f"round-{n}"))

    def start_together(self, gate):
        os.mkdir(gate)
        go = os.path.join(gate, "go")
        children = [Child(self.project, go, os.path.join(gate, f"ready-{i}")) for i in range(SERVES)]
        try:
            # Each child has loaded kelo and waits for `go`: their first opens meet.
            wait_until(lambda: len(os.listdir(gate)) == SERVES or any(c.proc.poll() is not None for c in children),
                       120, f"{SERVES} children ready")
            with open(go, "w"):
                pass
            # Every serve prints its banner, or one of them ended without it.
            wait_until(lambda: all(c.started() for c in children)
                       or any(c.proc.poll() is not None and not c.started() for c in children),
                       120, "every serve started")
            failed = [(c.proc.poll(), c.text()) for c in children if not c.started() or c.proc.poll() is not None]
            self.assertEqual(failed, [])
            for c in children:
                c.proc.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + 120
            codes = [c.proc.wait(max(1.0, deadline - time.monotonic())) for c in children]
            for c, code in zip(children, codes):
                self.assertEqual(code, 0, c.text())
                self.assertNotIn("error:", c.text())
        finally:
            for c in children:
                c.end()
        db = sqlite3.connect(os.path.join(self.project, ".kelo", "connectors.db"), timeout=30)
        try:
            tables = [row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
            (mode,) = db.execute("PRAGMA journal_mode").fetchone()
        finally:
            db.close()
        self.assertEqual(tables, ["connector_cursors"])
        self.assertEqual(mode, "wal")


if __name__ == "__main__":
    unittest.main()
