"""The log is on the disk before each effect of a run, and a killed run loses none of its events.

The order is read from the real program under `strace -f`: the writes to the log's write-ahead file, its
syncs, and the effects (a socket connected or sent to, a program executed, the command's standard output,
its exit; a session shell's own start is none) in the one sequence the kernel saw them in. Every effect must find no write to the log that a
completed sync does not cover.
"""

import http.server
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import unittest

from fake_chat import ChatServer, tool_call
from kelo_cli import kelo, kelo_argv, kelo_env, write_file

# Bounds a hang only: every wait below ends as soon as what it waits for happens.
HANG = 120

SYSCALLS = "pwrite64,pwritev,write,fdatasync,fsync,connect,sendto,execve,exit_group"
LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>(.*)|(\w+)\((.*))$")
FD = re.compile(r"^(\d+)<([^>]*)>")
SESSION_START = re.compile(r'^"(?:[^"]*/bwrap|/proc/self/fd/\d+|/bin/bash)", \[[^\]]*?(?:"--die-with-parent"|"--norc"|"/bin/bash")')


class ToolServer(http.server.ThreadingHTTPServer):
    """The HTTP tool's server on 127.0.0.1; with `hold`, a request waits until `release` is set."""

    daemon_threads = True

    def __init__(self, hold=False):
        super().__init__(("127.0.0.1", 0), ToolHandler)
        self.hold = hold
        self.arrived = threading.Event()
        self.release = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class ToolHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.arrived.set()
        if self.server.hold:
            self.server.release.wait(HANG)
        body = b"fetched"
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client was killed meanwhile

    def log_message(self, *args):
        pass


def strace_usable():
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def unsynced_effects(trace_lines, output_path):
    """The effects of the trace that found writes of the write-ahead log no completed sync covered, and
    the counts of what was seen (so that a trace without effects cannot pass unnoticed)."""
    unsynced = {}  # log file -> line numbers of its writes not yet covered by a sync
    started_syncs = {}  # pid -> (log file, line number) of a sync not finished yet
    seen = {"log writes": 0, "log syncs": 0, "effects": 0}
    found = []
    main_pid = None
    # A session shell's start: its sandbox's first process, and its handshake with kelo on the
    # sandbox's own socket (the first process's fork says it executes there too), are no effect.
    starting = set()
    handshakes = set()
    for number, line in enumerate(trace_lines):
        m = LINE.match(line.rstrip("\n"))
        if not m:
            continue
        pid = m.group(1)
        main_pid = main_pid or pid
        if m.group(2):  # a call resumed: only a sync's end matters
            if m.group(2) in ("fdatasync", "fsync") and pid in started_syncs:
                path, start = started_syncs.pop(pid)
                if m.group(3).rstrip().endswith("= 0"):
                    unsynced[path] = [w for w in unsynced.get(path, []) if w > start]
                    seen["log syncs"] += 1
            continue
        call, args = m.group(4), m.group(5)
        if call == "execve" and SESSION_START.search(args):
            if args.startswith('"/proc/self/fd/'):
                starting.add(pid)
            else:
                starting.discard(pid)
        fd = FD.match(args)
        if call == "sendto" and fd and (pid in starting or fd.group(2) in handshakes):
            handshakes.add(fd.group(2))  # the fork of the first process says so on the same socket
            continue
        path = fd.group(2) if fd else ""
        if call in ("pwrite64", "pwritev", "write") and path.endswith("-wal"):
            unsynced.setdefault(path, []).append(number)
            seen["log writes"] += 1
        elif call in ("fdatasync", "fsync") and path.endswith("-wal"):
            if args.endswith("<unfinished ...>"):
                started_syncs[pid] = (path, number)
            elif args.rstrip().endswith("= 0"):
                unsynced[path] = [w for w in unsynced.get(path, []) if w > number]
                seen["log syncs"] += 1
        elif is_effect(call, path, args, pid, main_pid, output_path, number):
            seen["effects"] += 1
            pending = sum(len(ws) for ws in unsynced.values())
            if pending:
                found.append(f"line {number + 1}: {line.strip()[:160]} ({pending} unsynced writes)")
    return found, seen


def is_effect(call, path, args, pid, main_pid, output_path, number):
    if call == "connect":
        return "AF_INET" in args
    if call == "sendto":
        return path.startswith(("socket:", "TCP"))
    if call == "execve":
        # The first is the command itself. A session shell may start before its run's first command
        # (bwrap, the sandbox's first process, the shell): it runs nothing until a command is
        # written to it, and that command's programs are effects.
        return number > 0 and not SESSION_START.search(args)
    if call == "write":
        return path == output_path
    return call == "exit_group" and pid == main_pid


