"""Resuming after a tool step, end to end: a project whose pipeline runs a shell tool step, then an
agent step against a local chat-completions server. The agent step fails (the server answers 503);
`kelo resume --from-step summarise` takes the tool step's recorded result as its output, runs only
the agent step, and the log verifies."""

import json
import os
import sqlite3
import tempfile
import unittest

from fake_chat import ChatServer
from kelo_cli import kelo

OVERLOADED = {"status": 503, "body": '{"error":{"message":"overloaded"}}'}


class ResumeAfterToolStep(unittest.TestCase):
    def setUp(self):
        self.server = ChatServer(then=OVERLOADED)
        self.dir = tempfile.TemporaryDirectory()
        self.project = os.path.join(self.dir.name, "research")
        for sub in ("agents", "pipelines", "tools"):
            os.makedirs(os.path.join(self.project, sub))
        files = {
            "project.yml": "name: research\n"
                           "llm:\n  provider: openai\n  model: test-model\n"
                           f"  base_url: http://127.0.0.1:{self.server.server_port}/v1\n"
                           "policy:\n  enabled: true\n  allow: [\"echo *\"]\n",
            "agents/summariser.yml": "name: summariser\nsystem_prompt: Summarise.\ntools: []\n",
            "tools/search.yml": "name: search\ndescription: Search\n"
                                "parameters:\n  type: object\n  properties:\n    query: {type: string}\n"
                                "implementation:\n  kind: shell\n"
                                "  command_template: \"echo found: ${args.query} in three sources\"\n",
            "pipelines/research.yml": "name: research\n"
                                      "steps:\n"
                                      "  - id: search\n    tool: search\n    args: {query: forks}\n"
                                      "  - id: summarise\n    agent: summariser\n"
                                      "    task: \"Summarise: ${steps.search.output}\"\n"
                                      "    depends_on: [search]\n"
                                      "output:\n  step: summarise\n",
        }
        for rel, text in files.items():
            with open(os.path.join(self.project, rel), "w") as f:
                f.write(text)

    def tearDown(self):
        self.server.close()
        self.dir.cleanup()

    def runs(self):
        r = kelo("runs", "--raw", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.splitlines()]

    def test_resume_from_the_agent_step(self):
        r = kelo("run", "research", cwd=self.project)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(len(self.server.requests), 1)
        parent = self.runs()[0]["stream_id"]
        db = os.path.join(self.project, ".kelo", "events.db")
        with sqlite3.connect(db) as c:
            results = [json.loads(row[0])["kind"]["data"]["result"] for row in c.execute(
                "SELECT data FROM events WHERE stream_id = ? AND kind_tag = 'tool_call_completed'",
                (parent + ":step:search",))]
        self.assertEqual(len(results), 1)
        self.assertIn("found: forks in three sources", results[0])

        self.server.script([], then={"content": "summary of the search"})
        r = kelo("resume", parent, "--from-step", "summarise", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Final output:\nsummary of the search\n", r.stdout)
        # One more model call, given the frozen tool output exactly as the tool returned it.
        self.assertEqual(len(self.server.requests), 2)
        prompt = json.dumps(self.server.requests[1].body["messages"])
        self.assertIn(json.dumps("Summarise: " + results[0])[1:-1], prompt)

        runs = self.runs()
        self.assertEqual(len(runs), 2)
        fork = runs[0]
        self.assertEqual(fork["fork"], {"fork_at_step": "summarise", "parent_stream_id": parent})
        self.assertEqual(fork["status"], "ok")
        with sqlite3.connect(db) as c:
            copied = [row[0] for row in c.execute(
                "SELECT kind_tag FROM events WHERE stream_id = ? ORDER BY sequence",
                (fork["stream_id"] + ":step:search",))]
        self.assertEqual(copied, ["tool_call_requested", "tool_call_completed"])
        r = kelo("verify", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
