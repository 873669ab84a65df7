"""`kelo serve` as a child process against temporary projects: connectors, outputs, requests from
other processes, and the orderly shut-down on SIGINT and SIGTERM."""

import collections
import hashlib
import hmac
import http.server
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
MCP_FIXTURE = os.path.join(HERE, "..", "fixtures", "mcp", "server.py")

# A model endpoint nothing listens on: tool-step pipelines never call it.
NO_LLM = "llm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"

SAY_TOOL = ("name: say\ndescription: d\nparameters: {}\n"
            "implementation: {kind: shell, command_template: 'echo said ${args.what}'}\n")


def env():
    full = dict(os.environ)
    full.pop("KELO_VENV_REEXEC", None)
    return full


def kelo(*args, cwd):
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=env(), capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def children(pid):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(name))
    return out


class Collected:
    """A `kelo` child whose output lines are collected as they come, by one thread per stream."""

    def __init__(self, cwd, *args, stdin=subprocess.DEVNULL, text=False, **popen):
        self.proc = subprocess.Popen([sys.executable, "-m", "kelo", *args], cwd=cwd, env=env(), stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=text, **popen)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for r in self.readers:
            r.start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line)


class ProjectDir:
    """A test's project folder `proj` in a temporary directory (`self.tmp`, cleaned up by the test)."""

    def make_project(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.project = os.path.join(self.tmp.name, "proj")
        os.mkdir(self.project)

    def write(self, rel, text):
        path = os.path.join(self.project, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class Serve(Collected):
    """One `kelo serve` child; its output lines are collected as they come."""

    def __init__(self, project, *args, stdin=subprocess.DEVNULL, **popen):
        super().__init__(project, "serve", *args, stdin=stdin, text=True, **popen)

    def stdout(self):
        return "".join(self.out)

    def stderr(self):
        return "".join(self.err)

    def wait_out(self, text, timeout=30.0):
        wait_until(lambda: text in self.stdout(), timeout, f"{text!r} in {self.stdout()!r} / {self.stderr()!r}")

    def stop(self, signo=signal.SIGINT, timeout=60):
        self.proc.send_signal(signo)
        code = self.proc.wait(timeout)
        self._close()
        return code

    def _close(self):
        for r in self.readers:
            r.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if not self.proc.stdout.closed:
            self._close()


class Recorder(http.server.ThreadingHTTPServer):
    """A local HTTP server: `answer(handler, body)` gives (status, body bytes); every request is kept."""
    daemon_threads = True

    def __init__(self, answer):
        super().__init__(("127.0.0.1", 0), RecorderHandler)
        self.answer = answer
        self.requests = []
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


class RecorderHandler(http.server.BaseHTTPRequestHandler):
    def handle_any(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0) or 0))
        self.server.requests.append((self.command, self.path, dict(self.headers), body))
        status, data = self.server.answer(self, body)
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass

    do_GET = do_POST = handle_any

    def log_message(self, *args):
        pass


