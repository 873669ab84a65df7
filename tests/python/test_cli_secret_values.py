"""Which values are secret, and what runs compute on.

A project's `.env` holds ordinary settings beside a model key and a deploy token. Only values whose names mark a
secret are masked: ordinary settings are data, shown and handed on as they are, by a run, its resume and a webhook.
A secret that a tool prints, a model repeats or the gate quotes reaches neither the log (every column of every
row of the SQLite file) nor what `kelo run` and `kelo resume` print; a step that hands one on hands on `***`.
"""

import glob
import json
import os
import sqlite3
import tempfile
import unittest
import urllib.request

from fake_chat import ChatServer
from kelo_cli import free_port, kelo, kelo_env, write_file
from test_cli_serve import Serve, wait_until

API_KEY = "sk-test-5b0c7e21aa"
DEPLOY_TOKEN = "dt-4411-ffe0-9c2b"
SECRETS = [API_KEY, DEPLOY_TOKEN]

DOTENV = ("APP_ENV=production\nMODEL_NAME=gpt-4o-mini\nREPORT_DIR=output/reports\n"
          f"OPENAI_API_KEY={API_KEY}\nDEPLOY_TOKEN={DEPLOY_TOKEN}\n")
ENV_NAMES = ["APP_ENV", "MODEL_NAME", "REPORT_DIR", "OPENAI_API_KEY", "DEPLOY_TOKEN"]

MESSAGE = "deploy production now with gpt-4o-mini into output/reports"

# Step t appends its input to output/t.txt and prints it; step b appends what t handed on to output/b.txt.
NOTE = """name: note
inputs: [{name: message, required: true}]
steps:
  - {id: t, tool: execute_shell_command,
     args: {command: "printf '%s\\\\n' '${inputs.message}' >> output/t.txt; printf '%s' '${inputs.message}'"}}
  - {id: b, tool: execute_shell_command, depends_on: [t],
     args: {command: "printf '%s\\\\n' '${steps.t.output}' >> output/b.txt"}}
"""

# A tool prints the token, the model repeats it with the key, a tool writes what the model handed on.
LEAK = """name: leak
steps:
  - {id: t, tool: execute_shell_command, args: {command: "printf 'token=%s' '${env.DEPLOY_TOKEN}'"}}
  - {id: a, agent: echoer, task: repeat what you were given, depends_on: [t]}
  - {id: w, tool: write_file, depends_on: [a], args: {path: output/a.txt, content: "${steps.a.output}"}}
output: {step: a}
"""

# A command holding the token that the policy puts to a human.
ASK = """name: ask
steps:
  - {id: s, tool: execute_shell_command, args: {command: "touch marker-${env.DEPLOY_TOKEN}"}}
"""


def env_without_settings():
    """The environment wins over `.env`: names the tests set in `.env` are left out of it."""
    env = kelo_env()
    for name in ENV_NAMES:
        env.pop(name, None)
    return env


