"""Runs driven by `kelo mcp serve`, by the Python API and by forks of the `kelo observe` screen: a process killed
with -9 leaves its runs to the next kelo process, which closes each exactly once; a live process's runs are
left alone."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.error
import urllib.request

from test_cli_mcp_serve import Server
from test_cli_serve import env, free_port, kelo, wait_until

ENDED = "interrupted: the process running it ended"

# A tool step that tells it has started (the file "ready-<tag>") and then holds until the test writes to the
# FIFO "fifo-<tag>"; with no FIFO it answers at once. It runs inside the kelo process, so it dies with it.
HOLD_TOOL = """\
import os
from kelo import tool

HOLD = {hold!r}


@tool
def hold(tag: str) -> str:
    fifo = os.path.join(HOLD, "fifo-" + tag)
    if not os.path.exists(fifo):
        return "quick " + tag
    with open(os.path.join(HOLD, "ready-" + tag + ".tmp"), "w") as f:
        f.write(str(os.getpid()))
    os.rename(os.path.join(HOLD, "ready-" + tag + ".tmp"), os.path.join(HOLD, "ready-" + tag))
    with open(fifo) as f:
        return "held " + f.read()
"""


class HostCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.hold = os.path.join(self.tmp.name, "hold")
        os.mkdir(self.hold)
        self.procs = []
        self.addCleanup(self.end_processes)
        self.root = self.project("proj")

    def end_processes(self):
        for p in self.procs:
            if isinstance(p, Server):
                p.kill()
            else:
                if p.poll() is None:
                    p.kill()
                p.communicate(timeout=30)

    def project(self, name):
        root = os.path.join(self.tmp.name, name)
        files = {
            "project.yml": f"name: {name}\nllm: {{provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1'}}\n",
            "tools/hold.py": HOLD_TOOL.format(hold=self.hold),
            "pipelines/hold.yml": "name: hold\nexpose: {mcp: {}}\n"
                                  "inputs:\n  - {name: tag, type: string, required: true}\n"
                                  "steps:\n  - id: s\n    tool: hold\n    args: {tag: \"${inputs.tag}\"}\n"
                                  "output: {step: s}\n",
        }
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    def holding(self, *tags):
        for tag in tags:
            os.mkfifo(os.path.join(self.hold, "fifo-" + tag))

    def wait_ready(self, tag, timeout=60):
        path = os.path.join(self.hold, "ready-" + tag)
        wait_until(lambda: os.path.exists(path), timeout, f"the tool step of {tag} to start")

    def release(self, tag, text="go", timeout=60):
        """Lets the held step of `tag` end: waits (bounded) for its reader, then writes."""
        fifo = os.path.join(self.hold, "fifo-" + tag)

        def opened():
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return None

        fd = wait_until(opened, timeout, f"the held step of {tag} to read")
        os.write(fd, text.encode())
        os.close(fd)

    def events(self, root, stream=None):
        r = kelo("events", "--raw", "--limit", "100000", cwd=root)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = [json.loads(line) for line in r.stdout.splitlines()]
        return [e for e in out if stream is None or e["stream_id"] == stream]

    def completions(self, root, stream):
        return [e for e in self.events(root, stream) if e["kind"]["type"] == "PipelineCompleted"]

    def stream_of(self, root, tag):
        for e in self.events(root):
            data = e["kind"].get("data") or {}
            if e["kind"]["type"] == "PipelineRequested" and data.get("inputs", {}).get("tag") == tag:
                return e["stream_id"]
        self.fail(f"no run of {tag} in {root}")

    def runs(self, root):
        r = kelo("runs", "--raw", "--limit", "1000", cwd=root)
        self.assertEqual(r.returncode, 0, r.stderr)
        return {run["stream_id"]: run for run in map(json.loads, r.stdout.splitlines())}

    def assert_closed_once(self, root, stream, source, error=ENDED):
        done = self.completions(root, stream)
        self.assertEqual(len(done), 1, done)
        self.assertEqual((done[0]["source"], done[0]["kind"]["data"]["success"], done[0]["kind"]["data"]["error"]),
                         (source, False, error))
        kinds = [e["kind"]["type"] for e in self.events(root, stream)]
        # The step had started: its workflow is closed first, as an interrupted run's is.
        self.assertEqual(kinds[-2:], ["WorkflowCompleted", "PipelineCompleted"])

    def assert_verifies(self, root):
        r = kelo("verify", cwd=root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def owner_files(self, root):
        owners = os.path.join(root, ".kelo", "events.db-owners")
        return sorted(n for n in os.listdir(owners) if n != "reap.lock")


class McpServe(HostCase):
    def serve(self):
        s = Server(self.root)
        self.procs.append(s)
        self.assertIn("result", s.initialize())
        return s

    def test_kill_9_with_a_plain_call_and_a_task_in_flight(self):
        self.holding("plain", "task")
        s = self.serve()
        s.send({"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                "params": {"name": "hold", "arguments": {"tag": "plain"}}})
        task = s.call("hold", {"tag": "task"}, task={"taskId": "t1"})
        self.assertEqual(task["result"]["task"]["status"], "working")
        self.wait_ready("plain")
        self.wait_ready("task")
        plain = self.stream_of(self.root, "plain")
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait(30)
        self.assertEqual(self.completions(self.root, plain), [])

        # A listing closes both, each once: the plain call as its driver would, the task as the server would.
        runs = self.runs(self.root)
        self.assertEqual((runs[plain]["status"], runs[plain]["error"]), ("FAIL", ENDED))
        self.assertEqual((runs["mcp-task-t1"]["status"], runs["mcp-task-t1"]["error"]), ("FAIL", ENDED))
        self.assert_closed_once(self.root, plain, "engine")
        self.assert_closed_once(self.root, "mcp-task-t1", "mcp")
        self.assertEqual(self.owner_files(self.root), [])
        self.runs(self.root)
        self.assertEqual(len(self.completions(self.root, plain)), 1)
        self.assert_verifies(self.root)

    def test_a_new_server_closes_what_a_killed_one_left_and_says_so_on_stderr(self):
        self.holding("doomed")
        s = self.serve()
        s.call("hold", {"tag": "doomed"}, task={"taskId": "d"})
        self.wait_ready("doomed")
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait(30)

        again = self.serve()
        self.assertEqual(again.request("ping")["result"], {})
        self.assert_closed_once(self.root, "mcp-task-d", "mcp")
        self.assertEqual(again.finish(), 0)  # every line of its standard output is a frame
        self.assertIn(b"kelo mcp serve: closed 1 run left open by kelo processes that ended\n", again.stderr)
        self.assertEqual(self.owner_files(self.root), [])
        self.assert_verifies(self.root)

    def test_a_webhook_its_connector_accepted_is_left_for_a_serve_then_closed_after_it(self):
        """`kelo mcp serve` starts the project's connectors but serves none of their requests: one its
        webhook accepted stays open while the server lives, is not closed by the server's own end, and
        the next kelo process closes it as the request of an ended process."""
        port = free_port()
        with open(os.path.join(self.root, "project.yml"), "a") as f:
            f.write("connectors:\n"
                    f"  - {{type: http_inbound, name: hook, port: {port}, pipeline: hold,\n"
                    "     extract: {stream_id: '$.id', content: '$.text'}}\n")
        s = self.serve()
        body = json.dumps({"id": "hooked", "text": "hm"}).encode()

        def posted():
            req = urllib.request.Request(f"http://127.0.0.1:{port}/", method="POST", data=body,
                                         headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=30) as resp:
                    return resp.status
            except (ConnectionError, urllib.error.URLError):
                return None  # not listening yet

        self.assertEqual(wait_until(posted, 60, "the webhook to answer"), 200)
        self.assertEqual(self.runs(self.root)["hooked"]["status"], "running")
        self.assertEqual(s.finish(), 0)
        self.assertEqual(self.completions(self.root, "hooked"), [])  # not the server's to close
        # The next listing closes it.
        runs = self.runs(self.root)
        self.assertEqual((runs["hooked"]["status"], runs["hooked"]["error"]), ("FAIL", ENDED))
        done = self.completions(self.root, "hooked")
        self.assertEqual(len(done), 1, done)
        self.assertEqual(done[0]["source"], "kelo-serve")
        self.assertEqual(self.owner_files(self.root), [])
        self.assert_verifies(self.root)

    def test_a_live_servers_runs_are_left_alone_and_an_orderly_end_closes_a_cancelled_task(self):
        self.holding("live", "cut")
        s = self.serve()
        s.call("hold", {"tag": "live"}, task={"taskId": "live"})
        self.wait_ready("live")
        # Neither a listing nor a second server touches the run of a live one.
        self.assertEqual(self.runs(self.root)["mcp-task-live"]["status"], "running")
        other = self.serve()
        self.assertEqual(other.finish(), 0)
        self.assertNotIn(b"closed", other.stderr)
        self.assertEqual(self.completions(self.root, "mcp-task-live"), [])

        self.release("live")
        wait_until(lambda: self.completions(self.root, "mcp-task-live"), 60, "the live task's completion")
        done = self.completions(self.root, "mcp-task-live")
        self.assertEqual(len(done), 1, done)
        self.assertEqual((done[0]["source"], done[0]["kind"]["data"]["success"]), ("mcp", True))

        # A task the client cancels gets no completion of its own; the server's orderly end closes it.
        s.call("hold", {"tag": "cut"}, task={"taskId": "cut"})
        self.wait_ready("cut")
        self.assertEqual(s.request("tasks/cancel", {"taskId": "cut"})["result"]["status"], "cancelled")
        self.release("cut")
        self.assertEqual(s.finish(), 0)
        self.assert_closed_once(self.root, "mcp-task-cut", "mcp", "interrupted")
        self.assertEqual(len(self.completions(self.root, "mcp-task-live")), 1)
        self.assertNotIn("running", [r["status"] for r in self.runs(self.root).values()])
        self.assertEqual(self.owner_files(self.root), [])
        self.assert_verifies(self.root)


# Each Runtime runs on a thread of its own; the script prints a line once every Runtime is built.
PYTHON_HOST = textwrap.dedent("""\
    import sys, threading
    from kelo import Runtime

    jobs = [(Runtime.for_project(root, approval="none"), tag) for root, tag in zip(sys.argv[1::2], sys.argv[2::2])]
    print("built", flush=True)
    results = {}
    def run(runtime, tag):
        results[tag] = runtime.run_pipeline("hold", {"tag": tag})
    threads = [threading.Thread(target=run, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(" ".join(f"{tag}={results[tag].success}:{results[tag].final_output}" for _, tag in jobs), flush=True)
    del results, jobs
    """)


class PythonApi(HostCase):
    def python(self, *roots_and_tags):
        script = os.path.join(self.tmp.name, "host.py")
        with open(script, "w") as f:
            f.write(PYTHON_HOST)
        p = subprocess.Popen([sys.executable, script, *roots_and_tags], cwd=self.tmp.name, env=env(),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def test_kill_9_of_a_process_with_two_runtimes_on_two_threads(self):
        second = self.project("second")
        self.holding("a", "b")
        p = self.python(self.root, "a", second, "b")
        self.wait_ready("a")
        self.wait_ready("b")
        p.kill()
        p.wait(30)
        # Each run is closed in its own project's log, by a listing there.
        for root, tag in ((self.root, "a"), (second, "b")):
            stream = self.stream_of(root, tag)
            self.assertEqual(self.completions(root, stream), [])
            self.assertEqual(self.runs(root)[stream]["status"], "FAIL")
            self.assert_closed_once(root, stream, "engine")
            self.assertEqual(self.owner_files(root), [])
            self.assert_verifies(root)

    def test_a_live_processes_runs_are_left_alone(self):
        self.holding("live")
        p = self.python(self.root, "live")
        self.wait_ready("live")
        stream = self.stream_of(self.root, "live")
        # A listing and a `kelo run` beside it leave the live run alone.
        self.assertEqual(self.runs(self.root)[stream]["status"], "running")
        r = kelo("run", "hold", "-i", "tag=beside", cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.completions(self.root, stream), [])

        self.release("live")
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(out.splitlines()[-1], "live=True:held go")
        done = self.completions(self.root, stream)
        self.assertEqual(len(done), 1, done)
        self.assertEqual((done[0]["source"], done[0]["kind"]["data"]["success"]), ("engine", True))
        self.assertEqual(self.owner_files(self.root), [])
        self.assert_verifies(self.root)


@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class ObserveFork(HostCase):
    def tmux(self, *args):
        r = subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "obs")

    def wait_for(self, text, timeout=60):
        return wait_until(lambda: text in self.screen() and self.screen(), timeout, f"{text!r} on the screen")

    def test_kill_9_of_the_screen_with_a_fork_in_flight(self):
        self.socket = f"kelo-owners-{os.getpid()}-{id(self)}"
        self.addCleanup(lambda: subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True,
                                               timeout=10))
        r = kelo("run", "hold", "-i", "tag=f", cwd=self.root)  # no FIFO yet: the step answers at once
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        parent = self.stream_of(self.root, "f")
        self.holding("f")  # the fork's step holds

        script = os.path.join(self.tmp.name, "screen.sh")
        pid_file = os.path.join(self.tmp.name, "observe.pid")
        with open(script, "w") as f:
            f.write(f"cd '{self.root}'\n"
                    f"echo $$ > '{pid_file}'\n"
                    f"exec env PYTHONPATH='{os.pathsep.join(sys.path)}' '{sys.executable}' -m kelo observe\n")
        self.tmux("new-session", "-d", "-s", "obs", "-x", "160", "-y", "48", f"sh '{script}'")
        self.wait_for("Runs (1)")
        with open(pid_file) as f:
            pid = int(f.read())
        self.keys("Tab")
        self.wait_for("┌Pipeline: hold")
        self.keys("R")
        self.wait_for("from step s?")
        self.keys("Enter")
        self.wait_ready("f")
        os.kill(pid, signal.SIGKILL)

        runs = self.runs(self.root)
        forks = [run for run in runs.values() if run["fork"]]
        self.assertEqual(len(forks), 1, runs)
        self.assertEqual((forks[0]["status"], forks[0]["error"]), ("FAIL", ENDED))
        self.assertEqual(forks[0]["fork"]["parent_stream_id"], parent)
        self.assert_closed_once(self.root, forks[0]["stream_id"], "engine")
        self.assertEqual(runs[parent]["status"], "ok")
        self.assertEqual(self.owner_files(self.root), [])
        self.assert_verifies(self.root)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "obs", *keys)


if __name__ == "__main__":
    unittest.main()
