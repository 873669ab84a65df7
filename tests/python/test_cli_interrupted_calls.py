"""An interrupt ends a running tool call at the cut, and a run's open approval requests close with it.

Every case runs the real `kelo` and reads the log it leaves. A command cut by the interrupt is
`sleep …; touch out/MARKER; printf late`: once the run's shell session has no process left, nothing
can write the marker any more, so its absence then shows that nothing after the cut ran.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from processes import marked, session_members, wait_for

# A duration no other process of the machine sleeps for (about 5 seconds): it marks this test's commands.
SLEEP = "5.0%d" % os.getpid()
NAP = "1.0%d" % os.getpid()

PROJECT = """name: cut
llm:
  provider: openai
  model: test-model
  base_url: http://127.0.0.1:9/v1
  api_key: sk-unused
policy:
  enabled: true
  allow: ["*"]
contracts:
  file_write:
    allowed_dirs: ["./"]
"""

FILES = {
    "out/.keep": "",
    "tools/late.yml": "name: late\ndescription: l\nparameters: {}\n"
                      "implementation: {kind: shell, command_template: \"sleep " + SLEEP +
                      "; touch out/MARKER; printf late\", timeout_secs: 300}\n",
    "tools/nap.yml": "name: nap\ndescription: n\nparameters: {}\n"
                     "implementation: {kind: shell, command_template: \"sleep " + NAP +
                     "; touch out/NAPPED; printf napped\", timeout_secs: 300}\n",
    "tools/got.yml": "name: got\ndescription: g\nparameters: {}\n"
                     "implementation: {kind: shell, command_template: \"echo got ${args.x}\"}\n",
    "tools/ask.yml": "name: ask\ndescription: a\nparameters: {}\nrequires_approval: true\n"
                     "implementation: {kind: shell, command_template: \"printf granted\"}\n",
    "pipelines/two.yml": "name: two\nexpose: {mcp: {}}\nsteps:\n  - {id: s, tool: late}\n"
                         "  - id: t\n    tool: got\n    depends_on: [s]\n    args: {x: \"${steps.s.output}\"}\n",
    "pipelines/nap.yml": "name: nap\nexpose: {mcp: {}}\nsteps:\n  - {id: s, tool: nap}\n",
    "pipelines/ask.yml": "name: ask\nsteps:\n  - {id: s, tool: ask}\n",
}


def environment():
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    return env


def kelo(*args, cwd, input=None, timeout=120):
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=environment(), capture_output=True,
                          text=True, timeout=timeout, input=input,
                          stdin=None if input is not None else subprocess.DEVNULL)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        with open(os.path.join(self.root, "project.yml"), "w") as f:
            f.write(PROJECT)
        for rel, text in FILES.items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def tearDown(self):
        for pid in marked(SLEEP) + marked(NAP):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.dir.cleanup()

    def events(self):
        r = kelo("events", "--raw", "--limit", "100000", cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.splitlines()]

    def run_stream(self, pipeline):
        streams = [e["stream_id"] for e in self.events()
                   if e["kind"]["type"] == "PipelineRequested" and e["kind"]["data"]["pipeline"] == pipeline]
        self.assertEqual(len(streams), 1, streams)
        return streams[0]

    def of(self, stream, kind):
        return [e["kind"]["data"] for e in self.events() if e["stream_id"] == stream and e["kind"]["type"] == kind]

    def assert_cut(self, stream, marker="MARKER", late="late"):
        """Nothing of the cut command ran after the cut; the call is an interrupted error, its step failed."""
        shells = [d["pid"] for d in self.of(stream, "ShellSessionStarted")]
        self.assertTrue(shells)
        for pid in shells:
            self.assertTrue(wait_for(lambda: not session_members(pid), 10), session_members(pid))
        self.assertFalse(os.path.exists(os.path.join(self.root, "out", marker)), "the command went on after the cut")
        done = self.of(stream + ":step:s", "ToolCallCompleted")
        self.assertEqual(len(done), 1, done)
        self.assertTrue(done[0]["is_error"], done)
        self.assertIn("interrupted", done[0]["result"])
        self.assertNotIn(late, done[0]["result"])
        self.assertEqual(self.of(stream, "WorkflowNodeCompleted"), [{"node_id": "s", "success": False}])
        self.assertEqual(self.of(stream, "WorkflowCompleted"), [{"success": False}])

    def assert_resume_refused(self, stream):
        r = kelo("resume", stream, "--from-step", "t", cwd=self.root)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("step 's' is upstream of fork point 't' but did not complete successfully", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "out", "MARKER")))


class Signals(Case):
    def test_sigterm_during_a_shell_tool(self):
        child = subprocess.Popen([sys.executable, "-m", "kelo", "run", "two"], cwd=self.root, env=environment(),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        self.assertTrue(wait_for(lambda: marked(SLEEP), 60), "the command never started")
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=60)
        self.assertEqual(child.returncode, 143, out + err)
        self.assertTrue(err.endswith("error: interrupted\n"), err)
        self.assertIn("[s] FAILED", out)
        self.assertNotIn("[s] done", out)
        stream = self.run_stream("two")
        self.assert_cut(stream)
        self.assertEqual(self.of(stream, "PipelineCompleted")[0]["error"], "interrupted")
        self.assert_resume_refused(stream)

    @unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
    def test_ctrl_c_at_a_terminal_during_a_shell_tool(self):
        term = Terminal(self, self.root)
        term.start("run two")
        self.assertTrue(wait_for(lambda: marked(SLEEP), 60), term.screen())
        term.keys("C-c")
        self.assertEqual(term.exit_code(), 130, term.screen())
        stream = self.run_stream("two")
        self.assert_cut(stream)
        self.assert_resume_refused(stream)


class Terminal:
    """`kelo <args>` in a tmux pane; its exit code lands in a file."""

    def __init__(self, case, root):
        self.case = case
        self.root = root
        self.socket = f"kelo-cut-{os.getpid()}-{id(self)}"
        self.out = tempfile.mkdtemp(prefix="kelo-cut-term-")
        case.addCleanup(shutil.rmtree, self.out, True)
        case.addCleanup(lambda: subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True,
                                               timeout=10))

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, timeout=10)
        self.case.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def start(self, args):
        script = os.path.join(self.out, "kelo.sh")
        pythonpath = os.pathsep.join(sys.path)
        with open(script, "w") as f:
            # The pane's own shell outlives the Ctrl+C meant for kelo (a caught signal, unlike an
            # ignored one, is back at its default in kelo).
            f.write("trap : INT\n"
                    f"cd '{self.root}'\n"
                    f"env PYTHONPATH='{pythonpath}' '{sys.executable}' -m kelo {args}\n"
                    f"echo $? > '{self.out}/rc.tmp'\n"
                    f"mv '{self.out}/rc.tmp' '{self.out}/rc'\n"
                    "sleep 600\n")
        self.tmux("new-session", "-d", "-s", "cut", "-x", "160", "-y", "48", f"sh '{script}'")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "cut")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "cut", *keys)

    def wait_text(self, text, timeout=60):
        self.case.assertTrue(wait_for(lambda: text in self.screen(), timeout), self.screen())

    def exit_code(self, timeout=60):
        path = os.path.join(self.out, "rc")
        self.case.assertTrue(wait_for(lambda: os.path.exists(path), timeout), self.screen())
        with open(path) as f:
            return int(f.read().strip())


class McpServer:
    """`kelo mcp serve` over pipes; answers are read on demand."""

    def __init__(self, case, root):
        self.proc = subprocess.Popen([sys.executable, "-m", "kelo", "mcp", "serve"], cwd=root, env=environment(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        case.addCleanup(lambda: self.proc.poll() is None and self.proc.kill())
        self.next_id = 0

    def send(self, method, params=None):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            msg["params"] = params
        self.proc.stdin.write(json.dumps(msg).encode() + b"\n")
        self.proc.stdin.flush()
        return self.next_id

    def answer(self, rid):
        """The response to `rid` (notifications before it are passed over)."""
        for _ in range(1000):
            line = self.proc.stdout.readline()
            if not line:
                raise EOFError("the server closed its output")
            m = json.loads(line)
            if m.get("id") == rid and "method" not in m:
                return m
        raise AssertionError("no response")

    def finish(self, timeout=60):
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)


class Mcp(Case):
    def test_end_of_input_during_a_plain_call_still_answers_it(self):
        s = McpServer(self, self.root)
        s.answer(s.send("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                       "clientInfo": {"name": "t", "version": "1"}}))
        rid = s.send("tools/call", {"name": "two", "arguments": {}})
        self.assertTrue(wait_for(lambda: marked(SLEEP), 60), "the command never started")
        s.proc.stdin.close()
        # The call was read before the end of input: it runs to its end and is answered.
        result = s.answer(rid)["result"]
        self.assertFalse(result["isError"], result)
        self.assertEqual(s.proc.wait(timeout=60), 0)
        stream = self.run_stream("two")
        self.assertEqual(self.of(stream, "PipelineCompleted")[0].get("error"), None)
        self.assertTrue(os.path.exists(os.path.join(self.root, "out", "MARKER")))

    def test_tasks_cancel_right_after_creation_and_during_the_call(self):
        s = McpServer(self, self.root)
        created = s.answer(s.send("tools/call", {"name": "nap", "arguments": {},
                                                 "_meta": {"modelcontextprotocol.io/task": {"taskId": "c1"}}}))
        self.assertEqual(created["result"]["task"]["status"], "working", created)
        cancelled = s.answer(s.send("tasks/cancel", {"taskId": "c1"}))
        self.assertEqual(cancelled["result"]["status"], "cancelled", cancelled)
        # The run ends while the server goes on: its workflow is closed in the log.
        self.assertTrue(wait_for(lambda: self.of("mcp-task-c1", "WorkflowCompleted"), 30), self.events())
        for pid in [d["pid"] for d in self.of("mcp-task-c1", "ShellSessionStarted")]:
            self.assertTrue(wait_for(lambda: not session_members(pid), 10), session_members(pid))
        self.assertFalse(os.path.exists(os.path.join(self.root, "out", "NAPPED")), "the cancelled call ran on")
        for done in self.of("mcp-task-c1:step:s", "ToolCallCompleted"):
            self.assertTrue(done["is_error"], done)
            self.assertIn("interrupted", done["result"])
        self.assertEqual(self.of("mcp-task-c1", "WorkflowCompleted"), [{"success": False}])
        status = s.answer(s.send("tasks/get", {"taskId": "c1"}))["result"]["status"]
        self.assertEqual(status, "cancelled")

        # Cancelled while its command runs: the command ends at the cut.
        s.answer(s.send("tools/call", {"name": "two", "arguments": {},
                                       "_meta": {"modelcontextprotocol.io/task": {"taskId": "c2"}}}))
        self.assertTrue(wait_for(lambda: marked(SLEEP), 60), "the command never started")
        s.answer(s.send("tasks/cancel", {"taskId": "c2"}))
        self.assertTrue(wait_for(lambda: self.of("mcp-task-c2", "WorkflowCompleted"), 30), self.events())
        self.assert_cut("mcp-task-c2")
        self.assertEqual(s.finish(), 0)


class Approvals(Case):
    def requests(self):
        """(stream, approval id) of every request, in log order."""
        return [(e["stream_id"], e["kind"]["data"]["approval_id"]) for e in self.events()
                if e["kind"]["type"] == "ApprovalRequested"]

    def decisions(self, approval_id):
        return [(e["kind"]["type"], e["kind"]["data"]["decided_by"], e["kind"]["data"]["reason"])
                for e in self.events()
                if e["kind"]["type"] in ("ApprovalGranted", "ApprovalDenied")
                and e["kind"]["data"]["approval_id"] == approval_id]

    def answer_next_run(self):
        """`echo y | kelo run ask`: the `y` must answer that run's own request."""
        r = kelo("run", "ask", cwd=self.root, input="y\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("granted", r.stdout)
        self.assertNotIn("rejected by human", r.stdout + r.stderr)
        (_, dead), (_, new) = self.requests()
        self.assertEqual([d[0] for d in self.decisions(new)], ["ApprovalGranted"])
        return dead

    @unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
    def test_ctrl_c_at_the_prompt_closes_the_request_and_the_next_run_gets_its_own_answer(self):
        term = Terminal(self, self.root)
        term.start("run ask")
        term.wait_text("approve? [y/N]:")
        term.keys("C-c")
        self.assertEqual(term.exit_code(), 130, term.screen())
        [(stream, dead)] = self.requests()
        self.assertEqual(self.decisions(dead), [("ApprovalDenied", "orchestrator", "interrupted")])
        self.assertEqual(self.of(stream, "PipelineCompleted")[0]["error"], "interrupted")

        self.assertEqual(self.answer_next_run(), dead)
        # The dead run's request kept its one decision.
        self.assertEqual(self.decisions(dead), [("ApprovalDenied", "orchestrator", "interrupted")])

    def kill_at_the_prompt(self):
        child = subprocess.Popen([sys.executable, "-m", "kelo", "run", "ask"], cwd=self.root, env=environment(),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.root, ".kelo", "events.db"))
                                 and self.requests(), 60))
        child.kill()
        child.communicate(timeout=30)
        [(_, dead)] = self.requests()
        return dead

    def test_a_killed_run_s_request_is_denied_by_the_closer_of_ended_processes(self):
        dead = self.kill_at_the_prompt()
        self.assertEqual(kelo("runs", cwd=self.root).returncode, 0)
        self.assertEqual(self.decisions(dead),
                         [("ApprovalDenied", "orchestrator", "interrupted: the process running it ended")])
        self.assertEqual(self.answer_next_run(), dead)

    # The next run closes the runs of ended processes before its approval channels start, so the
    # dead run's request is denied before the replay could hand it to the terminal.
    def test_a_killed_run_s_request_never_takes_the_next_run_s_answer(self):
        dead = self.kill_at_the_prompt()
        self.assertEqual(self.answer_next_run(), dead)
        self.assertEqual([d[0] for d in self.decisions(dead)], ["ApprovalDenied"])


if __name__ == "__main__":
    unittest.main()
