"""The main road end to end: init, point the project at a local chat-completions server, run, list, verify."""

import json
import os
import sqlite3
import tempfile
import unittest

from fake_chat import ChatServer, tool_call
from kelo_cli import kelo, walls_warning_removed


class MainRoad(unittest.TestCase):
    def setUp(self):
        self.server = ChatServer([
            {"content": None, "tool_calls": [tool_call("call_1", "web_search", {"query": "weather"})]},
            {"content": "It is sunny."},
        ])
        self.dir = tempfile.TemporaryDirectory()
        self.project = os.path.join(self.dir.name, "demo")
        os.mkdir(self.project)

    def tearDown(self):
        self.server.close()
        self.dir.cleanup()

    def test_init_run_events_verify(self):
        r = kelo("init", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.project, "project.yml"), "a", newline="") as f:
            f.write("\r\nllm:\r\n  provider: openai\r\n  model: test-model\r\n"
                    f"  base_url: http://127.0.0.1:{self.server.server_port}/v1\r\n"
                    "  api_key: ${env.TEST_CHAT_KEY}\r\n")
        with open(os.path.join(self.project, ".env"), "w") as f:
            f.write("TEST_CHAT_KEY=sk-local-test\n")

        r = kelo("run", "main", "-i", "task=what is the weather?", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith("Pipeline: main\n  Main pipeline\n\n"), r.stdout)
        self.assertTrue(r.stdout.endswith("---\nPipeline completed successfully.\n\nFinal output:\nIt is sunny.\n"),
                        r.stdout)
        # Two model calls: the second one carries the tool result of the placeholder search.
        requests = self.server.requests
        self.assertEqual(len(requests), 2)
        path, headers, first = requests[0]
        self.assertEqual(path, "/v1/chat/completions")
        self.assertEqual(headers.get("Authorization"), "Bearer sk-local-test")
        self.assertEqual(first["model"], "test-model")
        self.assertIn("what is the weather?", json.dumps(first["messages"]))
        tool_messages = [m for m in requests[1].body["messages"] if m.get("role") == "tool"]
        self.assertEqual(len(tool_messages), 1)
        self.assertIn("WEB_SEARCH_DISABLED", tool_messages[0]["content"])

        r = kelo("events", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("pipeline_requested", r.stdout)
        self.assertIn("tool_call_completed", r.stdout)
        r = kelo("events", "--raw", "--limit", "1000", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        events = [json.loads(line) for line in r.stdout.splitlines()]
        kinds = [e["kind"]["type"] for e in events]
        for kind in ["PipelineRequested", "WorkflowStarted", "LlmCallStarted", "ToolCallRequested",
                     "IntentionEmitted", "IntentionEvaluated", "ToolCallCompleted", "WorkflowCompleted",
                     "PipelineCompleted"]:
            self.assertIn(kind, kinds)
        self.assertNotIn("sk-local-test", r.stdout)

        r = kelo("verify", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("verified successfully", r.stdout)

        db = sqlite3.connect(os.path.join(self.project, ".kelo", "events.db"))
        row = db.execute("SELECT id, data FROM events WHERE kind_tag = 'tool_call_completed' LIMIT 1").fetchone()
        db.execute("UPDATE events SET data = ? WHERE id = ?", (row[1].replace("WEB_SEARCH", "WEB_SEARXH"), row[0]))
        db.commit()
        db.close()
        r = kelo("verify", cwd=self.project)
        self.assertEqual(r.returncode, 1)
        self.assertIn("FAILED", r.stdout)
        self.assertEqual(r.stderr, "error: hash chain verification failed for one or more streams\n")

    def configure(self):
        self.assertEqual(kelo("init", cwd=self.project).returncode, 0)
        with open(os.path.join(self.project, "project.yml"), "a", newline="") as f:
            f.write("\r\nllm:\r\n  provider: openai\r\n  model: test-model\r\n"
                    f"  base_url: http://127.0.0.1:{self.server.server_port}/v1\r\n")

    def test_runs_and_resume(self):
        self.configure()
        self.assertEqual(kelo("run", "main", "-i", "task=t", cwd=self.project).returncode, 0)
        r = kelo("runs", "--raw", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(len(runs), 1)
        self.assertEqual((runs[0]["pipeline"], runs[0]["status"], runs[0]["prompt"], runs[0]["fork"]),
                         ("main", "ok", "task=t", None))
        parent = runs[0]["stream_id"]

        r = kelo("resume", parent, "--from-step", "process", "--dry-run", "--approval", "webhook", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "\x1b[1mResume plan\x1b[0m \x1b[2m(dry-run)\x1b[0m\n"
                                   "  pipeline: main    fork at: \x1b[33mprocess\x1b[0m\n"
                                   f"  parent:   \x1b[2m{parent}\x1b[0m\n"
                                   "  \x1b[2mfrozen:\x1b[0m        (none — fork step is the first step)\n"
                                   "  \x1b[33mre-execute (1):\x1b[0m process\n")
        r = kelo("resume", parent, "--from-step", "process", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("---\nNew stream: ", r.stdout)
        self.assertIn("\x1b[32mPipeline completed successfully.\x1b[0m\n\nFinal output:\nout of answers\n", r.stdout)
        runs = [json.loads(line) for line in kelo("runs", "--raw", cwd=self.project).stdout.splitlines()]
        self.assertEqual(len(runs), 2)
        self.assertEqual(runs[0]["fork"], {"fork_at_step": "process", "parent_stream_id": parent})
        r = kelo("resume", parent, "--from-step", "nope", "--dry-run", cwd=self.project)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("error: "), r.stderr)
        self.assertEqual(kelo("verify", cwd=self.project).returncode, 0)

    def test_run_failures(self):
        r = kelo("run", "main", cwd=self.project)
        self.assertEqual((r.returncode, r.stderr),
                         (1, f"error: no project.yml found in {self.project}. Run `kelo init` first.\n"))
        self.assertEqual(kelo("init", cwd=self.project).returncode, 0)
        r = kelo("run", "nope", cwd=self.project)
        self.assertEqual(r.stderr, "error: pipeline 'nope' not found. Available: main\n")
        r = kelo("run", "main", "-i", "novalue", cwd=self.project)
        self.assertEqual(r.stdout, "Pipeline: main\n  Main pipeline\n\n")
        self.assertEqual(r.stderr, "error: invalid input 'novalue': expected KEY=VALUE format\n")
        r = kelo("run", "main", "-i", "task=x", cwd=self.project)
        self.assertEqual(r.returncode, 1)
        # The pipeline's shell has started as the project loaded: where its walls cannot stand, it says so.
        self.assertEqual(walls_warning_removed(r.stderr),
                         "error: no 'llm' section in project.yml — configure a provider to run pipelines\n")


if __name__ == "__main__":
    unittest.main()
