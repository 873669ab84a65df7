"""Hostile sizes through the real program: a model's shell command too large or nested too deeply for
the gate to read is put to a human with the reason (with no terminal: refused), in bounded memory;
a webhook whose JSONPath query multiplies fails as an extraction, with no internal text in its answer."""

import json
import os
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from fake_chat import ChatServer, tool_call
from kelo_cli import free_port, kelo_argv, kelo_env


def run_measured(args, cwd, timeout):
    """Runs a child with no terminal on stdin; its exit code, output and peak resident memory in bytes."""
    proc = subprocess.Popen(args, cwd=cwd, env=kelo_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out = []
    readers = [threading.Thread(target=lambda s=s: out.append(s.read()), daemon=True)
               for s in (proc.stdout, proc.stderr)]
    for r in readers:
        r.start()
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            pid, status, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.05)
    proc.returncode = os.waitstatus_to_exitcode(status)
    for r in readers:
        r.join(30)
    proc.stdout.close()
    proc.stderr.close()
    return proc.returncode, b"".join(out).decode(errors="replace"), usage.ru_maxrss * 1024


class GateBounds(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.project = os.path.join(self.tmp.name, "p")
        self.marker = os.path.join(self.tmp.name, "ran")
        for sub in ("agents", "pipelines"):
            os.makedirs(os.path.join(self.project, sub))

    def tearDown(self):
        self.tmp.cleanup()

    def run_agent(self, command):
        # The model asks for one execute_shell_command call, then only says it is done.
        call = tool_call("c1", "execute_shell_command", {"command": command})
        with ChatServer([{"content": None, "tool_calls": [call]}], then={"content": "done"}) as model:
            files = {
                "project.yml": "name: p\nllm:\n  provider: openai\n  model: m\n  api_key: k\n"
                               f"  base_url: http://127.0.0.1:{model.server_port}/v1\n"
                               "policy:\n  enabled: true\n  allow: [\"echo *\", \"touch *\"]\n",
                "agents/worker.yml": "name: worker\nsystem_prompt: Work.\ntools: [execute_shell_command]\n",
                "pipelines/main.yml": "name: main\nsteps:\n  - id: work\n    agent: worker\n    task: go\n",
            }
            for rel, text in files.items():
                with open(os.path.join(self.project, rel), "w") as f:
                    f.write(text)
            code, output, peak = run_measured(kelo_argv("run", "main"), self.project, 300)
        with sqlite3.connect(os.path.join(self.project, ".kelo", "events.db")) as db:
            rows = db.execute("SELECT kind_tag, data FROM events ORDER BY id").fetchall()
        kinds = {}
        for tag, data in rows:
            kinds.setdefault(tag, []).append(json.loads(data)["kind"]["data"])
        return code, output, peak, kinds

    def check_asked(self, command, reason, peak_bound):
        code, output, peak, kinds = self.run_agent(command)
        self.assertEqual(code, 0, output[-3000:])
        self.assertNotIn("panicked", output)
        requested = kinds.get("approval_requested", [])
        self.assertEqual(len(requested), 1, output[-3000:])
        self.assertTrue(requested[0]["description"].startswith(f"Shell command requires approval ({reason}): "),
                        requested[0]["description"][:300])
        self.assertEqual(len(kinds.get("approval_denied", [])), 1)
        self.assertFalse(os.path.exists(self.marker))
        self.assertLess(peak, peak_bound * 1024 * 1024, f"peak resident memory {peak} bytes")

    def test_a_command_of_22_mb_in_many_segments_asks(self):
        command = f"touch {self.marker}; " + " | ".join(["echo x"] * 2_500_000)
        # The gate does not read it; the bound covers the copies of the model's 22 MB answer that
        # the run itself keeps (its message, the recorded call, the request that replays it).
        self.check_asked(command, f"too large to read: {len(command)} bytes, more than 1048576", 320)

    def test_a_command_nested_too_deeply_asks(self):
        depth = 40_000
        command = f"touch {self.marker}; " + "case x in x) " * depth + "echo" + " ;; esac" * depth
        self.assertLess(len(command), 1 << 20)
        self.check_asked(command, "nested too deeply to read: more than 96 levels", 200)


class WebhookQueryBounds(unittest.TestCase):
    def test_a_multiplying_descendant_query_fails_as_an_extraction(self):
        with tempfile.TemporaryDirectory() as tmp:
            project = os.path.join(tmp, "p")
            os.makedirs(os.path.join(project, "pipelines"))
            port = free_port()
            with open(os.path.join(project, "project.yml"), "w") as f:
                f.write("name: p\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
                        "connectors:\n"
                        f"  - {{type: http_inbound, port: {port}, path: /hook,\n"
                        "     extract: {stream_id: '$[0]', content: '$..*..*..*..*..*'}}\n")
            with open(os.path.join(project, "pipelines", "main.yml"), "w") as f:
                f.write("name: main\nsteps:\n  - {id: s, tool: read_file, args: {path: project.yml}}\n")
            serve = subprocess.Popen(kelo_argv("serve", "main"), cwd=project, env=kelo_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
            try:
                lines = []
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    line = serve.stdout.readline()
                    lines.append(line)
                    if not line or "press Ctrl+C to stop" in line:
                        break
                self.assertTrue(lines and "press Ctrl+C to stop" in lines[-1], "".join(lines))
                body = ("[" * 100 + "]" * 100).encode()
                self.assertLess(len(body), 480)
                req = urllib.request.Request(f"http://127.0.0.1:{port}/hook", data=b'["s",' + body + b"]",
                                             method="POST", headers={"Content-Type": "application/json"})
                started = time.monotonic()
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    urllib.request.urlopen(req, timeout=60)
                self.assertLess(time.monotonic() - started, 60)
                answer = caught.exception
                self.assertEqual(answer.code, 400)
                self.assertEqual(json.loads(answer.read()),
                                 {"error": "extract_failed",
                                  "detail": "extract.content: query takes in more than 1000000 nodes"})
                head = str(answer.headers)
                for leak in ("EXCEPTION", "bad_alloc"):
                    self.assertNotIn(leak, head)
            finally:
                serve.terminate()
                serve.communicate(timeout=60)


if __name__ == "__main__":
    unittest.main()
