"""`kelo mcp serve` driven as a child process over pipes by a client written with the standard library."""

import json
import os
import queue
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROTOCOL = "2025-11-25"
TASK_KEY = "modelcontextprotocol.io/task"
RELATED_KEY = "modelcontextprotocol.io/related-task"


def related(task_id):
    """The related-task `_meta`: the protocol's spelling of the key beside kelo's first one."""
    return {"io.modelcontextprotocol/related-task": {"taskId": task_id}, RELATED_KEY: {"taskId": task_id}}


FILES = {
    "project.yml": "name: mcpdemo\nllm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\"}\n"
                   "policy: {enabled: true, allow: [\"printf *\", \"sleep *\", \"cat gate*\"]}\n",
    "tools/greet.yml": "name: greet\ndescription: d\nparameters: {}\n"
                       "implementation: {kind: shell, command_template: \"printf 'hi %s' ${args.who}\"}\n",
    "tools/deploy.yml": "name: deploy\ndescription: ship it\nparameters: {}\nrequires_approval: true\n"
                        "implementation: {kind: shell, command_template: \"printf 'deployed %s' ${args.env}\"}\n",
    "tools/nap.yml": "name: nap\ndescription: d\nparameters: {}\n"
                     "implementation: {kind: shell, command_template: \"sleep 2; printf napped\"}\n",
    "tools/noisy.py": (
        "import os, sys\n"
        "from kelo import tool\n"
        "print('NOISE AT IMPORT')\n\n"
        "@tool\n"
        "def noisy(word: str = 'x') -> str:\n"
        "    print('NOISE FROM PRINT')\n"
        "    sys.stdout.flush()\n"
        "    os.system('echo NOISE FROM CHILD')\n"
        "    os.write(1, b'NOISE ON FD 1\\n')\n"
        "    return 'noisy ' + word\n"),
    "pipelines/greet.yml": "name: greet\ndescription: says hi\nexpose: {mcp: {}}\n"
                           "inputs:\n  - {name: who, type: string, required: true}\n"
                           "steps:\n  - id: s\n    tool: greet\n    args: {who: \"${inputs.who}\"}\noutput: {step: s}\n",
    "pipelines/gate.yml": "name: gate\nexpose: {mcp: {name: ship}}\n"
                          "steps:\n  - id: s\n    tool: deploy\n    args: {env: \"${inputs.env}\"}\noutput: {step: s}\n",
    "pipelines/nap.yml": "name: nap\nexpose: {mcp: {}}\nsteps:\n  - {id: s, tool: nap}\noutput: {step: s}\n",
    "pipelines/noisy.yml": "name: noisy\nexpose: {mcp: {}}\n"
                           "steps:\n  - id: s\n    tool: noisy\n    args: {word: \"${inputs.word}\"}\noutput: {step: s}\n",
    "pipelines/internal.yml": "name: internal\nsteps:\n  - {id: s, tool: greet}\n",
    # Held until the test writes a line into the fifo `gate`, and sleeping for ever: calls that end
    # when the test says so, and never.
    "tools/held.yml": "name: held\ndescription: d\nparameters: {}\n"
                       "implementation: {kind: shell, command_template: \"cat gate; printf passed\"}\n",
    "pipelines/held.yml": "name: held\nexpose: {mcp: {}}\nsteps:\n  - {id: s, tool: held}\noutput: {step: s}\n",
    "tools/stall.yml": "name: stall\ndescription: d\nparameters: {}\n"
                       "implementation: {kind: shell, command_template: \"sleep 600\"}\n",
    "pipelines/stall.yml": "name: stall\nexpose: {mcp: {}}\nsteps:\n  - {id: s, tool: stall}\noutput: {step: s}\n",
}


