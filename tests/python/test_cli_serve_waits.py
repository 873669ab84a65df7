"""`kelo serve` with runs that wait for a person, through the real program and webhooks on 127.0.0.1: a run
back from its wait takes a slot again before it goes on, an approval of a run closed for an ended serve has
that one decision, many waits cost little, and runs held up by waits are said on the console."""

import collections
import json
import os
import resource
import sqlite3
import subprocess
import unittest
import urllib.request

from test_cli_serve import NO_LLM, ProjectDir, Serve, free_port, kelo, wait_until

# Whatever a tool's command runs and writes in the project, the gate lets it; `ask` is put to a person
# all the same.
ALLOW_ALL = "policy:\n  enabled: true\n  allow: ['*']\ncontracts:\n  file_write:\n    allowed_dirs: ['.']\n"
STAMP = "echo {what} ${{args.name}} $(date +%s%N) >> stamps.log"
ASK_TOOL = ("name: ask\ndescription: a\nparameters: {}\nrequires_approval: true\n"
            "implementation: {kind: shell, command_template: '" + STAMP.format(what="start") + "; sleep 2; " +
            STAMP.format(what="end") + "; printf asked'}\n")
# Runs until the file `go` appears (at most two minutes).
LONG_TOOL = ("name: long\ndescription: l\nparameters: {}\n"
             "implementation: {kind: shell, command_template: '" + STAMP.format(what="start") + "; "
             "for i in $(seq 1200); do [ -e go ] && break; sleep 0.1; done; " + STAMP.format(what="end") +
             "; printf long'}\n")
PROMPT = "--- approval required"


