"""Secret values of `.env` and of resolved secret fields never reach the log, the model, outputs or error texts.

A model served on 127.0.0.1 asks for the environment and for `.env` in four ways; every secret value of at least
six bytes (that of a name marking a secret, or of a secret field) comes back as `***` in the tool results, in
the next model request, in `kelo events --raw`, in the SQLite file itself and in an output's file. Reads of
`.env` and of a process's environment may ask a human: each run is fed enough `y` lines on standard input to
approve them, and needs none when nothing asks.
"""

import glob
import json
import os
import tempfile
import unittest

from fake_chat import ChatServer, tool_call
from kelo_cli import kelo, kelo_env, without_walls, write_file

# Values of `.env`: a model key, a webhook token, a bot token, a password with characters JSON escapes, a short
# one, and an ordinary setting (its name marks no secret), which is shown as it is.
MODEL_KEY = "sk-dotenv-model-4f1e9a"
HOOK_TOKEN = "hook-token-77c2d0"
BOT_TOKEN = "123456:bot-token-zq81"
QUOTED = 'pa"ss\\wd-5521'
SHORT = "ab1c2"
REGION = "eu-production-1"
# Only in the process environment, resolved into `api_key` by `${env.…}`.
FIELD_KEY = "sk-field-only-9d3b2c"

SECRETS = [MODEL_KEY, HOOK_TOKEN, BOT_TOKEN, QUOTED, FIELD_KEY]

DOTENV = (f"SM_MODEL_KEY={MODEL_KEY}\nSM_HOOK_TOKEN={HOOK_TOKEN}\nSM_BOT_TOKEN='{BOT_TOKEN}'\n"
          f"SM_QUOTED_PASS='{QUOTED}'\nSM_SHORT_KEY={SHORT}\nSM_REGION={REGION}\n")

READS = [
    ("execute_shell_command", {"command": "cat /proc/self/environ"}),
    ("execute_shell_command", {"command": "env"}),
    ("execute_shell_command", {"command": "cat .env"}),
    ("read_file", {"path": ".env"}),
]


def tool_calls(reads):
    return [tool_call(f"call_{i}", name, args) for i, (name, args) in enumerate(reads)]


