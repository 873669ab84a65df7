"""Interrupts reach MCP and Python tool calls, and an MCP server that fails to start says so.

Every case runs the real `kelo` against a small MCP server script (srv.py, written into the project):
it answers `initialize` and `tools/list`, and `tools/call` only when its arguments hold `now`; any other
call it receives would write the marker MARKER 3 s later unless the call is cancelled first. The script
writes its pid on start, the id of every call, what `notifications/cancelled` brought, and a file at the
end of its input. Once the server process is gone nothing can write the marker any more, so its absence
then shows that the cut call went no further. With --late it answers a cancelled call after all, just
before its answer to the next call, as a slow server would.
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

from kelo_cli import kelo, kelo_argv, kelo_env, write_file
from processes import wait_for
from test_cli_interrupted_calls import Terminal
from test_cli_mcp_serve import Server, text_of

SERVER = r'''
import json, os, sys, threading

here = os.path.dirname(os.path.abspath(__file__))
hang_init = "--hang-init" in sys.argv
late = "--late" in sys.argv
owed = []


def mark(name, text=""):
    with open(os.path.join(here, name), "a") as f:
        f.write(text)


mark("srv.pids", "%d\n" % os.getpid())
timers = {}


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    msg = json.loads(line)
    method = msg.get("method")
    if method == "initialize":
        mark("init-seen")
        if not hang_init:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": "2024-11-05", "capabilities": {},
                                                                "serverInfo": {"name": "srv", "version": "1"}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [{"name": "h", "inputSchema": {"type": "object"}}]}})
    elif method == "tools/call":
        mark("called", "%d\n" % msg["id"])
        if (msg["params"].get("arguments") or {}).get("now"):
            for rid in owed:
                send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": "late answer"}]}})
            owed.clear()
            send({"jsonrpc": "2.0", "id": msg["id"],
                  "result": {"content": [{"type": "text", "text": "answer to %d" % msg["id"]}]}})
            continue
        timer = threading.Timer(3, mark, ["MARKER"])
        timers[msg["id"]] = timer
        timer.start()
    elif method == "notifications/cancelled":
        mark("cancelled.jsonl", json.dumps(msg["params"]) + "\n")
        timer = timers.pop(msg["params"]["requestId"], None)
        if timer:
            timer.cancel()
        if late:
            owed.append(msg["params"]["requestId"])
mark("eof")
'''

PROJECT = """name: cut
llm:
  provider: openai
  model: test-model
  base_url: http://127.0.0.1:9/v1
  api_key: sk-unused
policy:
  enabled: true
  allow: ["*"]
"""

# A Python tool that sleeps for a minute once the file SLEEP exists, saying when it starts.
NAP_TOOL = """import os, time
from kelo import tool


@tool
def nap() -> str:
    \"\"\"Sleep.\"\"\"
    open("out/NAP-STARTED", "a").close()
    if os.path.exists("out/SLEEP"):
        time.sleep(60)
        open("out/NAP-WOKE", "a").close()
    return "rested"


@tool
def quick() -> str:
    \"\"\"Answer.\"\"\"
    return "quick"
