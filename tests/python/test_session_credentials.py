"""kelo's own credentials stay with kelo: what project.yml reads through `${env.NAME}` (here the model's key, from
`.env`) is in no session shell's environment, while the rest of `.env` and of the environment is. A local chat
server plays the model; its shell calls print what they find, the key reversed so that no masking hides it."""

import json
import os
import tempfile
import unittest

from fake_chat import ChatServer, tool_call
from kelo_cli import kelo, kelo_env, write_file

KEY = "sk-kelo-credential-4711"
CALLS = [
    "python3 -c \"import os; print(os.environ['FOO'], os.environ['KELO_TEST_OUTER'])\"",
    "python3 -c \"import os; print(os.environ.get('OPENAI_API_KEY', 'absent')[::-1], os.environ['FOO'])\"",
]


class KeloCredentials(unittest.TestCase):
    def setUp(self):
        self.server = ChatServer()
        self.addCleanup(self.server.close)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = os.path.join(os.path.realpath(tmp.name), "p")
        write_file(self.root, "agents/a.yml", "name: a\ntools: [execute_shell_command]\n")
        write_file(self.root, "pipelines/go.yml", "name: go\nsteps:\n  - id: s\n    agent: a\n    task: go\n")
        write_file(self.root, ".env", "OPENAI_API_KEY=%s\nFOO=bar\n" % KEY)
        write_file(self.root, "project.yml",
                   "name: p\nllm:\n  provider: openai\n  model: m\n  base_url: http://127.0.0.1:%d/v1\n"
                   "  api_key: ${env.OPENAI_API_KEY}\npolicy:\n  enabled: true\n  allow: [\"*\"]\n"
                   % self.server.server_port)

    def test_the_model_key_reaches_the_model_only_as_its_key(self):
        self.server.script([{"content": None, "tool_calls": [tool_call("c%d" % i, "execute_shell_command",
                                                                       {"command": c})]}
                            for i, c in enumerate(CALLS)] + [{"content": "done"}])
        env = kelo_env(KELO_TEST_OUTER="outer")
        env.pop("OPENAI_API_KEY", None)
        r = kelo("run", "go", cwd=self.root, env=env, timeout=300)
        self.assertIn("Pipeline completed successfully", r.stdout, r.stdout + r.stderr)
        requests = self.server.requests
        self.assertEqual(len(requests), len(CALLS) + 1)
        results = [m["content"] for m in requests[-1].body["messages"] if m["role"] == "tool"]
        self.assertEqual(results, ["bar outer", "tnesba bar"])
        for q in requests:
            self.assertEqual(q.headers.get("Authorization"), "Bearer " + KEY)
            sent = json.dumps(q.body)
            self.assertNotIn(KEY, sent)
            self.assertNotIn(KEY[::-1], sent)


if __name__ == "__main__":
    unittest.main()
