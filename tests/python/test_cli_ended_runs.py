"""Runs whose kelo process was killed are closed by the next kelo process, exactly once, and never while
their process lives; `kelo serve` queues requests beyond its limit and answers their senders at once."""

import collections
import json
import os
import signal
import subprocess
import sys
import threading
import unittest
import urllib.request

from test_cli_serve import ProjectDir, Recorder, Serve, env, free_port, kelo, wait_until

ENDED = "interrupted: the process running it ended"


class Model:
    """An OpenAI-style chat endpoint that holds every call until `release()`, then answers "done"."""

    def __init__(self):
        self.released = threading.Event()
        self.calls = 0
        self.lock = threading.Lock()
        self.server = Recorder(self.answer)

    def answer(self, handler, body):
        with self.lock:
            self.calls += 1
        self.released.wait(120)
        message = {"role": "assistant", "content": "done"}
        return 200, json.dumps({"model": "m", "choices": [{"index": 0, "message": message, "finish_reason": "stop"}],
                                "usage": {"prompt_tokens": 1, "completion_tokens": 1}}).encode()

    def count(self):
        with self.lock:
            return self.calls

    def release(self):
        self.released.set()

    def close(self):
        self.release()
        self.server.close()


class EndedRunsTest(ProjectDir, unittest.TestCase):
    def setUp(self):
        self.make_project()
        self.model = Model()
        self.port = free_port()
        self.procs = []
        self.write_project(self.port)
        self.write("agents/thinker.yml", "name: thinker\ndescription: d\ntools: []\n")
        self.write("pipelines/think.yml",
                   "name: think\nsteps:\n  - {id: t, agent: thinker, task: '${inputs.message}'}\n")
        self.write("pipelines/other.yml",
                   "name: other\nsteps:\n  - {id: o, agent: thinker, task: '${inputs.message}'}\n")

    def write_project(self, port):
        self.write("project.yml",
                   "name: p\n"
                   f"llm: {{provider: openai, model: m, base_url: 'http://127.0.0.1:{self.model.server.server_port}/v1', "
                   "api_key: k}\nruntime: {}\n"
                   "connectors:\n"
                   f"  - {{type: http_inbound, name: hook, port: {port}, pipeline: think,\n"
                   "     extract: {stream_id: '$.id', content: '$.text'}}\n")

    def tearDown(self):
        self.model.release()
        for p in self.procs:
            if isinstance(p, Serve):
                p.kill()
            elif p.poll() is None:
                p.kill()
                p.wait(30)
        self.model.close()
        self.tmp.cleanup()

    def serve(self, *args):
        s = Serve(self.project, *args)
        self.procs.append(s)
        s.wait_out("press Ctrl+C to stop\n", 60)
        return s

    def run_in_background(self, message):
        p = subprocess.Popen([sys.executable, "-m", "kelo", "run", "think", "-i", f"message={message}"],
                             cwd=self.project, env=env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def post(self, stream, text="hm"):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/", method="POST",
                                     data=json.dumps({"id": stream, "text": text}).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status

    def events(self, stream=None):
        r = kelo("events", "--raw", "--limit", "100000", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = [json.loads(line) for line in r.stdout.splitlines()]
        return [e for e in out if stream is None or e["stream_id"] == stream]

    def kinds(self, stream):
        return [e["kind"]["type"] for e in self.events(stream)]

    def completion(self, stream):
        done = [e for e in self.events(stream) if e["kind"]["type"] == "PipelineCompleted"]
        self.assertEqual(len(done), 1, done)
        return done[0]

    def runs(self):
        r = kelo("runs", "--raw", "--limit", "1000", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        return {run["stream_id"]: run for run in map(json.loads, r.stdout.splitlines())}

    def assert_verifies(self):
        r = kelo("verify", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def run_stream(self, message):
        """The stream of the `kelo run` whose request carries `message`."""
        for e in self.events():
            data = e["kind"].get("data") or {}
            if e["kind"]["type"] == "PipelineRequested" and data.get("inputs", {}).get("message") == message:
                return e["stream_id"]
        return None

    def test_a_limit_that_allows_no_run_is_refused(self):
        r = kelo("serve", "think", "--max-concurrent-runs", "0", cwd=self.project)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, "error: invalid value '0' for '--max-concurrent-runs <N>': at least one run must "
                                   "be allowed\n\nUsage: kelo serve [OPTIONS] [PIPELINES]...\n\n"
                                   "For more information, try '--help'.\n")

    def test_kill_9_of_serve_then_a_restart_closes_every_accepted_request_once(self):
        serve = self.serve("think", "--max-concurrent-runs", "2")
        self.assertIn("  runs:  2 at once, more wait in arrival order\n", serve.stdout())
        streams = [f"k-{i}" for i in range(6)]
        # Every sender is answered at once, though only two runs can be in progress.
        for s in streams:
            self.assertEqual(self.post(s), 200)
        wait_until(lambda: self.model.count() >= 2, 60, "two model calls")
        wait_until(lambda: sum("received PipelineRequested" in line for line in serve.out) == 6, 60, "six accepted")
        started = [s for s in streams if "WorkflowStarted" in self.kinds(s)]
        self.assertEqual(started, streams[:2])  # the others wait, in arrival order
        self.assertEqual(self.model.count(), 2)

        serve.proc.send_signal(signal.SIGKILL)
        serve.proc.wait(30)
        serve.kill()

        again = self.serve("think", "--max-concurrent-runs", "2")
        out = again.stdout()
        self.assertIn("  closed 6 runs left open by kelo processes that ended\n", out)
        for s in streams:
            self.assertIn(f"    to run it again: kelo resume {s} --from-step t\n", out)
        for s in streams:
            done = self.completion(s)
            self.assertEqual(done["source"], "kelo-serve")
            self.assertEqual(done["kind"]["data"]["error"], ENDED)
            self.assertFalse(done["kind"]["data"]["success"])
            kinds = self.kinds(s)
            if s in started:
                self.assertLess(kinds.index("WorkflowCompleted"), kinds.index("PipelineCompleted"))
            else:
                self.assertNotIn("WorkflowStarted", kinds)
        runs = self.runs()
        self.assertEqual([runs[s]["status"] for s in streams], ["FAIL"] * 6)
        self.assert_verifies()

        # The printed command runs the request again.
        self.model.release()
        r = kelo("resume", "k-3", "--from-step", "t", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Pipeline completed successfully.", r.stdout)

        # An orderly stop closes what is queued and running: each request once, none running.
        self.model.released.clear()
        for s in ("q-0", "q-1", "q-2"):
            self.assertEqual(self.post(s), 200)
        wait_until(lambda: "WorkflowStarted" in self.kinds("q-1"), 60, "the second queued run to start")
        self.assertEqual(again.stop(signal.SIGINT), 0, again.stderr())
        self.model.release()
        for s in ("q-0", "q-1", "q-2"):
            self.assertEqual(self.completion(s)["kind"]["data"]["error"], "interrupted")
        self.assertNotIn("running", [r["status"] for r in self.runs().values()])
        self.assert_verifies()

    def test_kill_9_of_run_is_closed_by_a_listing_and_a_live_run_is_left_alone(self):
        doomed = self.run_in_background("doomed")
        wait_until(lambda: self.model.count() >= 1, 60, "the first run's model call")
        live = self.run_in_background("live")
        wait_until(lambda: self.model.count() >= 2, 60, "the second run's model call")
        doomed.kill()
        doomed.wait(30)
        doomed_stream = self.run_stream("doomed")
        live_stream = self.run_stream("live")
        self.assertTrue(doomed_stream and live_stream)

        # Several listings at once: the dead run is closed by exactly one of them.
        listings = [subprocess.Popen([sys.executable, "-m", "kelo", "runs", "--raw"], cwd=self.project, env=env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True) for _ in range(4)]
        for p in listings:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
        done = self.completion(doomed_stream)
        self.assertEqual((done["source"], done["kind"]["data"]["error"]), ("engine", ENDED))
        kinds = self.kinds(doomed_stream)
        self.assertEqual(kinds[-2:], ["WorkflowCompleted", "PipelineCompleted"])
        runs = self.runs()
        self.assertEqual(runs[doomed_stream]["status"], "FAIL")
        self.assertEqual(runs[live_stream]["status"], "running")  # its process lives

        # A later `kelo run` closes nothing more; the live run then ends on its own, once.
        self.model.release()
        self.assertEqual(live.wait(120), 0)
        r = kelo("run", "think", "-i", "message=after", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.completion(live_stream)["kind"]["data"]["success"], True)
        self.assertEqual(len([e for e in self.events(doomed_stream) if e["kind"]["type"] == "PipelineCompleted"]), 1)
        self.assertNotIn("running", [r["status"] for r in self.runs().values()])
        self.assert_verifies()
        # Nothing is left behind by processes that ended in order.
        owners = os.path.join(self.project, ".kelo", "events.db-owners")
        self.assertEqual([n for n in os.listdir(owners) if n != "reap.lock"], [])

    def test_a_webhook_accepted_by_the_connector_of_a_run_is_closed_after_the_run(self):
        """`kelo run` starts the project's connectors but serves no request: one its webhook accepted stays
        open while that process lives (a `kelo serve` over the same log could take it), then the next kelo
        process closes it as the request of an ended process."""
        main = self.run_in_background("main")
        wait_until(lambda: self.model.count() >= 1, 60, "the run's model call")
        self.assertEqual(self.post("hooked"), 200)
        self.assertEqual(self.runs()["hooked"]["status"], "running")  # the process that took it lives
        self.model.release()
        self.assertEqual(main.wait(120), 0)
        runs = self.runs()
        self.assertEqual((runs["hooked"]["status"], runs["hooked"]["error"]), ("FAIL", ENDED))
        self.assertEqual(runs[self.run_stream("main")]["status"], "ok")
        self.assertEqual(self.completion("hooked")["source"], "kelo-serve")
        self.assertNotIn("running", [r["status"] for r in self.runs().values()])
        self.assert_verifies()
        owners = os.path.join(self.project, ".kelo", "events.db-owners")
        self.assertEqual([n for n in os.listdir(owners) if n != "reap.lock"], [])

    def test_kill_9_of_resume_closes_the_fork(self):
        self.model.release()
        r = kelo("run", "think", "-i", "message=parent", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        parent = self.run_stream("parent")
        self.model.released.clear()
        calls = self.model.count()
        fork = subprocess.Popen([sys.executable, "-m", "kelo", "resume", parent, "--from-step", "t"],
                                cwd=self.project, env=env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(fork)
        wait_until(lambda: self.model.count() > calls, 60, "the fork's model call")
        fork.kill()
        fork.wait(30)
        runs = self.runs()
        forks = [run for run in runs.values() if run["fork"]]
        self.assertEqual(len(forks), 1, runs)
        self.assertEqual((forks[0]["status"], forks[0]["error"]), ("FAIL", ENDED))
        self.assertEqual(forks[0]["fork"]["parent_stream_id"], parent)
        self.assert_verifies()

    def test_a_second_serve_and_a_listing_leave_a_live_serves_runs_alone(self):
        first = self.serve("think")
        self.assertEqual(self.post("live-1"), 200)
        wait_until(lambda: self.model.count() >= 1, 60, "the model call")
        # Each serve's webhook has a port of its own: a serve none of whose connectors started stops.
        self.write_project(free_port())
        second = self.serve("other")
        self.assertNotIn("closed", second.stdout())
        self.assertEqual(self.runs()["live-1"]["status"], "running")
        self.model.release()
        wait_until(lambda: [e for e in self.events("live-1") if e["kind"]["type"] == "PipelineCompleted"], 60,
                   "the completion")
        done = self.completion("live-1")
        self.assertTrue(done["kind"]["data"]["success"])
        self.assertEqual(first.stop(signal.SIGINT), 0, first.stderr())
        self.assertEqual(second.stop(signal.SIGINT), 0, second.stderr())
        self.assertEqual(collections.Counter(e["kind"]["type"] for e in self.events("live-1"))["PipelineCompleted"], 1)
        self.assert_verifies()


if __name__ == "__main__":
    unittest.main()