"""

# What a cut must not exceed: the 3 s, with room for a very busy machine. Without the fix the
# same cases take the whole time-out (60 s) or the whole sleep.
BOUND = 10


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Project(unittest.TestCase):
    servers = ""
    files = {}

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.write("project.yml", PROJECT + self.servers)
        self.write("srv.py", SERVER)
        self.write("out/.keep", "")
        for rel, text in self.files.items():
            self.write(rel, text)

    def tearDown(self):
        for pid in self.server_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.dir.cleanup()

    def write(self, rel, text):
        write_file(self.root, rel, text)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def remove_left(self, *names):
        """Removes what an earlier case left of these files."""
        for name in names:
            if os.path.exists(self.path(name)):
                os.remove(self.path(name))

    def server_pids(self):
        try:
            with open(self.path("srv.pids")) as f:
                return [int(line) for line in f.read().split()]
        except OSError:
            return []

    def cancellations(self):
        try:
            with open(self.path("cancelled.jsonl")) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def events(self):
        r = kelo("events", "--raw", "--limit", "100000", cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.splitlines()]

    def of(self, stream, kind):
        return [e["kind"]["data"] for e in self.events() if e["stream_id"] == stream and e["kind"]["type"] == kind]

    def run_stream(self, pipeline, nth=0):
        streams = [e["stream_id"] for e in self.events()
                   if e["kind"]["type"] == "PipelineRequested" and e["kind"]["data"]["pipeline"] == pipeline]
        return streams[nth]

    def start(self, *args, stdin=subprocess.DEVNULL):
        child = subprocess.Popen(kelo_argv(*args), cwd=self.root, env=kelo_env(),
                                 stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        return child

    def cut(self, how, args, ready):
        """Starts `kelo <args>`, waits for `ready()`, then SIGTERM or Ctrl+C at a terminal; gives the
        exit status, the seconds from the cut to the end, and the output seen."""
        if how == "SIGTERM":
            child = self.start(*args)
            self.assertTrue(wait_for(ready, 60), "never ready")
            at = time.monotonic()
            child.send_signal(signal.SIGTERM)
            out, err = child.communicate(timeout=120)
            return child.returncode, time.monotonic() - at, out + err
        term = Terminal(self, self.root)
        term.start(" ".join(args))
        self.assertTrue(wait_for(ready, 60), term.screen())
        at = time.monotonic()
        term.keys("C-c")
        rc_file = os.path.join(term.out, "rc")
        self.assertTrue(wait_for(lambda: os.path.exists(rc_file), 120), term.screen())
        took = time.monotonic() - at
        return term.exit_code(), took, term.screen()

    def ways(self):
        ways = [("SIGTERM", 143)]
        if shutil.which("tmux") is not None:
            ways.append(("Ctrl+C", 130))
        return ways

    def assert_servers_gone(self):
        for pid in self.server_pids():
            self.assertTrue(wait_for(lambda: not alive(pid), 30), f"server {pid} outlived kelo")


class CutMcpCall(Project):
    servers = """mcp_servers:
  - name: srv
    command: [python3, srv.py]
    allow: [h]
    call_timeout_secs: 120
"""
    files = {"pipelines/p.yml": "name: p\nsteps:\n  - {id: s, tool: mcp__srv__h}\n"}

    def test_an_unanswered_call_ends_at_the_cut_and_the_server_is_told(self):
        for n, (how, code) in enumerate(self.ways()):
            with self.subTest(how=how):
                self.remove_left("called", "cancelled.jsonl", "MARKER", "srv.pids")
                rc, took, seen = self.cut(how, ["run", "p"], lambda: os.path.exists(self.path("called")))
                self.assertEqual(rc, code, seen)
                self.assertLess(took, BOUND, seen)
                [notice] = self.cancellations()
                self.assertIsInstance(notice["requestId"], int)
                self.assertTrue(notice["reason"], notice)
                self.assert_servers_gone()
                self.assertFalse(os.path.exists(self.path("MARKER")), "the cut call went on")
                stream = self.run_stream("p", n)
                [done] = self.of(stream + ":step:s", "ToolCallCompleted")
                self.assertTrue(done["is_error"], done)
                self.assertEqual(done["result"], "[tool error] interrupted: the run was cancelled during the call")
                self.assertEqual(self.of(stream, "PipelineCompleted")[0]["error"], "interrupted")


class TimedOutMcpCall(Project):
    servers = """mcp_servers:
  - name: srv
    command: [python3, srv.py, --late]
    allow: [h]
    call_timeout_secs: 3
"""
    files = {"pipelines/slow.yml": "name: slow\nexpose: {mcp: {}}\nsteps:\n  - {id: s, tool: mcp__srv__h}\n"
                                   "output: {step: s}\n",
             "pipelines/quick.yml": "name: quick\nexpose: {mcp: {}}\n"
                                    "steps:\n  - {id: s, tool: mcp__srv__h, args: {now: yes}}\noutput: {step: s}\n"}

    def test_a_call_past_its_time_out_is_cancelled_and_the_server_kept(self):
        s = Server(self.root)
        self.addCleanup(s.kill)
        s.initialize()
        # The server never answers this call before it is told the call was given up.
        cut = s.call("slow")["result"]
        self.assertTrue(cut["isError"], cut)
        self.assertIn("[tool error] mcp tool 'mcp__srv__h' transport error: transport: request timed out",
                      text_of(cut))

        # The same server answers the next call; the late answer to the cut one, sent first, is dropped.
        quick = s.call("quick")["result"]
        # The server reads its input in order: by its answer it has seen the call and the notice.
        [first_id, second_id] = [int(i) for i in open(self.path("called")).read().split()]
        self.assertEqual(quick, {"content": [{"text": f"answer to {second_id}", "type": "text"}], "isError": False})
        self.assertEqual(self.cancellations(), [{"requestId": first_id, "reason": "the call timed out"}])
        self.assertEqual(len(self.server_pids()), 1, "the server was restarted")
        self.assertEqual(s.finish(), 0)
        stream = self.run_stream("slow")
        [done] = self.of(stream + ":step:s", "ToolCallCompleted")
        self.assertEqual((done["is_error"], done["result"]),
                         (True, "[tool error] mcp tool 'mcp__srv__h' transport error: transport: request timed out"))


class CutHandshake(Project):
    servers = """mcp_servers:
  - name: srv
    command: [python3, srv.py, --hang-init]
    allow: [h]
    init_timeout_secs: 120