class SyncBeforeEffect(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.chat = ChatServer()
        self.addCleanup(self.chat.close)
        self.addCleanup(self.dir.cleanup)

    def write_project(self, tool_server):
        write_file(self.root, "project.yml", f"""name: sync
llm:
  provider: openai
  model: m
  base_url: http://127.0.0.1:{self.chat.server_port}/v1
  api_key: k
policy:
  enabled: true
  allow: ["/bin/echo *"]
""")
        write_file(self.root, "tools/say.yml", """name: say
description: Say the text.
parameters: {type: object, properties: {text: {type: string}}, required: [text]}
requires_approval: true
implementation: {kind: shell, command_template: '/bin/echo ${args.text}'}
""")
        write_file(self.root, "tools/fetch.yml", f"""name: fetch
description: Fetch the page.
parameters: {{type: object, properties: {{}}}}
implementation: {{kind: http, method: GET, url: 'http://127.0.0.1:{tool_server.server_port}/page'}}
""")
        write_file(self.root, "agents/doer.yml", "name: doer\ndescription: d\ntools: [say, fetch]\n")
        write_file(self.root, "pipelines/go.yml", "name: go\nsteps:\n  - {id: s, agent: doer, task: go}\n")

    def events(self):
        db = sqlite3.connect(os.path.join(self.root, ".kelo", "events.db"))
        try:
            return [(stream, json.loads(data)["kind"]["type"])
                    for stream, data in db.execute("SELECT stream_id, data FROM events ORDER BY id")]
        finally:
            db.close()

    @unittest.skipUnless(strace_usable(), "strace cannot trace here")
    def test_every_effect_finds_the_log_synced(self):
        tools = ToolServer()
        self.addCleanup(tools.close)
        self.write_project(tools)
        self.chat.script([
            {"content": None, "tool_calls": [tool_call("c1", "say", {"text": "hello"})]},
            {"content": None, "tool_calls": [tool_call("c2", "fetch", {})]},
            {"content": "all done"},
        ])
        trace = os.path.join(self.root, "trace")
        output = os.path.join(self.root, "out.txt")
        with open(output, "w") as out:
            # The approval's answer waits on standard input for the prompt.
            r = subprocess.run(["strace", "-f", "-qq", "-y", "-s", "48", "-e", f"trace={SYSCALLS}", "-o", trace,
                                *kelo_argv("run", "go")], cwd=self.root, env=kelo_env(), input="y\n",
                               stdout=out, stderr=subprocess.PIPE, text=True, timeout=HANG)
        with open(output) as f:
            shown = f.read()
        self.assertEqual(r.returncode, 0, shown + r.stderr)
        self.assertIn("approve? [y/N]", shown)
        self.assertIn("Final output:\nall done", shown)
        self.assertTrue(tools.arrived.is_set())
        self.assertEqual(len(self.chat.requests), 3)

        with open(trace) as f:
            found, seen = unsynced_effects(f.readlines(), os.path.realpath(output))
        self.assertEqual(found, [])
        # The trace saw the log written and synced, and the effects: three model requests, the tool's
        # server, the shell and /bin/echo, the prompt and the result, the exit.
        self.assertGreater(seen["log writes"], 0)
        self.assertGreater(seen["log syncs"], 0)
        self.assertGreaterEqual(seen["effects"], 8, seen)

    @unittest.skipUnless(strace_usable(), "strace cannot trace here")
    def test_a_one_step_shell_run_syncs_as_often_as_a_python_one(self):
        # The session shell's start (its sandbox, where one stands) and its close are no effect: they
        # add no sync to those of the run around the step.
        write_file(self.root, "project.yml", "name: sync\nllm: {provider: openai, model: m, "
                   "base_url: 'http://127.0.0.1:9/v1', api_key: k}\npolicy: {enabled: true, allow: ['echo *']}\n")
        write_file(self.root, "tools/say.yml", "name: say\ndescription: Say it.\n"
                   "parameters: {type: object, properties: {text: {type: string}}, required: [text]}\n"
                   "implementation: {kind: shell, command_template: 'echo ${args.text}'}\n")
        write_file(self.root, "tools/shout.py", "from kelo import tool\n\n\n@tool\ndef shout(text: str) -> str:\n"
                   "    \"\"\"Return the text in capitals.\"\"\"\n    return text.upper()\n")
        for name, tool in (("sh", "say"), ("py", "shout")):
            write_file(self.root, f"pipelines/{name}.yml",
                       f"name: {name}\nsteps:\n  - {{id: s, tool: {tool}, args: {{text: hi}}}}\n")
        trace = os.path.join(self.root, "trace")

        def syncs(pipeline):
            r = subprocess.run(["strace", "-f", "-qq", "-e", "signal=none", "-e", "trace=fsync,fdatasync",
                                "-o", trace, *kelo_argv("run", pipeline)], cwd=self.root, env=kelo_env(),
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=HANG)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(trace) as f:
                return sum(1 for line in f if re.search(r"\bf(data)?sync\(", line))

        syncs("py")  # the log and its tables made
        counts = {name: syncs(name) for name in ("sh", "py", "sh")}
        self.assertGreater(counts["py"], 0)
        self.assertEqual(counts["sh"], counts["py"])

    @unittest.skipUnless(strace_usable(), "strace cannot trace here")
    def test_every_answer_to_an_mcp_client_finds_the_log_synced(self):
        tools = ToolServer()
        self.addCleanup(tools.close)
        self.write_project(tools)
        write_file(self.root, "tools/echo.yml", "name: echo\ndescription: d\nparameters: {}\n"
                                                "implementation: {kind: shell, command_template: '/bin/echo ${args.text}'}\n")
        write_file(self.root, "pipelines/shout.yml", "name: shout\nexpose: {mcp: {}}\nsteps:\n"
                                                     "  - {id: s, tool: echo, args: {text: hello}}\noutput: {step: s}\n")
        trace = os.path.join(self.root, "trace")
        server = subprocess.Popen(["strace", "-f", "-qq", "-y", "-s", "48", "-e", f"trace={SYSCALLS}", "-o", trace,
                                   *kelo_argv("mcp", "serve")], cwd=self.root, env=kelo_env(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        wire = f"pipe:[{os.fstat(server.stdout.fileno()).st_ino}]"
        # One request at a time: each answer is read before the next request goes.
        answers = []
        for rid, method, params in [(1, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                                       "clientInfo": {"name": "t", "version": "1"}}),
                                    (2, "tools/call", {"name": "shout", "arguments": {}})]:
            server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}).encode()
                               + b"\n")
            server.stdin.flush()
            answers.append(json.loads(server.stdout.readline()))
        server.stdin.close()
        self.assertEqual(server.wait(HANG), 0)
        server.stdout.close()
        self.assertEqual(answers[1]["result"]["content"][0]["text"].strip(), "hello", answers)

        with open(trace) as f:
            found, seen = unsynced_effects(f.readlines(), wire)
        self.assertEqual(found, [])
        self.assertGreater(seen["log writes"], 0)
        self.assertGreaterEqual(seen["effects"], 4, seen)  # two answers, the shell, /bin/echo

    def test_a_run_killed_after_an_effect_keeps_every_event_before_it(self):
        tools = ToolServer(hold=True)
        self.addCleanup(tools.close)
        self.write_project(tools)
        self.chat.script([
            {"content": None, "tool_calls": [tool_call("c1", "say", {"text": "hello"})]},
            {"content": None, "tool_calls": [tool_call("c2", "fetch", {})]},
        ])
        child = subprocess.Popen(kelo_argv("run", "go"), cwd=self.root, env=kelo_env(), stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: child.poll() is None and os.killpg(child.pid, signal.SIGKILL))
        child.stdin.write(b"y\n")
        child.stdin.close()
        # The tool's request is the run's last effect: the process dies while it is out.
        self.assertTrue(tools.arrived.wait(HANG), "the tool's request never came")
        os.kill(child.pid, signal.SIGKILL)
        self.assertEqual(child.wait(HANG), -signal.SIGKILL)
        tools.release.set()

        kinds = self.events()
        step = [k for s, k in kinds if s.endswith(":step:s")]
        self.assertEqual(step, ["LlmCallStarted", "LlmCallCompleted", "ToolCallRequested", "ToolCallCompleted",
                                "LlmCallStarted", "LlmCallCompleted", "ToolCallRequested"])
        run = [k for s, k in kinds if s.startswith("pipeline-go-")]
        self.assertEqual(run[:3], ["PipelineRequested", "WorkflowStarted", "WorkflowNodeStarted"])
        self.assertEqual(run.count("IntentionEvaluated"), 2)
        self.assertEqual(run.count("ApprovalGranted"), 1)
        self.assertEqual(run[-1], "IntentionEvaluated")
        r = kelo("verify", cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("verified successfully", r.stdout)


if __name__ == "__main__":
    unittest.main()
