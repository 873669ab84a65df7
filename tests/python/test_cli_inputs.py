"""Inputs checked before a run starts, in every entry, and keys of the project's files that nothing
reads reported once per command: `kelo run`, `kelo serve`, `kelo mcp serve`, `kelo resume` and
`Runtime` as a user drives them."""

import contextlib
import io
import json
import os
import signal
import sqlite3
import subprocess
import sys
import unittest

from kelo import Runtime
from kelo_cli import walls_warning_removed
from test_cli_serve import NO_LLM, SAY_TOOL, Collected, ProjectDir, env, kelo, wait_until

PROJECT = "name: p\n" + NO_LLM + "policy: {enabled: true, allow: ['echo *']}\n"


def hello(inputs="[{name: topic, required: true}, {name: tone}]"):
    return ("name: hello\nexpose: {mcp: {}}\ninputs: " + inputs + "\n"
            "steps:\n  - {id: s, tool: say, args: {what: '${inputs.topic}'}}\noutput: {step: s}\n")


REFUSED = "missing required input 'topic' for pipeline 'hello' (declared inputs: topic (required), tone)"


class Child(Collected):
    """A long-running `kelo` child whose output is collected as it comes."""

    def stdout(self):
        return b"".join(self.out).decode()

    def stderr(self):
        return b"".join(self.err).decode()

    def stop(self, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def wait(self, timeout=60):
        """Waits for the child's end and for the last of its output."""
        code = self.proc.wait(timeout)
        for r in self.readers:
            r.join(10)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f is not None and not f.closed:
                f.close()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait(10)


class InputsCase(ProjectDir, unittest.TestCase):
    def setUp(self):
        self.make_project()
        self.children = []
        self.write("project.yml", PROJECT)
        self.write("tools/say.yml", SAY_TOOL)
        self.write("pipelines/hello.yml", hello())
        self.write("pipelines/open.yml", "name: open\nsteps:\n  - {id: s, tool: say, args: {what: '${inputs.x}'}}\n")

    def tearDown(self):
        for c in self.children:
            c.kill()
        self.tmp.cleanup()

    def child(self, *args, **kw):
        c = Child(self.project, *args, **kw)
        self.children.append(c)
        return c

    def events(self):
        path = os.path.join(self.project, ".kelo", "events.db")
        if not os.path.exists(path):
            return []
        db = sqlite3.connect(path, timeout=10)
        try:
            rows = db.execute("SELECT stream_id, kind_tag, source, data FROM events ORDER BY id").fetchall()
        finally:
            db.close()
        return [{"stream": r[0], "kind": r[1], "source": r[2], "data": json.loads(r[3])["kind"].get("data")}
                for r in rows]


class RunCommand(InputsCase):
    def test_refused_runs_leave_nothing_in_the_log(self):
        header = "Pipeline: hello\n\n"
        cases = [
            ([], "error: " + REFUSED + "\n"),
            (["-i", "tone=dry"], "error: " + REFUSED + "\n"),
            # A misspelt name: refused as the typo it is, not run with `${inputs.topic}` left in.
            (["-i", "tpoic=tea"], "error: unknown input 'tpoic' for pipeline 'hello' "
                                  "(declared inputs: topic (required), tone)\n"),
            (["-i", "topic=tea", "-i", "tonne=dry"], "error: unknown input 'tonne' for pipeline 'hello' "
                                                      "(declared inputs: topic (required), tone)\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                r = kelo("run", "hello", *args, cwd=self.project)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, header, stderr))
        self.assertEqual(self.events(), [])

        r = kelo("run", "hello", "-i", "topic=tea", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("\nFinal output:\nsaid tea\n", r.stdout)
        # A pipeline that declares no inputs takes any.
        r = kelo("run", "open", "-i", "x=free", "-i", "y=more", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("\nFinal output:\nsaid free\n", r.stdout)

    def test_a_fork_the_pipeline_now_refuses_writes_nothing(self):
        r = kelo("run", "hello", "-i", "topic=tea", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        parent = next(e["stream"] for e in self.events() if e["kind"] == "pipeline_requested")
        before = self.events()
        self.write("pipelines/hello.yml", hello("[{name: topic, required: true}, {name: tone, required: true}]"))
        refusal = ("error: missing required input 'tone' for pipeline 'hello' "
                   "(declared inputs: topic (required), tone (required))\n")
        for extra in (["--dry-run"], []):
            with self.subTest(extra=extra):
                r = kelo("resume", parent, "--from-step", "s", *extra, cwd=self.project)
                self.assertEqual((r.returncode, r.stderr), (1, refusal))
        self.assertEqual(self.events(), before)


class Router(InputsCase):
    def test_a_request_without_a_required_input_is_closed_with_the_refusal(self):
        serve = self.child("serve", "hello", "--poll-interval-ms", "100")
        wait_until(lambda: "press Ctrl+C to stop\n" in serve.stdout(), 60, "the serve banner")
        script = (
            "import sys\nfrom kelo import Event, EventStore\n"
            "store = EventStore(sys.argv[1])\n"
            "store.append(Event('ext-bad', {'type': 'PipelineRequested', 'data': "
            "{'pipeline': 'hello', 'inputs': {'tone': 'dry'}}}, 'script'))\n"
            "store.append(Event('ext-good', {'type': 'PipelineRequested', 'data': "
            "{'pipeline': 'hello', 'inputs': {'topic': 'tea', 'extra': 'passes'}}}, 'script'))\n")
        r = subprocess.run([sys.executable, "-c", script, os.path.join(self.project, ".kelo", "events.db")], env=env(),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

        def closed(stream):
            return [e for e in self.events() if e["stream"] == stream and e["kind"] == "pipeline_completed"]

        bad = wait_until(lambda: closed("ext-bad"), 30, "the refused request to be closed")
        good = wait_until(lambda: closed("ext-good"), 30, "the good request to be served")
        self.assertEqual(serve.stop(), 0, serve.stderr())
        self.assertEqual(bad[0]["data"], {"pipeline": "hello", "success": False, "final_output": None,
                                          "error": REFUSED})
        self.assertEqual(bad[0]["source"], "kelo-serve")
        # The request and its closing, nothing between them: no run started.
        self.assertEqual([e["kind"] for e in self.events() if e["stream"] == "ext-bad"],
                         ["pipeline_requested", "pipeline_completed"])
        self.assertEqual(good[0]["data"]["final_output"], "said tea")


class McpServe(InputsCase):
    def test_a_call_without_a_required_input_is_a_tool_error(self):
        server = self.child("mcp", "serve", stdin=subprocess.PIPE)

        def request(rid, method, params):
            msg = {"jsonrpc": "2.0", "id": rid, "method": method, "params": params}
            server.proc.stdin.write(json.dumps(msg).encode() + b"\n")
            server.proc.stdin.flush()

            def answered():
                for raw in list(server.out):
                    m = json.loads(raw)
                    if m.get("id") == rid and "method" not in m:
                        return m
                return None
            return wait_until(answered, 60, f"the answer to {method}")

        request(1, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                  "clientInfo": {"name": "t", "version": "1"}})
        expected = {"content": [{"text": "pipeline failed: " + REFUSED, "type": "text"}], "isError": True}
        plain = request(2, "tools/call", {"name": "hello", "arguments": {"tone": "dry"}})
        self.assertEqual(plain["result"], expected)
        # Task-augmented: answered the same way, before a task or a run exists.
        tasked = request(3, "tools/call", {"name": "hello", "arguments": {},
                                           "_meta": {"modelcontextprotocol.io/task": {"taskId": "t1"}}})
        self.assertEqual(tasked["result"], expected)
        self.assertEqual(request(4, "tasks/list", {})["result"]["tasks"], [])
        self.assertEqual(self.events(), [])
        ok = request(5, "tools/call", {"name": "hello", "arguments": {"topic": "tea", "extra": 1}})
        self.assertEqual(ok["result"], {"content": [{"text": "said tea", "type": "text"}], "isError": False})
        server.proc.stdin.close()
        self.assertEqual(server.wait(), 0, server.stderr())


class PythonRuntime(InputsCase):
    def test_run_pipeline_refuses_and_the_load_shows_its_warnings(self):
        self.write("project.yml", PROJECT + "defaults: {timeout_sec: 5}\n")
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            rt = Runtime.for_project(self.project, approval="none")
        self.assertEqual(err.getvalue(),
                         f"warning: {self.project}/project.yml: unknown key `defaults.timeout_sec` at line 4 \u2014 "
                         "ignored; did you mean `timeout_secs`?\n")
        with self.assertRaises(RuntimeError) as cm:
            rt.run_pipeline("hello", {"tone": "dry"})
        self.assertEqual(str(cm.exception), "pipeline run failed: " + REFUSED)
        self.assertEqual(self.events(), [])
        self.assertEqual(rt.run_pipeline("hello", {"topic": "tea"}).final_output, "said tea")


class UnknownKeys(InputsCase):
    def typos(self):
        self.write("project.yml", "name: p\nllm:\n  provider: openai\n  model: m\n  base_url: 'http://127.0.0.1:9/v1'\n"
                                  "  api_kye: k\npolicy: {enabled: true, allow: ['echo *']}\n")
        self.write("pipelines/hello.yml", hello() + "exopse: {}\n")
        return [
            f"warning: {self.project}/project.yml: unknown key `llm.api_kye` at line 6 \u2014 ignored; "
            "did you mean `api_key`?\n",
            f"warning: {self.project}/pipelines/hello.yml: unknown key `exopse` at line 7 \u2014 ignored; "
            "did you mean `expose`?\n",
        ]

    def test_each_warning_once_per_command_and_the_load_goes_on(self):
        warnings = self.typos()
        r = kelo("run", "hello", "-i", "topic=tea", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(walls_warning_removed(r.stderr).splitlines(keepends=True)), sorted(warnings))
        # `runs` loads the project to find its store; `resume --dry-run` loads it twice.
        r = kelo("runs", cwd=self.project)
        self.assertEqual((r.returncode, sorted(r.stderr.splitlines(keepends=True))), (0, sorted(warnings)))
        parent = next(e["stream"] for e in self.events() if e["kind"] == "pipeline_requested")
        r = kelo("resume", parent, "--from-step", "s", "--dry-run", cwd=self.project)
        self.assertEqual((r.returncode, sorted(r.stderr.splitlines(keepends=True))), (0, sorted(warnings)))
        # `pipelines` reads the pipeline files only, so it shows theirs.
        r = kelo("pipelines", cwd=self.project)
        self.assertEqual((r.returncode, r.stderr), (0, warnings[1]))

    def test_serve_and_mcp_serve_show_them_on_stderr_only(self):
        warnings = self.typos()
        serve = self.child("serve", "hello")
        wait_until(lambda: "press Ctrl+C to stop\n" in serve.stdout(), 60, "the serve banner")
        self.assertEqual(serve.stop(), 0, serve.stderr())
        self.assertEqual(sorted(walls_warning_removed(serve.stderr()).splitlines(keepends=True)), sorted(warnings))
        self.assertNotIn("warning", serve.stdout())

        server = self.child("mcp", "serve", stdin=subprocess.PIPE)
        server.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"}).encode() + b"\n")
        server.proc.stdin.flush()
        wait_until(lambda: server.out, 60, "the answer to ping")
        server.proc.stdin.close()
        self.assertEqual(server.wait(), 0, server.stderr())
        self.assertEqual([json.loads(line)["id"] for line in server.stdout().splitlines()], [1])
        self.assertEqual(sorted(walls_warning_removed(server.stderr()).splitlines(keepends=True)), sorted(warnings))


if __name__ == "__main__":
    unittest.main()