"""
    files = {"pipelines/p.yml": "name: p\nsteps:\n  - {id: s, tool: mcp__srv__h}\n"}

    def test_a_handshake_that_never_ends_is_cut_and_not_tried_again(self):
        for how, code in self.ways():
            with self.subTest(how=how):
                self.remove_left("init-seen", "srv.pids")
                rc, took, seen = self.cut(how, ["run", "p"], lambda: os.path.exists(self.path("init-seen")))
                self.assertEqual(rc, code, seen)
                self.assertLess(took, BOUND, seen)
                self.assert_servers_gone()
                self.assertEqual(len(self.server_pids()), 1, "a second attempt started after the cut")

    def test_probe_ends_at_the_cut(self):
        for how, code in self.ways():
            with self.subTest(how=how):
                self.remove_left("init-seen", "srv.pids")
                args = ["mcp", "probe", "srv", "--init-timeout-secs", "120", "--", "python3", "srv.py", "--hang-init"]
                rc, took, seen = self.cut(how, args, lambda: os.path.exists(self.path("init-seen")))
                self.assertEqual(rc, code, seen)
                self.assertLess(took, BOUND, seen)
                self.assertIn("error: interrupted", seen)
                self.assert_servers_gone()

    def test_probe_closes_the_servers_input_before_its_grace(self):
        r = kelo("mcp", "probe", "srv", "--", "python3", "srv.py", cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "server 'srv' advertises 1 tool(s):\n  - h — \n")
        # A server still holding an open input when the grace runs out is killed and never writes this.
        self.assertTrue(os.path.exists(self.path("eof")), "the server never saw the end of its input")


class CutPythonCall(Project):
    files = {
        "tools/nap.py": NAP_TOOL,
        "pipelines/nap.yml": "name: nap\nexpose: {mcp: {}}\nsteps:\n  - {id: s, tool: quick, args: {}}\n"
                             "  - {id: t, tool: nap, args: {}, depends_on: [s]}\n",
    }

    def assert_cut(self, stream):
        [done] = self.of(stream + ":step:t", "ToolCallCompleted")
        self.assertTrue(done["is_error"], done)
        self.assertIn("interrupted", done["result"])
        self.assertNotIn("rested", done["result"])
        self.assertFalse(os.path.exists(self.path("out/NAP-WOKE")))

    def test_a_sleeping_python_tool_does_not_hold_the_process(self):
        started = lambda: os.path.exists(self.path("out/NAP-STARTED"))
        # A first run that ends, for the resume below.
        r = kelo("run", "nap", cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        first = self.run_stream("nap")
        self.write("out/SLEEP", "")
        cases = [
            ("run", ["run", "nap"], 1),
            ("resume", ["resume", first, "--from-step", "t"], None),
        ]
        for what, args, nth in cases:
            with self.subTest(command=what):
                os.remove(self.path("out/NAP-STARTED"))
                rc, took, seen = self.cut("SIGTERM", args, started)
                self.assertEqual(rc, 143, seen)
                self.assertLess(took, BOUND, seen)
                if nth is not None:
                    self.assert_cut(self.run_stream("nap", nth))

    def test_serve_ends_while_a_python_tool_sleeps(self):
        self.write("out/SLEEP", "")
        child = self.start("serve", "nap", "--poll-interval-ms", "100")
        # A request recorded by another process, which the serve takes up.
        script = ("import sys\nfrom kelo import Event, EventStore\n"
                  "EventStore(sys.argv[1]).append(Event('ext-1', {'type': 'PipelineRequested', 'data': "
                  "{'pipeline': 'nap', 'inputs': {}}}, 'script'))\n")
        self.assertTrue(wait_for(lambda: os.path.exists(self.path(".kelo/events.db")), 60))
        r = subprocess.run([sys.executable, "-c", script, self.path(".kelo/events.db")], env=kelo_env(),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: os.path.exists(self.path("out/NAP-STARTED")), 60))
        at = time.monotonic()
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=120)
        self.assertLess(time.monotonic() - at, BOUND, out + err)
        self.assertFalse(os.path.exists(self.path("out/NAP-WOKE")))

    def test_mcp_serve_ends_while_a_python_tool_sleeps(self):
        self.write("out/SLEEP", "")
        child = self.start("mcp", "serve", stdin=subprocess.PIPE)
        for message in ({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "t", "version": "1"}}},
                        {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "nap", "arguments": {}}}):
            child.stdin.write(json.dumps(message) + "\n")
        child.stdin.flush()
        self.assertTrue(wait_for(lambda: os.path.exists(self.path("out/NAP-STARTED")), 60))
        at = time.monotonic()
        child.send_signal(signal.SIGTERM)
        child.communicate(timeout=120)
        self.assertEqual(child.returncode, 143)
        self.assertLess(time.monotonic() - at, BOUND)


class UnstartedServer(Project):
    servers = """mcp_servers:
  - name: fs
    command: [no-such-mcp-server-%d, ./sandbox]
    allow: [read_text_file]
    restart: {max_restarts: 3, backoff_secs: [30]}
