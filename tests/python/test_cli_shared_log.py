"""Several kelo processes on one log: first opens at once, serves that share the requests (each runs once,
also when one of them is killed), and a closer that clears thousands of ended owners under a small
descriptor limit."""

import collections
import json
import os
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import unittest
import urllib.request

from test_cli_serve import Collected, ProjectDir, env, free_port, kelo, wait_until

ENDED = "interrupted: the process running it ended"
NO_LLM = "llm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
POLICY = ("policy:\n  enabled: true\n  allow: ['*']\n"
          "contracts:\n  file_write:\n    allowed_dirs: ['./']\n")


def listening(port):
    with socket.socket() as s:
        s.settimeout(10)
        return s.connect_ex(("127.0.0.1", port)) == 0


class ServeOn(Collected):
    """A `kelo serve` child whose webhook listens on `port` (the project reads it from HOOK_PORT)."""

    def __init__(self, project, port, *args):
        self.port = port
        extra = dict(env(), HOOK_PORT=str(port))
        self.proc = subprocess.Popen([sys.executable, "-m", "kelo", "serve", *args], cwd=project, env=extra,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for r in self.readers:
            r.start()

    def text(self):
        return "".join(self.out) + "".join(self.err)

    def wait_ready(self):
        wait_until(lambda: "press Ctrl+C to stop\n" in "".join(self.out), 60, f"serve ready: {self.text()!r}")

    def finish(self, signo=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(signo)
        code = self.proc.wait(120)
        self.close()
        return code

    def close(self):
        for r in self.readers:
            r.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class SharedLogTest(ProjectDir, unittest.TestCase):
    def setUp(self):
        self.make_project()
        self.children = []
        self.log_path = os.path.join(self.project, ".kelo", "events.db")

    def tearDown(self):
        for c in self.children:
            if c.proc.poll() is None:
                c.proc.kill()
                c.proc.wait(30)
            if not c.proc.stdout.closed:
                c.close()
        self.tmp.cleanup()

    def events(self):
        db = sqlite3.connect(self.log_path, timeout=30)
        try:
            rows = db.execute("SELECT stream_id, kind_tag, correlation_id, data, event_id FROM events "
                              "ORDER BY id").fetchall()
        finally:
            db.close()
        # A request recorded without a correlation is run under its own event id.
        return [{"stream": r[0], "kind": r[1], "corr": r[2] or r[4], "data": json.loads(r[3])["kind"].get("data")}
                for r in rows]

    def test_forty_first_opens_of_a_new_log_at_once(self):
        self.write("project.yml", "name: p\n" + NO_LLM + POLICY)
        self.write("tools/say.yml", "name: say\ndescription: d\nparameters: {}\n"
                                    "implementation: {kind: shell, command_template: 'echo said'}\n")
        self.write("pipelines/say.yml", "name: say\nsteps:\n  - {id: s, tool: say}\n")
        # Two rounds, each on a new log.
        for n in range(2):
            with self.subTest(round=n):
                shutil.rmtree(os.path.join(self.project, ".kelo"), ignore_errors=True)
                self.first_opens(os.path.join(self.tmp.name, f"round-{n}"))

    def first_opens(self, gate):
        os.mkdir(gate)
        go = os.path.join(gate, "go")
        # Each child loads kelo, says it is ready, and waits for the same file, so that their opens of the new
        # log meet.
        child = ("import os, sys, time\nfrom kelo import _kelo_core\n"
                 "open(sys.argv[2], 'w').close()\n"
                 "deadline = time.monotonic() + 120\n"
                 "while not os.path.exists(sys.argv[1]) and time.monotonic() < deadline:\n    time.sleep(0.001)\n"
                 "_kelo_core.cli_main(['kelo', 'run', 'say'])\n")
        procs = [subprocess.Popen([sys.executable, "-c", child, go, os.path.join(gate, f"ready-{i}")],
                                  cwd=self.project, env=env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
                 for i in range(40)]
        try:
            wait_until(lambda: len(os.listdir(gate)) == 40 or any(p.poll() is not None for p in procs), 120,
                       "40 children ready")
            with open(go, "w"):
                pass
            results = [(p.wait(180), p.stdout.read(), p.stderr.read()) for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait(30)
                p.stdout.close()
                p.stderr.close()
        failed = [r for r in results if r[0] != 0]
        self.assertEqual(failed, [])
        self.assertTrue(all("said" in out for _, out, _ in results))
        db = sqlite3.connect(self.log_path, timeout=30)
        try:
            columns = [row[1] for row in db.execute("PRAGMA table_info(events)")]
            tables = [row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                                   "AND name NOT LIKE 'sqlite_%'")]
        finally:
            db.close()
        self.assertEqual(tables, ["events"])
        self.assertEqual(collections.Counter(columns)["prev_hash"], 1)
        self.assertEqual(collections.Counter(columns)["hash"], 1)
        done = [e for e in self.events() if e["kind"] == "pipeline_completed"]
        self.assertEqual(len(done), 40)
        r = kelo("verify", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    # Serves that share one log.

    def serve_project(self):
        """Pipeline `note` appends its message to runs.log; `probe_*` answer a request only one serve takes."""
        self.write("project.yml", "name: p\n" + NO_LLM + POLICY +
                   "connectors:\n"
                   "  - {type: http_inbound, name: hook, port: ${env.HOOK_PORT}, pipeline: note,\n"
                   "     extract: {stream_id: '$.s', content: '$.t'}}\n"
                   "  - {type: cron, name: ticker, cron: '* * * * * *', pipeline: note, inputs: {message: tick}}\n")
        # The message "hold" keeps its run going until the file `gate` appears (at most two minutes).
        self.write("tools/note.yml", "name: note\ndescription: d\nparameters: {}\n"
                                     "implementation: {kind: shell, command_template: 'echo ${args.m} >> runs.log; "
                                     "if [ ${args.m} = hold ]; then for i in $(seq 1200); do [ -e gate ] && break; "
                                     "sleep 0.1; done; fi'}\n")
        # A file of the project the steps append to (the walls let a command change it, not make it at the root).
        self.write("runs.log", "")
        self.write("pipelines/note.yml",
                   "name: note\nsteps:\n  - {id: s, tool: note, args: {m: '${inputs.message}'}}\n")
        for name in "abc":
            self.write(f"pipelines/probe_{name}.yml",
                       f"name: probe_{name}\nsteps:\n  - {{id: s, tool: note, args: {{m: 'probe-{name}'}}}}\n")

    def serve_on_a_port_of_its_own(self, name):
        """A serve whose webhook listener holds a fresh port. A port found free can be taken by another
        process before the serve binds it; the serve then says so, and another port is tried."""
        for _ in range(5):
            s = ServeOn(self.project, free_port(), "note", f"probe_{name}", "--poll-interval-ms", "50")
            self.children.append(s)
            s.wait_ready()
            # The bind was tried before the banner; its failure may still be on its way from stderr.
            wait_until(lambda: "hook: failed to bind listener" in s.text() or listening(s.port), 60,
                       f"serve {name} listening on {s.port}")
            if "hook: failed to bind listener" not in s.text():
                return s
            s.finish(signal.SIGKILL)
        self.fail(f"serve {name} found no free port in five tries")

    def start_serves(self):
        """Two serves on two ports and a third on the first one's port (it cannot bind it)."""
        serves = [self.serve_on_a_port_of_its_own("a"), self.serve_on_a_port_of_its_own("b")]
        s = ServeOn(self.project, serves[0].port, "note", "probe_c", "--poll-interval-ms", "50")
        self.children.append(s)
        s.wait_ready()
        serves.append(s)
        wait_until(lambda: "hook: failed to bind listener on 127.0.0.1:" in serves[2].text(), 60,
                   "the third serve's bind failure")
        return serves

    def post(self, port, i):
        body = json.dumps({"s": f"w{i}", "t": f"m{i}"}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/", data=body,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            self.assertEqual(r.status, 200)

    def completed(self, stream):
        return [e for e in self.events() if e["stream"] == stream and e["kind"] == "pipeline_completed"]

    def probe(self, serves):
        """A request for each serve's own probe pipeline, recorded by nobody's connector: once every probe
        is answered, each serve's store watcher has gone past every request before it."""
        code = ("import sys\nfrom kelo import Event, EventStore\n"
                "s = EventStore(sys.argv[1])\n"
                "for name in sys.argv[2:]:\n"
                "    kind = {'type': 'PipelineRequested', 'data': {'pipeline': 'probe_' + name, 'inputs': {}}}\n"
                "    s.append(Event('probe-' + name, kind, 'script'))\n")
        names = [name for name, s in zip("abc", serves) if s is not None]
        r = subprocess.run([sys.executable, "-c", code, self.log_path, *names], env=env(), capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in names:
            wait_until(lambda: self.completed(f"probe-{name}"), 60, f"probe {name} answered")

    def assert_each_request_once(self, lines, interrupted_ok=False):
        events = self.events()
        by_corr = collections.defaultdict(collections.Counter)
        requests = [e for e in events if e["kind"] == "pipeline_requested"]
        for e in events:
            by_corr[e["corr"]][e["kind"]] += 1
        for r in requests:
            counts = by_corr[r["corr"]]
            self.assertEqual(counts["pipeline_requested"], 1, r)
            self.assertEqual(counts["pipeline_completed"], 1, (r, counts))
            self.assertLessEqual(counts["workflow_started"], 1, (r, counts))
            # A tick that comes while its serve stops is closed without a run.
            if not interrupted_ok and r["stream"] != "ticker":
                self.assertEqual(counts["workflow_started"], 1, (r, counts))
        written = collections.Counter(lines)
        ok = {e["corr"] for e in events if e["kind"] == "pipeline_completed" and e["data"]["success"]}
        for r in requests:
            if r["stream"].startswith("w") and r["stream"] != "w-hold":
                message = r["data"]["inputs"]["message"]
                self.assertLessEqual(written[message], 1, message)
                if r["corr"] in ok:
                    self.assertEqual(written[message], 1, message)
        # Every cron tick ran at most once; one that succeeded wrote its line.
        ticks = [r for r in requests if r["stream"] == "ticker"]
        self.assertGreaterEqual(written["tick"], len([r for r in ticks if r["corr"] in ok]))
        self.assertLessEqual(written["tick"], len(ticks))
        return requests

    def kelo_runs(self):
        return subprocess.run([sys.executable, "-m", "kelo", "runs"], cwd=self.project, env=dict(env(), HOOK_PORT="9"),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def runs_log(self):
        try:
            with open(os.path.join(self.project, "runs.log")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def test_serves_sharing_a_log_run_each_request_once(self):
        self.serve_project()
        serves = self.start_serves()
        for i in range(20):
            self.post(serves[i % 2].port, i)
        wait_until(lambda: all(self.completed(f"w{i}") for i in range(20)), 120, "20 webhook runs")
        # The schedules fire once a second each; wait for three ticks rather than assume the time they take.
        wait_until(lambda: len({e["corr"] for e in self.events()
                                if e["stream"] == "ticker" and e["kind"] == "pipeline_requested"}) >= 3,
                   120, "three cron ticks")
        self.probe(serves)
        for s in serves:
            self.assertEqual(s.finish(), 0, s.text())
        requests = self.assert_each_request_once(self.runs_log())
        self.assertEqual(len([r for r in requests if r["stream"].startswith("w")]), 20)
        self.assertEqual(sorted(m for m in self.runs_log() if m.startswith("m")), sorted(f"m{i}" for i in range(20)))
        # Each serve ran its own cron schedule: the ticks of all of them are in the log.
        self.assertGreaterEqual(len({r["corr"] for r in requests if r["stream"] == "ticker"}), 3)
        # The third serve ran nothing of the others': every request it took was its own tick or probe.
        received = [line for line in serves[2].out if "-> received" in line]
        self.assertTrue(all("stream=ticker" in line or "stream=probe-c" in line for line in received), received)

    def test_serves_sharing_a_log_after_one_is_killed(self):
        self.serve_project()
        a, b, c = self.start_serves()
        for i in range(10):
            self.post(a.port if i % 2 == 0 else b.port, i)
        # A run of the first serve is still going when it is killed.
        body = json.dumps({"s": "w-hold", "t": "hold"}).encode()
        urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{a.port}/", data=body), timeout=60).close()
        wait_until(lambda: "hold" in self.runs_log(), 60, "the held run")
        a.proc.kill()
        a.proc.wait(30)
        with open(os.path.join(self.project, "gate"), "w"):
            pass
        for i in range(10, 20):
            self.post(b.port, i)
        wait_until(lambda: all(self.completed(f"w{i}") for i in range(20) if i % 2 or i >= 10), 120,
                   "the webhook runs of the live serve")
        self.probe([None, b, c])
        for s in (b, c):
            self.assertEqual(s.finish(), 0, s.text())
        # The killed serve's runs are closed by the next kelo command, once.
        r = self.kelo_runs()
        self.assertEqual(r.returncode, 0, r.stderr)
        requests = self.assert_each_request_once(self.runs_log(), interrupted_ok=True)
        self.assertEqual(len([r for r in requests if r["stream"].startswith("w")]), 21)
        closed = [e for e in self.events() if e["kind"] == "pipeline_completed" and not e["data"]["success"]]
        self.assertTrue(all(e["data"]["error"] in (ENDED, "interrupted") for e in closed), closed)
        self.assertEqual([e["data"]["error"] for e in self.completed("w-hold")], [ENDED])
        # Nothing is left for a later command to close.
        before = len(self.events())
        r = self.kelo_runs()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.events()), before)
        owners = os.path.join(self.project, ".kelo", "events.db-owners")
        self.assertEqual([n for n in os.listdir(owners) if n.endswith(".runs")], [])
        self.assertEqual([n for n in os.listdir(owners) if n.endswith(".taken")], [])


class StaleOwnersTest(ProjectDir, unittest.TestCase):
    def setUp(self):
        self.make_project()
        self.write("project.yml", "name: p\n" + NO_LLM + POLICY)
        self.write("tools/say.yml", "name: say\ndescription: d\nparameters: {}\n"
                                    "implementation: {kind: shell, command_template: 'echo said'}\n")
        self.write("pipelines/say.yml", "name: say\nsteps:\n  - {id: s, tool: say}\n")

    def tearDown(self):
        self.tmp.cleanup()

    def test_thousands_of_ended_owners_are_cleared_by_one_command_under_a_small_descriptor_limit(self):
        r = kelo("run", "say", cwd=self.project)  # makes the log and the owners' directory
        self.assertEqual(r.returncode, 0, r.stderr)
        owners = os.path.join(self.project, ".kelo", "events.db-owners")
        claim = '{"op":"claim","kind":"served","stream":"gone","pipeline":"say","correlation":"%s","recorded":true}\n'
        for i in range(3000):
            with open(os.path.join(owners, f"stale-{i}.lock"), "w") as f:
                f.write("{}\n")
            with open(os.path.join(owners, f"stale-{i}.runs"), "w") as f:
                f.write(claim % f"00000000-0000-4000-8000-{i:012d}" if i % 2 else "")
        # Owners whose claims file cannot be read are passed over and named, a bounded number of them.
        for i in range(30):
            with open(os.path.join(owners, f"fifo-{i}.lock"), "w") as f:
                f.write("{}\n")
            os.mkfifo(os.path.join(owners, f"fifo-{i}.runs"))

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

        p = subprocess.run([sys.executable, "-m", "kelo", "runs"], cwd=self.project, env=env(), preexec_fn=limit,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        warnings = [line for line in p.stderr.splitlines() if line.startswith("warning:")]
        self.assertNotIn("Too many open files", p.stderr)
        self.assertEqual(len(warnings), 21, warnings)
        self.assertTrue(all(w.startswith(f"warning: skipped {owners}/fifo-") and w.endswith(": not a regular file")
                            for w in warnings[:20]), warnings)
        self.assertEqual(warnings[20], f"warning: {owners}: \u2026 and 10 more skipped files")
        left = sorted(n for n in os.listdir(owners) if n.startswith("stale-"))
        self.assertEqual(left, [])
        self.assertEqual(len([n for n in os.listdir(owners) if n.startswith("fifo-")]), 60)


if __name__ == "__main__":
    unittest.main()
