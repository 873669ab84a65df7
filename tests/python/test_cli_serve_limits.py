"""`kelo serve` under a limit of address space and beside runs waiting on slow servers, through the real
program, webhooks on 127.0.0.1 and a real MCP server child."""

import json
import os
import resource
import sqlite3
import threading
import unittest
import urllib.request

from test_cli_serve import NO_LLM, ProjectDir, Serve, free_port, wait_until

ALLOW_ALL = "policy:\n  enabled: true\n  allow: ['*']\n"
GIB = 1024 ** 3


class ServeLimits(ProjectDir, unittest.TestCase):
    def setUp(self):
        self.make_project()
        self.serves = []
        self.ports = {}

    def tearDown(self):
        for s in self.serves:
            s.kill()
        self.tmp.cleanup()

    def write_project(self, pipelines, extra=""):
        """project.yml with one http_inbound entry per pipeline name, each on a port of its own."""
        self.ports = {name: free_port() for name in pipelines}
        connectors = "".join(
            f"  - {{type: http_inbound, name: {name}, port: {port}, pipeline: {name},\n"
            "     extract: {stream_id: '$.id', content: '$.text'}}\n" for name, port in self.ports.items())
        self.write("project.yml", "name: p\n" + NO_LLM + ALLOW_ALL + extra + "connectors:\n" + connectors)

    def serve(self, *args, limit=None):
        preexec = (lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))) if limit else None
        s = Serve(self.project, "--all", *args, preexec_fn=preexec)
        self.serves.append(s)
        s.wait_out("press Ctrl+C to stop\n", 60)
        return s

    def post(self, pipeline, stream):
        req = urllib.request.Request(f"http://127.0.0.1:{self.ports[pipeline]}/",
                                     data=json.dumps({"id": stream, "text": stream}).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as resp:
            self.assertEqual(resp.status, 200)

    def post_quietly(self, pipeline, stream):
        """`post` from a thread of its own: a refusal (a serve that ended) shows in what the log holds."""
        try:
            self.post(pipeline, stream)
        except (OSError, AssertionError):
            pass

    def rows(self, kind, stream=None):
        """The payloads of the events of `kind` in the log now (of `stream` when given)."""
        path = os.path.join(self.project, ".kelo", "events.db")
        if not os.path.exists(path):
            return []
        db = sqlite3.connect(path, timeout=30)
        try:
            rows = db.execute("SELECT stream_id, data FROM events WHERE kind_tag = ?", (kind,)).fetchall()
        finally:
            db.close()
        return [json.loads(d)["kind"].get("data") for s, d in rows if stream is None or s == stream]

    def completed(self, stream=None):
        return self.rows("pipeline_completed", stream)

    def test_runs_of_a_wide_shell_level_succeed_under_two_gib_of_address_space(self):
        runs, steps = 32, 17
        self.write_project(["wide"])
        self.write("tools/say.yml", "name: say\ndescription: s\nparameters: {}\n"
                                    "implementation: {kind: shell, command_template: 'sleep 0.1; printf said'}\n")
        self.write("pipelines/wide.yml",
                   "name: wide\nsteps:\n" + "".join(f"  - {{id: s{i}, tool: say}}\n" for i in range(steps)))
        serve = self.serve("--max-concurrent-runs", str(runs), limit=2 * GIB)
        # Posted all at once, so that the runs overlap.
        posts = [threading.Thread(target=self.post_quietly, args=("wide", f"wide{i}")) for i in range(runs)]
        for t in posts:
            t.start()
        for t in posts:
            t.join(120)
        done = wait_until(lambda: len(self.completed()) == runs or serve.proc.poll() is not None, 300,
                          f"{runs} runs to complete")
        self.assertTrue(done)
        self.assertIsNone(serve.proc.poll(), serve.stderr()[-2000:])
        outcomes = [(d["success"], d.get("error")) for d in self.completed()]
        self.assertEqual(outcomes, [(True, None)] * runs, serve.stdout()[-2000:])
        self.assertEqual(serve.stop(timeout=120), 0, serve.stderr()[-2000:])


if __name__ == "__main__":
    unittest.main()