""" % os.getpid()
    files = {
        "pipelines/r.yml": "name: r\nsteps:\n  - {id: r, tool: mcp__fs__read_text_file, args: {path: a}}\n",
        "pipelines/q.yml": "name: q\nsteps:\n  - {id: q, tool: quick, args: {}}\n",
        "tools/nap.py": NAP_TOOL,
    }

    def test_the_server_is_named_on_stderr_and_in_the_steps_text(self):
        program = "no-such-mcp-server-%d" % os.getpid()
        line = (f"MCP server `fs` did not start: spawn failed: No such file or directory (`{program}` is not on PATH)")
        r = kelo("run", "r", cwd=self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(line + "\n", r.stderr)
        self.assertIn("error: deterministic tool step 'r' failed: [tool error] mcp tool 'mcp__fs__read_text_file' "
                      "unavailable: " + line + "\n", r.stderr)
        self.assertNotIn("unknown built-in tool", r.stdout + r.stderr)

    def test_an_unrelated_pipeline_is_not_held_by_retries(self):
        # Each retry would wait 30 s first: a run that ends well within that made no second attempt.
        at = time.monotonic()
        r = kelo("run", "q", cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertLess(time.monotonic() - at, 25)
        self.assertIn("MCP server `fs` did not start", r.stderr)
        reasons = [e["kind"]["data"]["reason"] for e in self.events() if e["kind"]["type"] == "McpServerDisconnected"]
        self.assertEqual(reasons, ["spawn_failed: No such file or directory (os error 2)"])


class ServeHint(Project):
    files = {"pipelines/q.yml": "name: q\nsteps:\n  - {id: q, tool: quick, args: {}}\n", "tools/nap.py": NAP_TOOL}

    def test_no_exposed_pipeline_is_named_on_stderr(self):
        hint = "kelo mcp serve: no pipeline is exposed: tools/list lists a pipeline once it sets `expose.mcp`"
        r = kelo("mcp", "serve", cwd=self.root, input="")
        self.assertIn(hint, r.stderr)
        self.write("pipelines/e.yml", "name: e\nexpose: {mcp: {}}\nsteps:\n  - {id: q, tool: quick, args: {}}\n")
        r = kelo("mcp", "serve", cwd=self.root, input="")
        self.assertNotIn("expose.mcp", r.stderr)
        r = kelo("mcp", "serve", "--exclude", "e", cwd=self.root, input="")
        self.assertIn("kelo mcp serve: no pipeline with `expose.mcp` passes --include/--exclude", r.stderr)


if __name__ == "__main__":
    unittest.main()
