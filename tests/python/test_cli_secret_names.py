"""Which `.env` values are secret, by how they are written, through the real program.

Each case is a `.env` text. A tool step prints its values (those the loader set, from the environment; those it
passed over, as a program with its own dotenv reader would print them), and a model that knows them repeats them.
Every secret comes back as `***` in what the model is sent, in `kelo run`'s "Final output:", in `kelo events -v`
and in the bytes of the log file; every ordinary setting is shown there as it is. A URL keeps its user name and
host, only its password masked.
"""

import collections
import glob
import json
import os
import tempfile
import unittest

from fake_chat import ChatServer
from kelo_cli import kelo, kelo_env, write_file

# name, value as written, how it is shown, the texts that must never be shown, whether the loader sets it.
Value = collections.namedtuple("Value", "name value shown hidden loaded")


def secret(name, value, loaded=True):
    return Value(name, value, "***", [value], loaded)


def setting(name, value, loaded=True):
    return Value(name, value, value, [], loaded)


def url(name, value, password, loaded=True):
    return Value(name, value, value.replace(password, "***"), [password], loaded)


Case = collections.namedtuple("Case", "name dotenv values warned_line")

CASES = [
    Case("a URL's password, whatever the name",
         "DATABASE_URL=postgres://app:S3cretPw99@db/app\nCACHE_URL=redis://:cache-pw-4471@cache:6379/0\n"
         "HOMEPAGE=https://docs.example.org/app\nMIRROR=https://deploy@git.example.org/repo.git\n",
         [url("DATABASE_URL", "postgres://app:S3cretPw99@db/app", "S3cretPw99"),
          url("CACHE_URL", "redis://:cache-pw-4471@cache:6379/0", "cache-pw-4471"),
          setting("HOMEPAGE", "https://docs.example.org/app"),
          setting("MIRROR", "https://deploy@git.example.org/repo.git")],
         None),
    Case("a line that cannot be read, then secrets",
         "FIRST_TOKEN=first-tok-5678\nthis line is no pair\nAFTER_TOKEN=after-tok-1234\n"
         "AFTER_URL=postgres://app:after-pw-8080@db/app\nAFTER_MODEL=gpt-after-model\n",
         [secret("FIRST_TOKEN", "first-tok-5678"),
          secret("AFTER_TOKEN", "after-tok-1234", loaded=False),
          url("AFTER_URL", "postgres://app:after-pw-8080@db/app", "after-pw-8080", loaded=False),
          setting("AFTER_MODEL", "gpt-after-model", loaded=False)],
         2),
    Case("a file saved with a byte-order mark",
         "\ufeffBOM_TOKEN=bom-tok-4321\nBOM_REGION=eu-west-3\n",
         [secret("BOM_TOKEN", "bom-tok-4321"), setting("BOM_REGION", "eu-west-3")],
         None),
    Case("names with hyphens and dots",
         "MY-TOKEN=hyphen-tok-2468\nmy.api.key=dotted-key-1357\nNEXT_SECRET=next-secret-9753\n",
         [secret("MY-TOKEN", "hyphen-tok-2468"), secret("my.api.key", "dotted-key-1357"),
          secret("NEXT_SECRET", "next-secret-9753")],
         None),
    Case("names of secrets and of settings",
         "MYSQL_PWD=mysql-pwd-1111\nPGPASSWORD=pg-password-2222\nGITHUB_PAT=ghp_pat_3333\nGH_PAT=gh-pat-4444\n"
         "APIKEY=apikey-5555\nOPENAI_APIKEY=openai-apikey-6666\napiKey=camel-key-7777\nauthToken=camel-tok-8888\n"
         "SECRET_KEY_BASE=key-base-9999\n"
         "AUTH_PROVIDER=github\nAUTH_MODE=bearer\nTOKEN_LIMIT=100000\nSSH_AUTH_SOCK=/tmp/agent-sock.1\n"
         "SECRET_NAME=prod/db-creds\nOPENAI_MODEL=gpt-4o-mini\nREGION=eu-central-1\n"
         "REPO_HOME=https://github.com/acme/app\n",
         [secret("MYSQL_PWD", "mysql-pwd-1111"), secret("PGPASSWORD", "pg-password-2222"),
          secret("GITHUB_PAT", "ghp_pat_3333"), secret("GH_PAT", "gh-pat-4444"), secret("APIKEY", "apikey-5555"),
          secret("OPENAI_APIKEY", "openai-apikey-6666"), secret("apiKey", "camel-key-7777"),
          secret("authToken", "camel-tok-8888"), secret("SECRET_KEY_BASE", "key-base-9999"),
          setting("AUTH_PROVIDER", "github"), setting("AUTH_MODE", "bearer"), setting("TOKEN_LIMIT", "100000"),
          setting("SSH_AUTH_SOCK", "/tmp/agent-sock.1"), setting("SECRET_NAME", "prod/db-creds"),
          setting("OPENAI_MODEL", "gpt-4o-mini"), setting("REGION", "eu-central-1"),
          setting("REPO_HOME", "https://github.com/acme/app")],
         None),
]