class SecretValues(unittest.TestCase):
    def setUp(self):
        self.server = ChatServer()
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.write("project.yml", f"""name: values
llm:
  provider: openai
  model: m
  base_url: http://127.0.0.1:{self.server.server_port}/v1
  api_key: ${{env.OPENAI_API_KEY}}
policy:
  enabled: true
  allow: ["*"]
  require_approval: ["touch *"]
contracts:
  file_write: {{allowed_dirs: ["./output"]}}
""")
        self.write(".env", DOTENV)
        self.write("output/.keep", "")
        self.write("agents/echoer.yml", "name: echoer\ndescription: d\ntools: []\n")
        for name, text in (("note", NOTE), ("leak", LEAK), ("ask", ASK)):
            self.write(f"pipelines/{name}.yml", text)

    def tearDown(self):
        self.server.close()
        self.dir.cleanup()

    def write(self, rel, text):
        write_file(self.root, rel, text)

    def read(self, rel):
        with open(os.path.join(self.root, rel)) as f:
            return f.read()

    def kelo(self, *args, input=None):
        return kelo(*args, cwd=self.root, env=env_without_settings(), timeout=180, input=input)

    def run_stream(self, pipeline):
        db = sqlite3.connect(os.path.join(self.root, ".kelo", "events.db"))
        try:
            rows = db.execute("SELECT DISTINCT stream_id FROM events WHERE kind_tag = 'pipeline_requested' "
                              "AND stream_id LIKE ?", (f"pipeline-{pipeline}-%",)).fetchall()
        finally:
            db.close()
        self.assertEqual(len(rows), 1, rows)
        return rows[0][0]

    def assert_no_secret(self, text, where):
        for secret in SECRETS:
            self.assertNotIn(secret, text, where)

    def assert_log_clean(self):
        """No secret in any column of any row of the log, nor in the files SQLite keeps beside it."""
        db = sqlite3.connect(os.path.join(self.root, ".kelo", "events.db"))
        try:
            tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
            self.assertIn("events", tables)
            for table in tables:
                for row in db.execute(f'SELECT * FROM "{table}"'):
                    for value in row:
                        text = value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
                        self.assert_no_secret(text, f"a row of {table}")
        finally:
            db.close()
        for path in glob.glob(os.path.join(self.root, ".kelo", "events.db*")):
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                stored = f.read()
            for secret in SECRETS:
                self.assertNotIn(secret.encode(), stored, path)

    def test_ordinary_settings_are_data_for_a_run_and_its_resume(self):
        r = self.kelo("run", "note", "-i", f"message={MESSAGE}")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.read("output/t.txt"), MESSAGE + "\n")
        self.assertEqual(self.read("output/b.txt"), MESSAGE + "\n")
        self.assertNotIn("***", r.stdout + r.stderr)
        for args in (("events", "-v"), ("runs",)):
            shown = self.kelo(*args)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertIn("production", shown.stdout, args)
            self.assertNotIn("***", shown.stdout, args)

        # Resumed from its first step everything runs again; from b, t's output is read back from the log.
        stream = self.run_stream("note")
        for step, t_lines, b_lines in (("t", 2, 2), ("b", 2, 3)):
            with self.subTest(from_step=step):
                r = self.kelo("resume", stream, "--from-step", step)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.read("output/t.txt"), (MESSAGE + "\n") * t_lines)
                self.assertEqual(self.read("output/b.txt"), (MESSAGE + "\n") * b_lines)

    def test_secrets_reach_neither_the_log_nor_the_output_and_are_handed_on_masked(self):
        self.server.script([], then={"content": f"the key is {API_KEY} and token={DEPLOY_TOKEN}"})
        r = self.kelo("run", "leak")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Final output:\nthe key is *** and token=***\n", r.stdout)
        self.assert_no_secret(r.stdout + r.stderr, "kelo run's output")

        # The key reaches the model server, where it belongs; the token t printed reaches the model as ***.
        requests = self.server.requests
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0].headers.get("Authorization"), f"Bearer {API_KEY}")
        user = [m["content"] for m in requests[0].body["messages"] if m.get("role") == "user"]
        self.assertTrue(any("token=***" in u for u in user), user)
        self.assert_no_secret(json.dumps(requests[0].body), "the model request")
        # What the agent step handed on to the tool step is what the log holds.
        self.assertEqual(self.read("output/a.txt"), "the key is *** and token=***")
        self.assert_log_clean()

        r = self.kelo("resume", self.run_stream("leak"), "--from-step", "a")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Final output:\nthe key is *** and token=***\n", r.stdout)
        self.assert_no_secret(r.stdout + r.stderr, "kelo resume's output")
        self.assertIn("token=***", json.dumps(self.server.requests[-1].body))
        self.assertEqual(self.read("output/a.txt"), "the key is *** and token=***")
        self.assert_log_clean()

    def test_an_asked_command_holding_a_secret_leaves_none_in_the_log(self):
        r = self.kelo("run", "ask", input="n\n")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("touch marker-***", r.stdout + r.stderr)
        self.assert_no_secret(r.stdout + r.stderr, "kelo run's output")
        self.assertEqual(glob.glob(os.path.join(self.root, "marker-*")), [])
        self.assert_log_clean()
        shown = self.kelo("events", "-v")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("verdict: ", shown.stdout)
        self.assertIn("touch marker-***", shown.stdout)
        self.assert_no_secret(shown.stdout, "kelo events -v")


class WebhookText(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.serve = None

    def tearDown(self):
        if self.serve:
            self.serve.kill()
        self.dir.cleanup()

    def test_a_webhook_text_with_an_ordinary_setting_reaches_its_pipeline_unchanged(self):
        port = free_port()
        write_file(self.root, ".env", "APP_ENV=production\n")
        write_file(self.root, "project.yml", f"""name: hook
llm: {{provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}}
policy: {{enabled: true, allow: ['echo *']}}
connectors:
  - {{type: http_inbound, name: hook, port: {port}, path: /in, pipeline: triage,
     extract: {{stream_id: '$.id', content: '$.text'}}}}
""")
        write_file(self.root, "tools/say.yml", "name: say\ndescription: d\nparameters: {}\n"
                   "implementation: {kind: shell, command_template: 'echo said ${args.what}'}\n")
        write_file(self.root, "pipelines/triage.yml",
                   "name: triage\nsteps:\n  - {id: s, tool: say, args: {what: '${inputs.message}'}}\n")
        self.serve = Serve(self.root, "triage")
        self.serve.wait_out("press Ctrl+C to stop\n")
        data = json.dumps({"id": "w-1", "text": "deploy production now"}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/in", data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            self.assertEqual(resp.status, 200)

        def completed():
            path = os.path.join(self.root, ".kelo", "events.db")
            if not os.path.exists(path):
                return []
            db = sqlite3.connect(path, timeout=10)
            try:
                return db.execute("SELECT data FROM events WHERE stream_id = 'w-1' "
                                  "AND kind_tag = 'pipeline_completed'").fetchall()
            finally:
                db.close()

        rows = wait_until(completed, 30, "the webhook's run to complete")
        self.assertEqual(len(rows), 1)
        done = json.loads(rows[0][0])["kind"]["data"]
        self.assertTrue(done["success"], done)
        self.assertEqual(done["final_output"], "said deploy production now")


if __name__ == "__main__":
    unittest.main()