class ServeWaitsTest(ProjectDir, unittest.TestCase):
    def setUp(self):
        self.make_project()
        self.serves = []
        self.ports = {name: free_port() for name in ("ask", "long", "plain")}
        connectors = "".join(
            f"  - {{type: http_inbound, name: {name}, port: {port}, pipeline: {name},\n"
            "     extract: {stream_id: '$.id', content: '$.text'}}\n" for name, port in self.ports.items())
        self.write("project.yml", "name: p\n" + NO_LLM + ALLOW_ALL + "connectors:\n" + connectors)
        self.write("tools/ask.yml", ASK_TOOL)
        # The steps append to a file of the project (the walls let a command change it, not make it at the root).
        self.write("stamps.log", "")
        self.write("tools/long.yml", LONG_TOOL)
        for name in ("ask", "long"):
            self.write(f"pipelines/{name}.yml",
                       f"name: {name}\nsteps:\n  - {{id: s, tool: {name}, args: {{name: '${{inputs.message}}'}}}}\n")
        self.write("pipelines/plain.yml", "name: plain\nsteps:\n  - {id: s, tool: read_file, args: {path: data.txt}}\n")
        self.write("data.txt", "payload\n")

    def tearDown(self):
        for s in self.serves:
            s.kill()
        self.tmp.cleanup()

    def serve(self, *args, limit=None, typed=""):
        """A serve of every pipeline asking on its terminal (a pipe that gets `typed` at once), under
        `limit` bytes of address space when given, once it is ready."""
        preexec = None
        if limit:
            preexec = lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        s = Serve(self.project, "--all", "--approval", "terminal", *args, stdin=subprocess.PIPE,
                  preexec_fn=preexec)
        self.serves.append(s)
        if typed:
            self.answer(s, typed)
        s.wait_out("press Ctrl+C to stop\n", 60)
        return s

    def post(self, pipeline, stream):
        req = urllib.request.Request(f"http://127.0.0.1:{self.ports[pipeline]}/",
                                     data=json.dumps({"id": stream, "text": stream}).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as resp:
            self.assertEqual(resp.status, 200)

    def events(self, kind):
        r = kelo("events", "--raw", "--kind", kind, cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.splitlines()]

    def rows(self, kind, stream=None):
        """(stream, payload) of the events of `kind` in the log now, read straight from it (polled often)."""
        path = os.path.join(self.project, ".kelo", "events.db")
        if not os.path.exists(path):
            return []
        db = sqlite3.connect(path, timeout=30)
        try:
            found = db.execute("SELECT stream_id, data FROM events WHERE kind_tag = ? ORDER BY id", (kind,)).fetchall()
        finally:
            db.close()
        return [(s, json.loads(d)["kind"].get("data")) for s, d in found if stream is None or s == stream]

    def count(self, kind):
        return len(self.rows(kind))

    def completed(self, stream):
        return [data for _, data in self.rows("pipeline_completed", stream)]

    def stamps(self):
        try:
            with open(os.path.join(self.project, "stamps.log")) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def answer(self, serve, lines):
        serve.proc.stdin.write(lines)
        serve.proc.stdin.flush()

    def test_answered_runs_take_their_slot_again_beside_long_ones(self):
        serve = self.serve("--max-concurrent-runs", "2")
        for i in range(5):
            self.post("ask", f"ask{i}")
        wait_until(lambda: self.count("approval_requested") == 5, 120, "five parked runs")
        for i in range(2):
            self.post("long", f"long{i}")
        wait_until(lambda: len(self.stamps()) == 2, 120, "both long steps to start")
        self.answer(serve, "y\n" * 5)
        wait_until(lambda: self.count("approval_granted") == 5, 120, "the five answers")
        open(os.path.join(self.project, "go"), "w").close()
        for stream in [f"ask{i}" for i in range(5)] + ["long0", "long1"]:
            done = wait_until(lambda: self.completed(stream), 240, f"{stream} to complete")
            self.assertTrue(done[0]["success"], done)
        # Never more than two steps between their start and their end.
        stamps = self.stamps()
        self.assertEqual(collections.Counter(what for what, _, _ in stamps), {"start": 7, "end": 7})
        running, most = 0, 0
        for what, _, _ in sorted(stamps, key=lambda s: (int(s[2]), s[0] == "end")):
            running += 1 if what == "start" else -1
            most = max(most, running)
        self.assertEqual(most, 2, stamps)
        self.assertEqual(serve.stop(), 0, serve.stderr())

    def test_the_question_of_a_run_closed_for_a_killed_serve_has_one_decision_and_nobody_is_asked(self):
        first = self.serve()
        self.post("ask", "orphan")
        wait_until(lambda: self.count("approval_requested") == 1, 120, "the request")
        first.proc.kill()
        first.proc.wait(60)
        second = self.serve(typed="y\n")
        self.assertIn("  closed 1 run left open by kelo processes that ended\n", second.stdout())
        ended = "interrupted: the process running it ended"
        done = wait_until(lambda: self.completed("orphan"), 60, "the closed run's completion")
        self.assertEqual([(d["success"], d["error"]) for d in done], [(False, ended)])
        # The line waiting on standard input is the next question's: the closed run's was never put.
        self.post("ask", "fresh")
        done = wait_until(lambda: self.completed("fresh"), 120, "the fresh run")
        self.assertEqual([(d["success"], d["final_output"]) for d in done], [(True, "asked")])
        self.assertEqual(second.stdout().count(PROMPT), 1, second.stdout())
        self.assertEqual(second.stop(), 0, second.stderr())
        requests = {e["kind"]["data"]["approval_id"]: e["stream_id"] for e in self.events("approval_requested")}
        decisions = collections.defaultdict(list)
        for kind in ("approval_granted", "approval_denied"):
            for e in self.events(kind):
                decisions[e["kind"]["data"]["approval_id"]].append((kind, e["kind"]["data"].get("reason")))
        self.assertEqual(sorted(requests.values()), ["fresh", "orphan"])
        for approval_id, stream in requests.items():
            want = [("approval_granted", None)] if stream == "fresh" else [("approval_denied", ended)]
            self.assertEqual(decisions[approval_id], want, stream)

    def test_four_hundred_waits_park_under_an_address_space_limit(self):
        waits = 400
        serve = self.serve("--max-concurrent-runs", "8", limit=8 * 1024 ** 3)
        for i in range(waits):
            self.post("ask", f"ask{i}")
        wait_until(lambda: self.count("approval_requested") == waits, 300, f"{waits} parked runs")
        self.post("plain", "plain1")
        done = wait_until(lambda: self.completed("plain1"), 120, "the plain run")
        self.assertTrue(done[0]["success"], done)
        self.assertNotIn("for a free slot", serve.stdout())
        self.assertNotIn("no thread", serve.stdout())
        self.assertEqual(serve.stop(timeout=300), 0, serve.stderr())
        self.assertEqual(len(self.completed("plain1")), 1)

    def test_runs_held_up_by_waits_past_the_parked_bound_are_said_once(self):
        # 1024 waits give their slot back; the next two keep theirs, so the requests after them wait.
        serve = self.serve("--max-concurrent-runs", "2")
        parked = 1024 + 2
        for i in range(parked):
            self.post("ask", f"ask{i}")
        wait_until(lambda: self.count("approval_requested") == parked, 600, f"{parked} parked runs")
        line = ("  -> 1 run waits for a free slot: 2 waits for a human or a server hold 2 of the 2 slots, past the "
                "1024 waits that gave theirs back\n")
        self.post("plain", "held0")
        serve.wait_out(line, 60)
        self.post("plain", "held1")
        serve.wait_out("stream=held1)\n", 60)
        self.assertEqual(serve.stop(timeout=300), 0, serve.stderr())
        # Counted from the first held request on: the asks' own starts may have been held up a moment
        # before, while the last of them were still on their way to their waits.
        out = serve.stdout()
        since = out[out.index("stream=held0)\n"):]
        self.assertEqual(since.count("for a free slot"), 1, since[-2000:])
        # Never started, the held-up requests were closed with the shut-down.
        for stream in ("held0", "held1"):
            self.assertEqual([(d["success"], d["error"]) for d in self.completed(stream)], [(False, "interrupted")])


if __name__ == "__main__":
    unittest.main()