class SecretMasking(unittest.TestCase):
    def setUp(self):
        self.server = ChatServer()
        self.dir = tempfile.TemporaryDirectory()
        self.bare = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.write("project.yml", f"""name: masks
llm:
  provider: openai
  model: m
  base_url: http://127.0.0.1:{self.server.server_port}/v1
  api_key: ${{env.SM_FIELD_KEY}}
policy:
  enabled: true
  allow: ["*"]
outputs:
  - type: file_append
    name: results
    on: [ToolCallCompleted, PipelineCompleted]
    path: out/results.log
    template: "{{{{ event.kind }}}}: {{{{ event.result }}}}{{{{ event.error }}}}"
""")
        self.write(".env", DOTENV)
        self.write("out/.keep", "")
        self.write("agents/reader.yml", "name: reader\ndescription: d\ntools: [execute_shell_command, read_file]\n")
        self.write("pipelines/read.yml", "name: read\nsteps:\n  - {id: r, agent: reader, task: look around}\n")

    def tearDown(self):
        self.server.close()
        self.dir.cleanup()
        self.bare.cleanup()

    def write(self, rel, text):
        write_file(self.root, rel, text)

    def kelo(self, *args, answers=0):
        # Without the session's walls, which would show the shell an empty .env: what is masked here
        # is what a command reads of it.
        env = kelo_env(SM_FIELD_KEY=FIELD_KEY)
        return kelo(*args, cwd=self.root, env=env, timeout=180, input="y\n" * answers,
                    prefix=without_walls(self.bare.name))

    def events(self):
        r = self.kelo("events", "--raw", "--limit", "10000")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def assert_no_secret(self, text, where):
        for secret in SECRETS:
            self.assertNotIn(secret, text, where)
            self.assertNotIn(json.dumps(secret)[1:-1], text, where)

    def assert_log_clean(self):
        raw = self.events()
        self.assert_no_secret(raw, "kelo events --raw")
        stored = b""
        for path in sorted(glob.glob(os.path.join(self.root, ".kelo", "events.db*"))):
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                stored += f.read()
        for secret in SECRETS:
            self.assertNotIn(secret.encode(), stored, "the SQLite file")
            self.assertNotIn(json.dumps(secret)[1:-1].encode(), stored, "the SQLite file")
        return raw

    def test_reads_of_the_environment_and_dotenv_come_back_masked(self):
        self.server.script([{"content": None, "tool_calls": tool_calls(READS)}, {"content": "done"}])
        r = self.kelo("run", "read", answers=len(READS))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assert_no_secret(r.stdout + r.stderr, "kelo run's output")

        # The key still reaches the model server, where it belongs.
        requests = self.server.requests
        self.assertEqual(requests[0].headers.get("Authorization"), f"Bearer {FIELD_KEY}")
        self.assertEqual(len(requests), 2)
        results = {m["tool_call_id"]: m["content"] for m in requests[1].body["messages"] if m.get("role") == "tool"}
        self.assertEqual(sorted(results), [f"call_{i}" for i in range(len(READS))])
        self.assert_no_secret(json.dumps(requests[1].body), "the next model request")
        environ, env, cat, read = (results[f"call_{i}"] for i in range(len(READS)))
        for text in (environ, env):
            for line in ("SM_MODEL_KEY=***", "SM_HOOK_TOKEN=***", "SM_BOT_TOKEN=***", "SM_QUOTED_PASS=***",
                         f"SM_SHORT_KEY={SHORT}", f"SM_REGION={REGION}"):
                self.assertIn(line, text)
            # What project.yml reads through `${env.…}` is kelo's, not the shell's.
            self.assertNotIn("SM_FIELD_KEY", text)
        for text in (cat, read):
            for line in ("SM_MODEL_KEY=***", "SM_HOOK_TOKEN=***", "SM_BOT_TOKEN='***'", "SM_QUOTED_PASS='***'",
                         f"SM_SHORT_KEY={SHORT}", f"SM_REGION={REGION}"):
                self.assertIn(line, text)

        raw = self.assert_log_clean()
        completed = [json.loads(line)["kind"]["data"] for line in raw.splitlines()
                     if json.loads(line)["kind"]["type"] == "ToolCallCompleted"]
        self.assertEqual(len(completed), len(READS))
        for data in completed:
            self.assertIn("SM_HOOK_TOKEN=***", data["result"])
            self.assertIn(SHORT, data["result"])
            self.assertIn(REGION, data["result"])
        self.assertEqual(self.kelo("verify").returncode, 0)

        with open(os.path.join(self.root, "out", "results.log")) as f:
            written = f.read()
        self.assertEqual(written.count("tool_call_completed: "), len(READS))
        self.assertIn("SM_MODEL_KEY=***", written)
        self.assert_no_secret(written, "the output's file")

    def test_a_secret_in_an_error_text_is_masked(self):
        # A model server that echoes the key it was sent into its error body.
        self.server.script([{"status": 500, "body": json.dumps({"error": f"bad key {FIELD_KEY} and {HOOK_TOKEN}"})}])
        r = self.kelo("run", "read")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("***", r.stdout + r.stderr)
        self.assert_no_secret(r.stdout + r.stderr, "kelo run's output")
        raw = self.assert_log_clean()
        errors = [json.loads(line)["kind"]["data"]["error"] for line in raw.splitlines()
                  if json.loads(line)["kind"]["type"] == "PipelineCompleted"]
        self.assertEqual(len(errors), 1)
        self.assertIn("bad key *** and ***", errors[0])
        with open(os.path.join(self.root, "out", "results.log")) as f:
            written = f.read()
        self.assertIn("pipeline_completed: ", written)
        self.assertIn("***", written)
        self.assert_no_secret(written, "the output's file")


if __name__ == "__main__":
    unittest.main()
