"""A run whose log stops taking its events makes no further effect: no model request, no tool call.

The real `kelo run` against a fake model on 127.0.0.1. When the model is asked the second time, the
fake first takes the log's write lock (another connection's `BEGIN IMMEDIATE`, as any other writer
would) and keeps it until `kelo` has ended, past the store's busy time-out; then it answers with a
call. Each call is an HTTP tool's request to a server on 127.0.0.1 that records it: the first call's
request shows calls arrive there; the second's must not.
"""

import http.server
import os
import sqlite3
import tempfile
import threading
import unittest

from fake_chat import ChatServer, tool_call
from kelo_cli import kelo, write_file

# Bounds a hang only: the run ends a few busy time-outs after the lock is taken.
HANG = 300


class LockingChat(ChatServer):
    """Answers from its script; before the answer to request `lock_at` (1-based), takes the log's
    write lock and holds it until `release()`."""

    def __init__(self, answers, db, lock_at):
        self.db = db
        self.lock_at = lock_at
        self.holder = None
        self.locked = threading.Event()
        super().__init__(answers)

    def answer(self, request):
        if len(self.recorded) == self.lock_at and self.holder is None:
            self.holder = sqlite3.connect(self.db, isolation_level=None, check_same_thread=False)
            self.holder.execute("BEGIN IMMEDIATE")
            self.locked.set()
        return super().answer(request)

    def release(self):
        if self.holder:
            self.holder.rollback()
            self.holder.close()
            self.holder = False  # taken once only


class CallRecorder(http.server.ThreadingHTTPServer):
    """The tools' server: keeps the path of every request and answers it "done"."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), CallHandler)
        self.paths = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class CallHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.paths.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "4")
        self.end_headers()
        self.wfile.write(b"done")

    def log_message(self, *args):
        pass


class UnwritableLog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.root = self.dir.name
        self.db = os.path.join(self.root, ".kelo", "events.db")

    def write_project(self, port, tools_port):
        write_file(self.root, "project.yml", f"""name: unwritable
llm:
  provider: openai
  model: m
  base_url: http://127.0.0.1:{port}/v1
  api_key: k
""")
        for name in ("first", "second"):
            write_file(self.root, f"tools/{name}.yml",
                       f"name: {name}\ndescription: d\nparameters: {{type: object, properties: {{}}}}\n"
                       f"implementation: {{kind: http, method: GET, url: 'http://127.0.0.1:{tools_port}/{name}'}}\n")
        write_file(self.root, "agents/doer.yml", "name: doer\ndescription: d\ntools: [first, second]\n")
        write_file(self.root, "pipelines/go.yml", "name: go\nsteps:\n  - {id: s, agent: doer, task: go}\n")

    def test_no_request_and_no_call_after_an_append_fails(self):
        chat = LockingChat([
            {"content": None, "tool_calls": [tool_call("c1", "first", {})]},
            {"content": None, "tool_calls": [tool_call("c2", "second", {})]},
            {"content": "done"},
        ], self.db, lock_at=2)
        self.addCleanup(chat.close)
        self.addCleanup(chat.release)
        tools = CallRecorder()
        self.addCleanup(tools.close)
        self.write_project(chat.server_port, tools.server_port)

        r = kelo("run", "go", cwd=self.root, timeout=HANG)
        chat.release()

        self.assertTrue(chat.locked.is_set(), r.stdout + r.stderr)
        self.assertEqual(tools.paths, ["/first"], "a call ran after the failure: " + r.stdout + r.stderr)
        self.assertEqual(len(chat.requests), 2, "the model was asked again after the failure")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        cause = "the event log cannot be written: connection error: database is locked"
        self.assertEqual(r.stderr.splitlines()[-1], "error: " + cause)
        self.assertEqual((r.stdout + r.stderr).count("cannot be written"), 1, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