# bash, as dash drops variables whose names hold a hyphen from the environment of its children.
PIPELINE = """name: show
steps:
  - {id: t, tool: execute_shell_command, args: {command: "bash show.sh"}}
  - {id: a, agent: echoer, task: repeat what you were given, depends_on: [t]}
output: {step: a}
"""


def show_script(values):
    """Prints `NAME=value` for each: from the environment when the loader set it, else as the file holds it."""
    lines = []
    for v in values:
        source = f"\"$(printenv '{v.name}')\"" if v.loaded else f"'{v.value}'"
        lines.append(f"printf '%s=%s\\n' '{v.name}' {source}\n")
    return "".join(lines)


class SecretNames(unittest.TestCase):
    def run_case(self, case):
        server = ChatServer()
        self.addCleanup(server.close)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = tmp.name
        write_file(root, "project.yml", f"""name: names
llm:
  provider: openai
  model: m
  base_url: http://127.0.0.1:{server.server_port}/v1
  api_key: names-test-key
policy:
  enabled: true
  allow: ["bash show.sh"]
""")
        with open(os.path.join(root, ".env"), "w", encoding="utf-8") as f:
            f.write(case.dotenv)
        write_file(root, "agents/echoer.yml", "name: echoer\ndescription: d\ntools: []\n")
        write_file(root, "pipelines/show.yml", PIPELINE)
        write_file(root, "show.sh", show_script(case.values))
        # The environment wins over `.env`: the names of the case are left out of it.
        env = kelo_env()
        for v in case.values:
            env.pop(v.name, None)

        said = "\n".join(f"{v.name}={v.value}" for v in case.values)
        shown_lines = [f"{v.name}={v.shown}" for v in case.values]
        server.script([], then={"content": said})
        r = kelo("run", "show", cwd=root, env=env, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        warnings = [line for line in r.stderr.splitlines() if line.startswith("warning: ")]
        if case.warned_line is None:
            self.assertEqual(warnings, [])
        else:
            self.assertEqual(warnings, [f"warning: {os.path.join(root, '.env')} line {case.warned_line}: cannot be "
                                        "read as KEY=VALUE; the rest of the file is skipped"])

        def check(text, where):
            for v in case.values:
                self.assertIn(f"{v.name}={v.shown}", text, where)
                for h in v.hidden:
                    self.assertNotIn(h, text, where)

        # What the model is sent: the tool's output, as the log holds it.
        requests = server.requests
        self.assertEqual(len(requests), 1)
        user = "\n".join(m["content"] for m in requests[0].body["messages"] if m.get("role") == "user")
        check(user, "the model request")
        for v in case.values:
            for h in v.hidden:
                self.assertNotIn(h, json.dumps(requests[0].body), "the model request")

        self.assertIn("Final output:\n" + "\n".join(shown_lines) + "\n", r.stdout)
        for v in case.values:
            for h in v.hidden:
                self.assertNotIn(h, r.stdout + r.stderr, "kelo run's output")

        events = kelo("events", "-v", cwd=root, env=env, timeout=180)
        self.assertEqual(events.returncode, 0, events.stderr)
        check(events.stdout, "kelo events -v")

        stored = b""
        for path in sorted(glob.glob(os.path.join(root, ".kelo", "events.db*"))):
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    stored += f.read()
        self.assertTrue(stored)
        check(stored.decode("utf-8", "replace"), "the log file")

    def test_each_dotenv_text(self):
        for case in CASES:
            with self.subTest(case=case.name):
                self.run_case(case)


if __name__ == "__main__":
    unittest.main()