def write_project(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class Server:
    """One `kelo mcp serve` child; every line it writes to stdout must be one JSON message."""

    def __init__(self, root, *args):
        env = dict(os.environ)
        env.pop("KELO_VENV_REEXEC", None)
        self.proc = subprocess.Popen([sys.executable, "-m", "kelo", "mcp", "serve", *args], cwd=root, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.raw = []
        self.stderr = b""
        self.next_id = 100
        self.held = []
        threading.Thread(target=self._read_out, daemon=True).start()
        self.err_thread = threading.Thread(target=self._read_err, daemon=True)
        self.err_thread.start()

    def _read_out(self):
        for line in self.proc.stdout:
            self.raw.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def send(self, obj):
        self.send_raw(json.dumps(obj).encode() + b"\n")

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def recv(self, timeout=30):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise EOFError("server closed its output")
        assert line.endswith(b"\n"), line
        return json.loads(line.decode("utf-8"))

    def request(self, method, params=None, timeout=30):
        """Sends a request and returns its response; other messages are kept for `take`."""
        self.next_id += 1
        rid = self.next_id
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        return self.wait_response(rid, timeout)

    def wait_response(self, rid, timeout=30):
        deadline = time.monotonic() + timeout
        for i, m in enumerate(self.held):
            if m.get("id") == rid and "method" not in m:
                return self.held.pop(i)
        while time.monotonic() < deadline:
            m = self.recv(max(0.1, deadline - time.monotonic()))
            if m.get("id") == rid and "method" not in m:
                return m
            self.held.append(m)
        raise TimeoutError(f"no response to {rid}")

    def take(self, method, timeout=30):
        """The next message of the server with this method (a notification or a server request)."""
        deadline = time.monotonic() + timeout
        for i, m in enumerate(self.held):
            if m.get("method") == method:
                return self.held.pop(i)
        while time.monotonic() < deadline:
            m = self.recv(max(0.1, deadline - time.monotonic()))
            if m.get("method") == method:
                return m
            self.held.append(m)
        raise TimeoutError(f"no {method}")

    def initialize(self, capabilities=None):
        return self.request("initialize", {"protocolVersion": PROTOCOL, "capabilities": capabilities or {},
                                           "clientInfo": {"name": "stdlib-test", "version": "1"}})

    def call(self, name, arguments=None, task=None, timeout=60):
        params = {"name": name, "arguments": arguments or {}}
        if task is not None:
            params["_meta"] = {TASK_KEY: task}
        return self.request("tools/call", params, timeout)

    def finish(self, timeout=60):
        """Closes standard input and waits for the process; returns its exit code."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        code = self.proc.wait(timeout=timeout)
        self.err_thread.join(timeout=10)
        for line in self.raw:
            json.loads(line.decode("utf-8"))
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def text_of(result):
    return result["content"][0]["text"]


class McpServeCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        write_project(self.root, FILES)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.kill()
        self.dir.cleanup()

    def serve(self, *args):
        s = Server(self.root, *args)
        self.servers.append(s)
        return s

    def log(self, sql, args=()):
        db = sqlite3.connect(os.path.join(self.root, ".kelo", "events.db"))
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()


class Protocol(McpServeCase):
    def test_initialize_list_with_filters_and_a_plain_call(self):
        s = self.serve("--include", "g*", "--include", "nap", "--include", "internal", "--exclude", "gate")
        init = s.initialize()
        self.assertEqual(init["result"]["protocolVersion"], PROTOCOL)
        self.assertEqual(init["result"]["serverInfo"], {"name": "kelo", "version": "0.7.3"})
        s.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        tools = s.request("tools/list")["result"]["tools"]
        self.assertEqual([t["name"] for t in tools], ["greet", "nap"])
        self.assertEqual(tools[0]["description"], "says hi")
        self.assertEqual(tools[0]["inputSchema"]["required"], ["who"])

        r = s.call("greet", {"who": "ann o'neil"})
        self.assertEqual(r["result"], {"content": [{"text": "hi ann o'neil", "type": "text"}], "isError": False})
        self.assertEqual(s.call("ship")["error"], {"code": -32601, "message": "unknown tool `ship`"})
        self.assertEqual(s.finish(), 0)
        self.assertNotIn(b"observability", s.stderr)

    def test_malformed_frames(self):
        s = self.serve()
        cases = [
            (b"{\n", -32700),
            (b'{"jsonrpc":"2.0","id":1,"method":5}\n', -32600),
            (b'{"jsonrpc":"1.0","id":"a","method":"ping"}\n',
             {"jsonrpc": "2.0", "id": "a", "error": {"code": -32600, "message": "missing or wrong `jsonrpc` field"}}),
            (b'{"jsonrpc":"2.0","id":2,"method":"nope"}\n',
             {"jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "unknown method `nope`"}}),
            (b'{"jsonrpc":"2.0","id":3,"method":"tools/call"}\n',
             {"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "missing params"}}),
        ]
        for line, want in cases:
            s.send_raw(line)
            got = s.recv()
            if isinstance(want, int):
                self.assertEqual((got["id"], got["error"]["code"]), (None, want))
                prefix = "invalid json: " if want == -32700 else "invalid request: "
                self.assertTrue(got["error"]["message"].startswith(prefix), got)
            else:
                self.assertEqual(got, want)
        # No answer for a batch, a bare value, an empty object, a notification or a blank line.
        s.send_raw(b'[{"jsonrpc":"2.0","id":4,"method":"ping"}]\n7\n{}\n\n   \r\n'
                   b'{"jsonrpc":"2.0","method":"ping"}\n{"jsonrpc":"2.0","id":null,"method":"ping"}\n')
        self.assertEqual(s.request("ping"), {"jsonrpc": "2.0", "id": s.next_id, "result": {}})
        # Bytes that are not UTF-8 end the server.
        s.send_raw(b'{"jsonrpc":"2.0","id":9,"method":"ping","x":"\xff"}\n')
        self.assertEqual(s.proc.wait(timeout=30), 1)
        s.finish()
        self.assertEqual(s.stderr.decode().splitlines()[-1],
                         "error: mcp serve: read error: stream did not contain valid UTF-8")

    def test_sigterm_ends_the_server_in_order(self):
        s = self.serve()
        self.assertEqual(s.request("ping")["result"], {})
        s.call("nap", task={"taskId": "term"})
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.proc.wait(timeout=60), 143)
        s.finish()
        # The run in flight was waited for before the process ended.
        kinds = [k for (k,) in self.log("SELECT kind_tag FROM events WHERE stream_id = 'mcp-task-term'")]
        self.assertIn("workflow_completed", kinds)
        self.assertNotIn(b"Traceback", s.stderr)

    def test_argument_errors(self):
        empty = tempfile.mkdtemp(dir=self.root)
        for scope in ("ALL", "Session"):
            r = subprocess.run([sys.executable, "-m", "kelo", "mcp", "serve", "--dir", empty,
                                "--observability-scope", scope], capture_output=True, text=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            self.assertEqual((r.returncode, r.stdout), (1, ""))
            self.assertEqual(r.stderr, f"error: invalid --observability-scope '{scope}' (expected 'session' or 'all')\n")
        r = subprocess.run([sys.executable, "-m", "kelo", "mcp", "serve", "--dir", empty], capture_output=True,
                           text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        # The directory lies inside the test's project: the advice names it.
        self.assertEqual(r.stderr, f"error: no project.yml found in {empty}. It is inside the kelo project "
                                   f"{self.root}: run the command there, or pass --dir {self.root}.\n")


class Tasks(McpServeCase):
    def wait_completed(self, s, task_id, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = s.request("tasks/result", {"taskId": task_id})
            if "result" in r:
                return r["result"]
            time.sleep(0.1)
        self.fail(f"task {task_id} did not complete")

    def test_task_call_get_result_cancel_and_list(self):
        s = self.serve()
        s.initialize()
        r = s.call("nap", task={"taskId": "t1", "ttl": 60000})
        created = s.take("notifications/tasks/created")
        self.assertEqual(created["params"], {"_meta": related("t1")})
        task = r["result"]["task"]
        self.assertEqual((task["taskId"], task["status"], task["ttl"], task["pollInterval"]), ("t1", "working", 60000, 1000))
        got = s.request("tasks/get", {"taskId": "t1"})["result"]
        self.assertEqual((got["status"], got["_meta"]), ("working", related("t1")))
        early = s.request("tasks/result", {"taskId": "t1"})
        self.assertEqual(early["error"], {"code": -32602, "message": "task `t1` is not completed (status: working)"})

        done = self.wait_completed(s, "t1")
        self.assertEqual(done, {"_meta": related("t1"),
                                "content": [{"text": "napped", "type": "text"}], "isError": False})
        self.assertEqual(s.request("tasks/get", {"taskId": "t1"})["result"]["status"], "completed")
        self.assertEqual(s.call("nap", task={"taskId": "t1"})["error"],
                         {"code": -32602, "message": "taskId `t1` is already in use"})

        s.call("nap", task={"taskId": "t2"})
        cancelled = s.request("tasks/cancel", {"taskId": "t2"})["result"]
        self.assertEqual((cancelled["_meta"], cancelled["taskId"], cancelled["status"]), (related("t2"), "t2", "cancelled"))
        time.sleep(2.5)  # past the run's own end: the cancellation stands
        t2 = s.request("tasks/get", {"taskId": "t2"})["result"]
        self.assertEqual((t2["status"], t2["statusMessage"]), ("cancelled", "cancelled by requestor"))
        self.assertEqual(s.request("tasks/result", {"taskId": "t2"})["error"]["message"],
                         "task `t2` is not completed (status: cancelled)")
        self.assertEqual([t["taskId"] for t in s.request("tasks/list")["result"]["tasks"]], ["t1", "t2"])
        self.assertEqual(s.finish(), 0)

        kinds = self.log("SELECT kind_tag, source FROM events WHERE stream_id = 'mcp-task-t1' ORDER BY sequence")
        self.assertEqual(kinds[0], ("pipeline_requested", "mcp"))
        self.assertEqual(kinds[-1], ("pipeline_completed", "mcp"))

    def test_concurrent_calls_with_one_task_id(self):
        s = self.serve()
        for i in range(8):
            s.send({"jsonrpc": "2.0", "id": 500 + i, "method": "tools/call",
                    "params": {"name": "greet", "arguments": {"who": str(i)}, "_meta": {TASK_KEY: {"taskId": "same"}}}})
        answers = [s.wait_response(500 + i) for i in range(8)]
        started = [a for a in answers if "result" in a]
        refused = [a for a in answers if "error" in a]
        self.assertEqual(len(started), 1, answers)
        for a in refused:
            self.assertEqual(a["error"], {"code": -32602, "message": "taskId `same` is already in use"})
        self.assertEqual(s.finish(), 0)
        self.assertEqual(self.log("SELECT COUNT(*) FROM events WHERE stream_id = 'mcp-task-same' "
                                  "AND kind_tag = 'pipeline_requested'"), [(1,)])

    def test_end_of_input_with_a_run_in_flight(self):
        s = self.serve()
        r = s.call("nap", task={"taskId": "late"})
        self.assertEqual(r["result"]["task"]["status"], "working")
        self.assertEqual(s.finish(), 0)
        # End of input cancels the run; it is closed in the log before the process ends, never left running.
        kinds = [k for (k,) in self.log("SELECT kind_tag FROM events WHERE stream_id = 'mcp-task-late' ORDER BY sequence")]
        self.assertIn("workflow_completed", kinds)


def frame(rid, method, params=None):
    msg = {"jsonrpc": "2.0", "method": method}
    if rid is not None:
        msg["id"] = rid
    if params is not None:
        msg["params"] = params
    return json.dumps(msg).encode() + b"\n"


INITIALIZE = frame(1, "initialize", {"protocolVersion": PROTOCOL, "capabilities": {},
                                     "clientInfo": {"name": "stdlib-test", "version": "1"}})


class EndOfInput(McpServeCase):
    def kelo_serve(self, data, stdout=subprocess.PIPE):
        env = dict(os.environ)
        env.pop("KELO_VENV_REEXEC", None)
        return subprocess.run([sys.executable, "-m", "kelo", "mcp", "serve"], cwd=self.root, env=env, input=data,
                              stdout=stdout, stderr=subprocess.PIPE, timeout=120)

    def test_a_piped_batch_is_answered_whole(self):
        batch = (INITIALIZE + frame(None, "notifications/initialized") + frame(2, "tools/list")
                 + frame(3, "tools/call", {"name": "greet", "arguments": {"who": "pipe"}}))
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                r = self.kelo_serve(batch)
                self.assertEqual(r.returncode, 0, r.stderr)
                answers = {m["id"]: m for m in map(json.loads, r.stdout.splitlines())}
                self.assertEqual(sorted(answers), [1, 2, 3], r.stdout)
                self.assertEqual(answers[1]["result"]["protocolVersion"], PROTOCOL)
                self.assertIn("greet", [t["name"] for t in answers[2]["result"]["tools"]])
                self.assertEqual(text_of(answers[3]["result"]), "hi pipe")

    def test_a_request_still_running_after_the_grace_is_dropped(self):
        r = self.kelo_serve(INITIALIZE + frame(2, "tools/call", {"name": "stall", "arguments": {}}))
        # Dropped work is no success.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual([m["id"] for m in map(json.loads, r.stdout.splitlines())], [1])
        self.assertIn(b"kelo mcp serve: 1 request still running 10 s after the end of input, dropped unanswered\n",
                      r.stderr)
        self.assertNotIn(b"error:", r.stderr)
        # The dropped call's run is closed in the log, not left running.
        [(stream,)] = self.log("SELECT stream_id FROM events WHERE kind_tag = 'pipeline_requested'")
        kinds = [k for (k,) in self.log("SELECT kind_tag FROM events WHERE stream_id = ?", (stream,))]
        self.assertIn("pipeline_completed", kinds)

    def test_a_batch_partly_dropped_answers_the_rest_and_exits_1(self):
        batch = (INITIALIZE + frame(2, "tools/call", {"name": "stall", "arguments": {}})
                 + frame(3, "tools/call", {"name": "greet", "arguments": {"who": "quick"}})
                 + frame(4, "tools/call", {"name": "stall", "arguments": {}}))
        r = self.kelo_serve(batch)
        self.assertEqual(r.returncode, 1, r.stderr)
        answers = {m["id"]: m for m in map(json.loads, r.stdout.splitlines())}
        self.assertEqual(sorted(answers), [1, 3], r.stdout)
        self.assertEqual(text_of(answers[3]["result"]), "hi quick")
        self.assertIn(b"kelo mcp serve: 2 requests still running 10 s after the end of input, dropped unanswered\n",
                      r.stderr)

    def test_an_answer_that_cannot_be_written_fails_the_command(self):
        # A full device: the reason is said.
        with open("/dev/full", "wb") as full:
            r = self.kelo_serve(INITIALIZE, stdout=full)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(r.stderr.endswith(b"error: failed to write output: No space left on device\n"), r.stderr)

        # A client that closed its end of the wire while a call ran: no word, but no success either.
        gate = os.path.join(self.root, "gate")
        os.mkfifo(gate)
        env = dict(os.environ)
        env.pop("KELO_VENV_REEXEC", None)
        proc = subprocess.Popen([sys.executable, "-m", "kelo", "mcp", "serve"], cwd=self.root, env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdin.write(INITIALIZE)
        proc.stdin.flush()
        self.assertEqual(json.loads(proc.stdout.readline())["id"], 1)
        proc.stdin.write(frame(2, "tools/call", {"name": "held", "arguments": {}}))
        proc.stdin.flush()
        # The fifo opens for writing once the tool reads it: the call is running.
        writer = None
        deadline = time.monotonic() + 60
        while writer is None and time.monotonic() < deadline:
            try:
                writer = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.05)
        self.assertIsNotNone(writer, "the call never started")
        proc.stdout.close()
        os.write(writer, b"go\n")
        os.close(writer)
        proc.stdin.close()
        code = proc.wait(timeout=60)
        err = proc.stderr.read()
        self.assertEqual(code, 1, err)
        self.assertNotIn(b"failed to write output", err)
        [(stream,)] = self.log("SELECT stream_id FROM events WHERE kind_tag = 'pipeline_requested'")
        [(data,)] = self.log("SELECT data FROM events WHERE stream_id = ? AND kind_tag = 'pipeline_completed'", (stream,))
        self.assertIn("passed", data)


class Approvals(McpServeCase):
    def test_accept_and_decline_through_elicitation(self):
        s = self.serve()
        s.initialize({"elicitation": {}})
        for answer, want in ((
                {"action": "accept", "content": {"decision": "approve"}}, "deployed prod"),
                ({"action": "decline"}, None)):
            s.send({"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                    "params": {"name": "ship", "arguments": {"env": "prod"}}})
            ask = s.take("elicitation/create")
            self.assertTrue(ask["id"].startswith("kelo-srv-"), ask)
            self.assertIn("deploy", ask["params"]["message"])
            self.assertEqual(ask["params"]["requestedSchema"]["properties"]["decision"]["enum"], ["approve", "deny"])
            s.send({"jsonrpc": "2.0", "id": ask["id"], "result": answer})
            result = s.wait_response(7)["result"]
            if want:
                self.assertEqual(result, {"content": [{"text": want, "type": "text"}], "isError": False})
            else:
                self.assertTrue(result["isError"])
                self.assertIn("rejected by human", text_of(result))
        self.assertEqual(s.finish(), 0)
        rows = self.log("SELECT kind_tag, source, data FROM events WHERE kind_tag IN "
                        "('approval_granted', 'approval_denied') ORDER BY id")
        self.assertEqual([(k, src) for k, src, _ in rows], [("approval_granted", "approval_channel"),
                                                            ("approval_denied", "approval_channel")])
        for _, _, data in rows:
            self.assertIn('"decided_by":"mcp_elicitation:mcp_elicitation"', data)

    def test_client_without_elicitation_and_end_of_input_while_asking(self):
        s = self.serve()
        s.initialize()
        r = s.call("ship", {"env": "x"})
        self.assertTrue(r["result"]["isError"])
        denied = self.log("SELECT data FROM events WHERE kind_tag = 'approval_denied'")
        self.assertIn('"reason":"client_no_elicitation"', denied[0][0])
        s.finish()

        s = self.serve()
        s.initialize({"elicitation": {}})
        s.send({"jsonrpc": "2.0", "id": 8, "method": "tools/call", "params": {"name": "ship", "arguments": {}}})
        s.take("elicitation/create")
        self.assertEqual(s.finish(timeout=30), 0)
        reasons = [d for (d,) in self.log("SELECT data FROM events WHERE kind_tag = 'approval_denied' ORDER BY id")]
        self.assertIn('"reason":"elicitation_failed: ', reasons[-1])

    def test_terminal_channel_is_refused(self):
        with open(os.path.join(self.root, "project.yml"), "a") as f:
            f.write("approvals:\n  - {type: terminal}\n")
        s = self.serve()
        self.assertEqual(s.request("ping")["result"], {})
        self.assertEqual(s.finish(), 0)
        self.assertIn(b"approval channel 'terminal' failed to start: the terminal approval channel cannot run under "
                      b"`kelo mcp serve`: standard input carries the MCP wire", s.stderr)


class Observability(McpServeCase):
    def run_text(self, s, tool, **args):
        r = s.call(tool, args)
        self.assertIn("result", r, r)
        self.assertFalse(r["result"]["isError"])
        return json.loads(text_of(r["result"]))

    def test_session_and_all_scopes(self):
        earlier = self.serve()
        self.assertEqual(text_of(earlier.call("greet", {"who": "first"})["result"]), "hi first")
        earlier.finish()

        s = self.serve("--expose-observability")
        names = [t["name"] for t in s.request("tools/list")["result"]["tools"]]
        self.assertEqual(names[-4:], ["kelo.runs.list", "kelo.runs.get", "kelo.runs.events", "kelo.runs.step_io"])
        self.assertEqual(self.run_text(s, "kelo.runs.list"), {"runs": []})
        self.assertEqual(text_of(s.call("greet", {"who": "second"})["result"]), "hi second")
        runs = self.run_text(s, "kelo.runs.list")["runs"]
        self.assertEqual([(r["pipeline"], r["status"]) for r in runs], [("greet", "ok")])
        run_id = runs[0]["run_id"]
        state = self.run_text(s, "kelo.runs.get", run_id=run_id)
        self.assertEqual((state["status"], state["total_steps"], state["current_step"]), ("ok", 1, None))
        trace = self.run_text(s, "kelo.runs.events", run_id=run_id, types=["tool_call_completed", "pipeline_requested"])
        self.assertEqual([(e["type"], e["step_id"]) for e in trace["events"]],
                         [("pipeline_requested", None), ("tool_call_completed", "s")])
        io = self.run_text(s, "kelo.runs.step_io", run_id=run_id, step_id="s")
        self.assertEqual(io["output"], "hi second")
        self.assertIsNone(io["agent"])
        everything = self.run_text(s, "kelo.runs.list", limit=50)["runs"]
        self.assertEqual(len(everything), 1)
        self.assertEqual(s.finish(), 0)
        self.assertIn(b"kelo mcp serve: observability tools enabled (scope: Session)\n", s.stderr)

        # The whole log in the `all` scope; a stored row that no longer decodes is a tool error.
        wide = self.serve("--expose-observability", "--observability-scope", "all")
        self.assertEqual(len(self.run_text(wide, "kelo.runs.list")["runs"]), 2)
        (row_id,) = self.log("SELECT id FROM events WHERE stream_id = ? AND kind_tag = 'pipeline_requested'", (run_id,))[0]
        db = sqlite3.connect(os.path.join(self.root, ".kelo", "events.db"))
        db.execute("UPDATE events SET data = ? WHERE id = ?", ('{"id":"\xe9t\u00e9 \\ud800', row_id))
        db.commit()
        db.close()
        broken = wide.call("kelo.runs.get", {"run_id": run_id})
        self.assertEqual(broken["error"]["code"], -32603, broken)
        self.assertEqual(wide.request("ping")["result"], {})
        self.assertEqual(wide.finish(), 0)
        self.assertIn(b"(scope: All)", wide.stderr)


class Isolation(McpServeCase):
    def test_what_tools_print_never_reaches_the_wire(self):
        s = self.serve()
        s.initialize()
        r = s.call("noisy", {"word": "w"})
        self.assertEqual(text_of(r["result"]), "noisy w")
        self.assertEqual(s.finish(), 0)
        for raw in s.raw:
            self.assertTrue(raw.startswith(b'{"'), raw)
        for noise in (b"NOISE AT IMPORT", b"NOISE FROM PRINT", b"NOISE FROM CHILD", b"NOISE ON FD 1"):
            self.assertIn(noise, s.stderr)


if __name__ == "__main__":
    unittest.main()