class ServeTest(ProjectDir, unittest.TestCase):
    def setUp(self):
        self.make_project()
        self.serves = []
        self.servers = []

    def tearDown(self):
        for s in self.serves:
            s.kill()
        for s in self.servers:
            s.close()
        self.tmp.cleanup()

    def tool_project(self, extra=""):
        self.write("project.yml", "name: p\n" + NO_LLM + "policy: {enabled: true, allow: ['echo *']}\n" + extra)
        self.write("tools/say.yml", SAY_TOOL)
        for name in ("triage", "other"):
            self.write(f"pipelines/{name}.yml",
                       f"name: {name}\nsteps:\n  - {{id: s, tool: say, args: {{what: '${{inputs.message}}'}}}}\n")

    def serve(self, *args, stdin=subprocess.DEVNULL):
        s = Serve(self.project, *args, stdin=stdin)
        self.serves.append(s)
        return s

    def recorder(self, answer):
        r = Recorder(answer)
        self.servers.append(r)
        return r

    def events(self):
        path = os.path.join(self.project, ".kelo", "events.db")
        if not os.path.exists(path):
            return []
        db = sqlite3.connect(path, timeout=10)
        try:
            rows = db.execute("SELECT stream_id, kind_tag, source, correlation_id, causation_id, data FROM events "
                              "ORDER BY id").fetchall()
        finally:
            db.close()
        return [{"stream": r[0], "kind": r[1], "source": r[2], "corr": r[3], "cause": r[4],
                 "data": json.loads(r[5])["kind"].get("data")} for r in rows]

    def completions(self, stream=None):
        return [e for e in self.events() if e["kind"] == "pipeline_completed" and (stream is None or e["stream"] == stream)]

    def assert_orderly_stop(self, serve, signo):
        kids = children(serve.proc.pid)
        self.assertEqual(serve.stop(signo), 0, serve.stdout() + serve.stderr())
        self.assertIn("\nshutting down\u2026\n", serve.stdout())
        self.assertNotIn("Traceback", serve.stderr())
        for pid in kids:
            wait_until(lambda: not alive(pid), 5, f"child {pid} to end")
        # Every request was answered by exactly one completion on its stream, of its correlation
        # when it had one.
        events = self.events()
        requests = [e for e in events if e["kind"] == "pipeline_requested"]
        closed = [e for e in events if e["kind"] == "pipeline_completed"]
        self.assertEqual(collections.Counter(e["stream"] for e in requests),
                         collections.Counter(e["stream"] for e in closed))
        closed_corrs = collections.Counter(e["corr"] for e in closed)
        for e in requests:
            if e["corr"] is not None:
                self.assertEqual(closed_corrs[e["corr"]], 1, e)
        runs = [json.loads(line) for line in kelo("runs", "--raw", cwd=self.project).stdout.splitlines()]
        self.assertNotIn("running", [r["status"] for r in runs])
        r = kelo("verify", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_refusals_start_nothing(self):
        r = kelo("serve", "triage", cwd=self.project)
        self.assertEqual((r.returncode, r.stderr),
                         (1, f"error: no project.yml found in {self.project}. Run `kelo init` first.\n"))
        self.write("project.yml", "name: p\n" + NO_LLM)
        cases = [
            ([], "error: missing pipeline name. Pass one or more pipeline names, or `--all`.\n"),
            (["--all"], "error: --all requires at least one pipeline in the project\n"),
            (["zz", "x"], "error: pipeline(s) not found: x, zz. Available: (none)\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r = kelo("serve", *args, cwd=self.project)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", expected))
        self.tool_project()
        r = kelo("serve", "zz", "x", "triage", "x", cwd=self.project)
        self.assertEqual(r.stderr, "error: pipeline(s) not found: x, zz. Available: other, triage\n")
        # A bad outputs: entry fails the start-up after the inputs had started; nothing is left.
        port = free_port()
        self.write("project.yml", "name: p\n" + NO_LLM + "connectors:\n"
                   f"  - {{type: http_inbound, port: {port}, extract: {{stream_id: '$.s', content: '$.c'}}}}\n"
                   "outputs:\n  - {type: cron, cron: '* * * * * *'}\n")
        r = kelo("serve", "--all", cwd=self.project)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "error: outputs: unknown plugin type 'cron'\n")
        # Its only connector cannot bind: a serve nothing of the project can feed refuses to go on.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            self.write("project.yml", "name: p\n" + NO_LLM + "connectors:\n"
                       f"  - {{type: http_inbound, name: hook, port: {port}, pipeline: triage,\n"
                       "     extract: {stream_id: '$.s', content: '$.c'}}\n")
            r = kelo("serve", "triage", cwd=self.project)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertTrue(lines[0].startswith(f"hook: failed to bind listener on 127.0.0.1:{port}: "), lines[0])
        self.assertEqual(lines[1], "error: every connector failed to start (causes above), so none can request "
                                   "runs: fix them (each serve needs a port of its own for a webhook), or remove "
                                   "them from project.yml to serve only requests other processes append to the log")

    def test_cron_requests_and_http_post_output_then_sigterm(self):
        sink = self.recorder(lambda h, body: (200, b"{}"))
        self.tool_project(
            "connectors:\n"
            "  - {type: cron, name: ticker, cron: '* * * * * *', pipeline: triage, inputs: {message: tick}}\n"
            "  - {type: http_inbound, name: taken, port: PORT, extract: {stream_id: '$.s', content: '$.c'}}\n"
            "outputs:\n"
            f"  - {{type: http_post, url: 'http://127.0.0.1:{sink.server_port}/hook', on: [PipelineCompleted],\n"
            "     body_template: '{{ event.stream_id }} {{ event.success }} {{ event.final_output }}'}\n")
        # The second connector cannot bind: it is reported once and the rest serve on.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            with open(os.path.join(self.project, "project.yml")) as f:
                text = f.read()
            self.write("project.yml", text.replace("PORT", str(taken.getsockname()[1])))
            serve = self.serve("triage", "--poll-interval-ms", "250", "--max-concurrent-runs", "3")
            serve.wait_out("press Ctrl+C to stop\n")
            self.assertTrue(serve.stdout().startswith(
                "kelo serve: listening for PipelineRequested events targeting triage\n"
                f"  store: {os.path.join(self.project, '.kelo', 'events.db')}\n"
                "  poll:  250ms\n  runs:  3 at once, more wait in arrival order\n  press Ctrl+C to stop\n"
                "  note:  runtime.context not set \u2014 using engine defaults; see docs/context.md for chat/coding "
                "profiles\n"), serve.stdout())
            self.assertNotIn("hint:", serve.stdout())
            wait_until(lambda: len(sink.requests) >= 2, 30, "two deliveries")
            errors = [line for line in serve.err if line.startswith("taken: ")]
            self.assertEqual(len(errors), 1, serve.stderr())
            self.assertTrue(errors[0].startswith("taken: failed to bind listener on 127.0.0.1:"), errors[0])
            self.assert_orderly_stop(serve, signal.SIGTERM)

        method, path, _, body = sink.requests[0]
        self.assertEqual((method, path), ("POST", "/hook"))
        self.assertEqual(body.decode(), "ticker true said tick")
        done = self.completions("ticker")
        self.assertGreaterEqual(len(done), 2)
        self.assertTrue(all(e["source"] == "kelo-serve" and e["cause"] is None for e in done))
        self.assertIn(f"  -> received PipelineRequested for 'triage' (corr={done[0]['corr']}, stream=ticker)\n",
                      serve.out)
        self.assertTrue(os.path.exists(os.path.join(self.project, ".kelo", "connectors.db")))

    def test_a_file_output_that_cannot_append_says_so_once_per_streak(self):
        os.makedirs(os.path.join(self.project, "notes"))
        self.tool_project(
            "connectors:\n"
            "  - {type: cron, name: ticker, cron: '* * * * * *', pipeline: triage, inputs: {message: tick}}\n"
            "outputs:\n"
            "  - {type: file_append, name: replies, path: no-such-dir/replies.log, on: [PipelineCompleted],\n"
            "     template: '{{ event.final_output }}'}\n"
            "  - {type: file_append, name: notes, path: notes/replies.log, on: [PipelineCompleted],\n"
            "     template: '{{ event.final_output }}'}\n")
        serve = self.serve("--all")
        serve.wait_out("press Ctrl+C to stop\n")
        missing = os.strerror(2)

        def outcomes(sink, kind):
            return [e for e in self.events() if e["kind"] == kind and e["data"]["sink"] == sink]

        def said(sink):
            return [line for line in serve.err if line.startswith(sink + ": ")]

        def failed_after(sink, n):
            wait_until(lambda: len(outcomes(sink, "outbound_failed")) >= n, 60, f"{n} failed appends of {sink}")

        def delivered_after(n):
            wait_until(lambda: len(outcomes("notes", "outbound_dispatched")) >= n, 60, f"{n} appends of notes")

        # Said at start where it shows; each failure is in the log.
        failed_after("replies", 2)
        self.assertTrue(outcomes("replies", "outbound_failed")[0]["data"]["reason"].startswith(
            "open " + os.path.join(self.project, "no-such-dir", "replies.log") + ": "))
        # Writable at start: said at the first failure of each streak.
        delivered_after(1)
        notes = os.path.join(self.project, "notes")
        for streak in (1, 2):
            os.rename(notes, notes + ".away")
            failed_after("notes", 2 * streak)
            wait_until(lambda: len(said("notes")) >= streak, 30, f"streak {streak} said")
            os.rename(notes + ".away", notes)
            delivered_after(len(outcomes("notes", "outbound_dispatched")) + 1)
        self.assert_orderly_stop(serve, signal.SIGTERM)
        # Once for each streak, however many appends failed in it.
        self.assertEqual(said("replies"), [f"replies: cannot append to no-such-dir/replies.log: {missing}; its events "
                                           "are logged as OutboundFailed\n"])
        self.assertEqual(said("notes"), [f"notes: cannot append to notes/replies.log: {missing}; its events are "
                                         "logged as OutboundFailed\n"] * 2)
        self.assertFalse(os.path.exists(os.path.join(self.project, "no-such-dir")))

    def test_webhooks_with_bearer_and_hmac(self):
        bearer_port, hmac_port = free_port(), free_port()
        self.tool_project(
            "connectors:\n"
            f"  - {{type: http_inbound, name: hook, port: {bearer_port}, path: /in, pipeline: triage,\n"
            "     auth: {type: bearer, token: s3cret}, extract: {stream_id: '$.id', content: '$.text'}}\n"
            f"  - {{type: http_inbound, name: signed, port: {hmac_port}, pipeline: triage,\n"
            "     auth: {type: hmac, header: X-Sig, secret: k3y, prefix: 'sha256='},\n"
            "     extract: {stream_id: '$.id', content: '$.text'}}\n")
        serve = self.serve("triage")
        serve.wait_out("press Ctrl+C to stop\n")

        def post(port, path, payload, headers):
            data = json.dumps(payload).encode()
            req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method="POST",
                                         headers={"Content-Type": "application/json", **headers(data)})
            try:
                with urllib.request.urlopen(req, timeout=10) as resp:
                    return resp.status
            except urllib.error.HTTPError as e:
                return e.code

        sign = lambda key: lambda data: {"X-Sig": "sha256=" + hmac.new(key, data, hashlib.sha256).hexdigest()}
        cases = [
            (bearer_port, "/in", "b-0", lambda d: {}, 401),
            (bearer_port, "/in", "b-0", lambda d: {"Authorization": "Bearer wrong"}, 401),
            (bearer_port, "/in", "b-1", lambda d: {"Authorization": "Bearer s3cret"}, 200),
            (hmac_port, "/", "h-0", sign(b"wrong"), 401),
            (hmac_port, "/", "h-1", sign(b"k3y"), 200),
        ]
        for port, path, stream, headers, status in cases:
            with self.subTest(stream=stream, status=status):
                self.assertEqual(post(port, path, {"id": stream, "text": f"from {stream}"}, headers), status)
        for stream in ("b-1", "h-1"):
            done = wait_until(lambda: self.completions(stream), 30, f"completion on {stream}")
            self.assertEqual(len(done), 1)
            self.assertTrue(done[0]["data"]["success"])
            self.assertEqual(done[0]["data"]["final_output"], f"said from {stream}")
        self.assertFalse([e for e in self.events() if e["stream"] in ("b-0", "h-0")])
        self.assert_orderly_stop(serve, signal.SIGINT)
        self.assertNotIn("s3cret", serve.stdout() + serve.stderr())

    def test_runs_waiting_for_approval_leave_the_others_to_run(self):
        # One more waiting run than the runs at once and the step threads of the process: each holding
        # its slot, nothing else would run until the questions time out.
        waiting = 17
        gate_port, plain_port = free_port(), free_port()
        self.write("project.yml",
                   "name: p\n" + NO_LLM +
                   "connectors:\n"
                   f"  - {{type: http_inbound, name: gate, port: {gate_port}, pipeline: gated,\n"
                   "     extract: {stream_id: '$.id', content: '$.text'}}\n"
                   f"  - {{type: http_inbound, name: plain, port: {plain_port}, pipeline: plain,\n"
                   "     extract: {stream_id: '$.id', content: '$.text'}}\n")
        self.write("tools/ask.yml", "name: ask\ndescription: a\nparameters: {}\nrequires_approval: true\n"
                   "implementation: {kind: shell, command_template: 'printf granted'}\n")
        self.write("pipelines/gated.yml", "name: gated\nsteps:\n  - {id: s, tool: ask}\n")
        self.write("pipelines/plain.yml", "name: plain\nsteps:\n  - {id: s, tool: read_file, args: {path: data.txt}}\n")
        self.write("data.txt", "payload\n")
        serve = self.serve("--all", "--max-concurrent-runs", "16", "--approval", "terminal", stdin=subprocess.PIPE)
        serve.wait_out("press Ctrl+C to stop\n")

        def post(port, stream):
            req = urllib.request.Request(f"http://127.0.0.1:{port}/", data=json.dumps({"id": stream, "text": "t"}).encode(),
                                         method="POST", headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=30) as resp:
                self.assertEqual(resp.status, 200)

        kinds = lambda kind: [e for e in self.events() if e["kind"] == kind]
        for i in range(waiting):
            post(gate_port, f"gate-{i}")
        wait_until(lambda: len(kinds("approval_requested")) == waiting, 60, f"{waiting} approval requests")
        post(plain_port, "plain-1")
        done = wait_until(lambda: self.completions("plain-1"), 60, "the plain run to complete")
        self.assertTrue(done[0]["data"]["success"], done)
        # It ran while every question was still open (they time out after minutes).
        self.assertEqual(kinds("approval_granted") + kinds("approval_denied"), [])
        self.assertEqual([e["stream"] for e in self.completions()], ["plain-1"])

        # The waiting runs are still answered: one line a prompt, in the order they were asked.
        serve.proc.stdin.write("y\n" * waiting)
        serve.proc.stdin.flush()
        wait_until(lambda: len(self.completions()) == waiting + 1, 60, "the approved runs to complete")
        gated = [e for e in self.completions() if e["stream"].startswith("gate-")]
        self.assertEqual(sorted(e["stream"] for e in gated), sorted(f"gate-{i}" for i in range(waiting)))
        self.assertEqual({(e["data"]["success"], e["data"]["final_output"]) for e in gated}, {(True, "granted")})
        self.assertEqual(len(kinds("approval_granted")), waiting)
        serve.proc.stdin.close()
        self.assert_orderly_stop(serve, signal.SIGINT)

    def test_http_poll_source_with_a_persisted_cursor(self):
        items = [{"id": 1, "stream": "poll-1", "text": "one"}, {"id": 2, "stream": "poll-2", "text": "two"}]

        def answer(handler, body):
            since = 0
            if "since=" in handler.path:
                since = int(handler.path.split("since=")[1].split("&")[0])
            return 200, json.dumps({"items": [i for i in items if i["id"] >= since]}).encode()

        feed = self.recorder(answer)
        self.tool_project(
            "connectors:\n"
            f"  - {{type: http_poll, name: feed, url: 'http://127.0.0.1:{feed.server_port}/items', interval_secs: 1,\n"
            "     pipeline: triage, extract: {items: '$.items[*]', stream_id: '$.stream', content: '$.text'},\n"
            "     cursor: {param: since, from_item: '$.id', plus_one: true}}\n")
        serve = self.serve("triage")
        serve.wait_out("press Ctrl+C to stop\n")
        for stream, text in (("poll-1", "one"), ("poll-2", "two")):
            done = wait_until(lambda: self.completions(stream), 30, f"completion on {stream}")
            self.assertEqual(done[0]["data"]["final_output"], f"said {text}")
        wait_until(lambda: len(feed.requests) >= 3, 30, "three polls")
        self.assertIn("since=3", feed.requests[-1][1])
        self.assert_orderly_stop(serve, signal.SIGTERM)
        for stream in ("poll-1", "poll-2"):
            self.assertEqual(len(self.completions(stream)), 1)
        db = sqlite3.connect(os.path.join(self.project, ".kelo", "connectors.db"))
        self.assertEqual(db.execute("SELECT cursor FROM connector_cursors WHERE name = 'feed'").fetchone(), ("3",))
        db.close()

    def test_a_failing_poll_is_reported_once_per_streak(self):
        # Over the query budget: two million items.
        huge = json.dumps({"result": [0] * 2_000_000}).encode()
        small = json.dumps({"result": [{"kind": "skip", "s": "no", "c": "x"},
                                       {"kind": "go", "s": "poll-ok", "c": "passed"}]}).encode()
        answers = [(200, huge)] * 3 + [(500, b"{}"), (200, small)]

        def answer(handler, body):
            return answers.pop(0) if answers else (200, b'{"result": []}')

        feed = self.recorder(answer)
        self.tool_project(
            "connectors:\n"
            f"  - {{type: http_poll, name: feed, url: 'http://127.0.0.1:{feed.server_port}/items', interval_secs: 1,\n"
            "     pipeline: triage, filter: {$.kind: {equals: go}},\n"
            "     extract: {items: '$.result[*]', stream_id: '$.s', content: '$.c'}}\n")
        serve = self.serve("triage")
        recovered = "feed: poll succeeded again after 4 failed polls\n"
        wait_until(lambda: recovered in serve.stderr(), 90, f"{recovered!r} in {serve.stderr()!r}")
        done = wait_until(lambda: self.completions("poll-ok"), 30, "the passed item's run")
        self.assertEqual(done[0]["data"]["final_output"], "said passed")
        wait_until(lambda: len(feed.requests) >= 7, 30, "two polls after the recovery")
        self.assert_orderly_stop(serve, signal.SIGTERM)
        # One line when the streak began (with the query's error, not the later HTTP one), one at its end.
        self.assertEqual([line for line in serve.err if line.startswith("feed: ")], [
            "feed: poll failed: extract.items: query takes in more than 1000000 nodes; its items are skipped, "
            "polling goes on every 1s\n",
            recovered])
        self.assertEqual([e["stream"] for e in self.events() if e["kind"] == "pipeline_requested"], ["poll-ok"])

    def test_requests_from_other_processes_are_served_once(self):
        self.tool_project()
        serve = self.serve("triage", "--poll-interval-ms", "100")
        hint = ("  hint:  no connector of project.yml targets `triage`: its runs start only from requests other "
                "processes append to the log (`kelo run` runs its own)\n")
        serve.wait_out(hint)
        self.assertTrue(serve.stdout().startswith(
            "kelo serve: listening for PipelineRequested events targeting triage\n"
            f"  store: {os.path.join(self.project, '.kelo', 'events.db')}\n"
            "  poll:  100ms\n"), serve.stdout())
        self.assertIn("  press Ctrl+C to stop\n  note:  runtime.context not set", serve.stdout())
        store = os.path.join(self.project, ".kelo", "events.db")
        script = (
            "import sys\nfrom kelo import Event, EventStore\n"
            "store = EventStore(sys.argv[1])\n"
            "for stream, pipeline in (('ext-1', 'triage'), ('ext-2', 'other')):\n"
            "    store.append(Event(stream, {'type': 'PipelineRequested', 'data': "
            "{'pipeline': pipeline, 'inputs': {'message': stream}}}, 'script'))\n")
        r = subprocess.run([sys.executable, "-c", script, store], env=env(), capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        done = wait_until(lambda: self.completions("ext-1"), 30, "the appended request to be served")
        self.assertEqual(done[0]["data"]["final_output"], "said ext-1")
        # A run of `kelo run` in another process is its own driver's: not served again.
        r = kelo("run", "triage", "-i", "message=own", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        own = [e for e in self.events() if e["kind"] == "pipeline_requested" and e["source"] == "engine"]
        self.assertEqual(len(own), 1)
        time.sleep(1.5)  # well over the poll interval
        self.assertEqual([e["source"] for e in self.completions(own[0]["stream"])], ["engine"])
        self.assertEqual(len(self.completions("ext-1")), 1)
        self.assertEqual(self.completions("ext-2"), [])
        received = [line for line in serve.out if "received PipelineRequested" in line]
        self.assertEqual(len(received), 1, received)
        self.assertIn("stream=ext-1)", received[0])
        stop = serve.stop(signal.SIGINT)
        self.assertEqual(stop, 0, serve.stderr())
        r = kelo("verify", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_interrupt_closes_runs_in_flight_and_stops_children(self):
        release = threading.Event()
        started = threading.Event()

        def stall(handler, body):
            started.set()
            release.wait(60)  # answers only after the test is over
            return 500, b"{}"

        model = self.recorder(stall)
        self.addCleanup(release.set)
        pid_file = os.path.join(self.tmp.name, "mcp.pid")
        self.write("project.yml",
                   "name: p\n"
                   f"llm: {{provider: openai, model: m, base_url: 'http://127.0.0.1:{model.server_port}/v1', "
                   "api_key: k}\n"
                   "mcp_servers:\n"
                   f"  - {{name: fx, command: [{json.dumps(sys.executable)}, {json.dumps(MCP_FIXTURE)}, "
                   f"--pid-file, {json.dumps(pid_file)}]}}\n"
                   "runtime: {}\n")
        self.write("agents/thinker.yml", "name: thinker\ndescription: d\ntools: []\n")
        self.write("pipelines/think.yml", "name: think\nsteps:\n  - {id: t, agent: thinker, task: '${inputs.message}'}\n")
        for signo in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signo):
                started.clear()
                serve = self.serve("--all")
                serve.wait_out("press Ctrl+C to stop\n")
                self.assertNotIn("note:", serve.stdout())
                mcp_pid = int(wait_until(lambda: read_text(pid_file).strip(), 10, "the MCP server's pid"))
                self.assertIn(mcp_pid, children(serve.proc.pid))
                stream = f"ask-{signo}"
                script = ("import sys\nfrom kelo import Event, EventStore\n"
                          "EventStore(sys.argv[1]).append(Event(sys.argv[2], {'type': 'PipelineRequested', 'data': "
                          "{'pipeline': 'think', 'inputs': {'message': 'hm'}}}, 'script'))\n")
                subprocess.run([sys.executable, "-c", script, os.path.join(self.project, ".kelo", "events.db"),
                                stream], env=env(), check=True, timeout=60)
                wait_until(started.is_set, 30, "the model call")
                self.assert_orderly_stop(serve, signo)
                self.assertFalse(alive(mcp_pid))
                done = self.completions(stream)
                self.assertEqual(len(done), 1)
                self.assertFalse(done[0]["data"]["success"])
                kinds = [e["kind"] for e in self.events() if e["stream"] == stream]
                self.assertIn("workflow_completed", kinds)
                shutdown = [e for e in self.events() if e["kind"] == "mcp_server_disconnected"]
                self.assertEqual(shutdown[-1]["data"], {"server": "fx", "reason": "shutdown"})
                os.remove(pid_file)


if __name__ == "__main__":
    unittest.main()
