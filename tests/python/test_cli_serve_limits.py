"""`kelo serve` under a limit of address space and beside runs waiting on slow servers, through the real
program, webhooks on 127.0.0.1, a real MCP server child and an HTTP tool's server on 127.0.0.1."""

import http.server
import json
import os
import resource
import sqlite3
import sys
import threading
import unittest
import urllib.request

from test_cli_serve import NO_LLM, ProjectDir, Serve, free_port, wait_until

ALLOW_ALL = "policy:\n  enabled: true\n  allow: ['*']\n"
GIB = 1024 ** 3

# An MCP server over stdio with one tool, `wait`: it counts each call it receives (a line in the file
# `calls`) and answers none until the file `go` appears, then all of them; it ends with its input, or
# after ten minutes at most.
SLOW_SERVER = r'''
import json, os, select, sys, time
calls, pending, buf = open("calls", "a"), [], b""
def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()
end = time.monotonic() + 600
while time.monotonic() < end:
    if pending and os.path.exists("go"):
        for i in pending:
            send({"jsonrpc": "2.0", "id": i, "result": {"content": [{"type": "text", "text": "waited"}]}})
        pending = []
    ready, _, _ = select.select([sys.stdin], [], [], 0.05)
    if not ready:
        continue
    chunk = os.read(sys.stdin.fileno(), 65536)
    if not chunk:
        break
    buf += chunk
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        msg = json.loads(line)
        if "id" not in msg:
            continue
        if msg["method"] == "initialize":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": "2024-11-05", "capabilities": {},
                                                                 "serverInfo": {"name": "slow", "version": "1"}}})
        elif msg["method"] == "tools/list":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [
                {"name": "wait", "description": "w", "inputSchema": {"type": "object"}}]}})
        elif msg["method"] == "tools/call":
            calls.write("call\n")
            calls.flush()
            pending.append(msg["id"])
'''


class HeldServer(http.server.ThreadingHTTPServer):
    """An HTTP tool's server on 127.0.0.1: counts the requests it receives and answers none until
    `release` is set (at most ten minutes)."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), HeldHandler)
        self.lock = threading.Lock()
        self.received = 0
        self.release = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class HeldHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with self.server.lock:
            self.server.received += 1
        self.server.release.wait(600)
        body = b"fetched"
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the client went meanwhile

    def log_message(self, *args):
        pass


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

    def write_waiting_project(self):
        """Pipelines `waits` (one call to the slow MCP server) and `plain` (one read_file step)."""
        self.write("slow_server.py", SLOW_SERVER)
        self.write_project(["waits", "plain"], "mcp_servers:\n"
                           f"  - {{name: srv, command: [{json.dumps(sys.executable)}, slow_server.py], allow: [wait], "
                           "call_timeout_secs: 600}\n")
        self.write("pipelines/waits.yml", "name: waits\nsteps:\n  - {id: s, tool: mcp__srv__wait}\n")
        self.write("pipelines/plain.yml", "name: plain\nsteps:\n  - {id: s, tool: read_file, args: {path: data.txt}}\n")
        self.write("data.txt", "payload\n")

    def calls(self):
        try:
            with open(os.path.join(self.project, "calls")) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def test_a_plain_run_completes_beside_a_hundred_waiting_mcp_calls(self):
        waits = 100
        self.write_waiting_project()
        serve = self.serve("--max-concurrent-runs", "4")
        for i in range(waits):
            self.post("waits", f"wait{i}")
        wait_until(lambda: self.calls() == waits, 120, f"{waits} calls at the server")
        self.post("plain", "plain")
        done = wait_until(lambda: self.completed("plain"), 60, "the plain run")
        self.assertEqual([(d["success"], d["final_output"]) for d in done], [(True, "payload\n")])
        # Not one of the calls was answered meanwhile: the plain run went past all of them.
        self.assertEqual(len(self.completed()), 1)
        self.assertNotIn("for a free slot", serve.stdout())
        open(os.path.join(self.project, "go"), "w").close()
        wait_until(lambda: len(self.completed()) == waits + 1, 120, "the waiting runs")
        outcomes = [(d["success"], d["final_output"]) for d in self.completed()]
        self.assertEqual(outcomes.count((True, "waited")), waits, outcomes)
        self.assertEqual(serve.stop(timeout=120), 0, serve.stderr()[-2000:])

    def test_a_plain_run_completes_beside_a_hundred_waiting_http_requests(self):
        waits = 100
        held = HeldServer()
        self.addCleanup(held.close)
        self.write_project(["fetches", "plain"])
        self.write("tools/fetch.yml", "name: fetch\ndescription: f\nparameters: {type: object, properties: {}}\n"
                                      f"implementation: {{kind: http, method: GET, "
                                      f"url: 'http://127.0.0.1:{held.server_port}/page'}}\n")
        self.write("pipelines/fetches.yml", "name: fetches\nsteps:\n  - {id: s, tool: fetch}\n")
        self.write("pipelines/plain.yml", "name: plain\nsteps:\n  - {id: s, tool: read_file, args: {path: data.txt}}\n")
        self.write("data.txt", "payload\n")
        serve = self.serve("--max-concurrent-runs", "4")
        for i in range(waits):
            self.post("fetches", f"fetch{i}")
        wait_until(lambda: held.received == waits, 120, f"{waits} requests at the server")
        self.post("plain", "plain")
        done = wait_until(lambda: self.completed("plain"), 60, "the plain run")
        self.assertEqual([(d["success"], d["final_output"]) for d in done], [(True, "payload\n")])
        self.assertEqual(len(self.completed()), 1)
        held.release.set()
        wait_until(lambda: len(self.completed()) == waits + 1, 120, "the waiting runs")
        outcomes = [(d["success"], d["final_output"]) for d in self.completed()]
        self.assertEqual(outcomes.count((True, "fetched")), waits, outcomes)
        self.assertEqual(serve.stop(timeout=120), 0, serve.stderr()[-2000:])

    def test_runs_held_back_by_mcp_calls_past_the_parked_bound_are_said(self):
        # 1024 waiting calls give their slot back; the next two keep theirs, so a request after them waits.
        waits = 1024 + 2
        self.write_waiting_project()
        serve = self.serve("--max-concurrent-runs", "2")
        for i in range(waits):
            self.post("waits", f"wait{i}")
        wait_until(lambda: self.calls() == waits, 600, f"{waits} calls at the server")
        self.post("plain", "held")
        serve.wait_out("  -> 1 run waits for a free slot: 2 waits for a human or a server hold 2 of the 2 slots, "
                       "past the 1024 waits that gave theirs back\n", 60)
        self.assertEqual(self.completed(), [])
        open(os.path.join(self.project, "go"), "w").close()
        done = wait_until(lambda: self.completed("held"), 300, "the held run")
        self.assertEqual([(d["success"], d["final_output"]) for d in done], [(True, "payload\n")])
        self.assertEqual(serve.stop(timeout=300), 0, serve.stderr()[-2000:])


if __name__ == "__main__":
    unittest.main()
