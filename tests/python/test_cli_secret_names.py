"""Which `.env` values are secret, by how they are written, through the real program.

Each case is a `.env` text. A tool step prints its values (those the loader set, from the environment; those it
passed over, as a program with its own dotenv reader would print them), and a model that knows them repeats them.
Every secret comes back as `***` in what the model is sent, in `kelo run`'s "Final output:", in `kelo events -v`
and in the bytes of the log file; every ordinary setting is shown there as it is. A URL keeps its user name and
host, only its password masked.
"""

import base64
import collections
import glob
import json
import os
import tempfile
import unittest
import urllib.parse

from fake_chat import ChatServer
from kelo_cli import kelo, kelo_env, walls_warning_removed, write_file

# name, value as written, how it is shown, the texts that must never be shown, whether the loader sets it.
Value = collections.namedtuple("Value", "name value shown hidden loaded")


def secret(name, value, loaded=True):
    return Value(name, value, "***", [value], loaded)


def setting(name, value, loaded=True):
    return Value(name, value, value, [], loaded)


def url(name, value, password, loaded=True):
    return Value(name, value, value.replace(password, "***"), [password], loaded)


def form(name, printed):
    """A text the tool prints that is a form of a secret of `.env`: shown as `***`."""
    return Value(name, printed, "***", [printed], False)


def b64(text):
    return base64.b64encode(text.encode()).decode()


def base64_inside(name, before, secret_value, after):
    """The base64 of a text holding a secret: the digits that carry any bit of the secret are masked."""
    encoded = b64(before + secret_value + after)
    lo, hi = 8 * len(before) // 6, (8 * (len(before) + len(secret_value)) + 5) // 6
    return Value(name, encoded, encoded[:lo] + "***" + encoded[hi:], [encoded[lo:hi]], False)


PEM = ("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
       "QyNTUxOQAAACDx7c2lsZW50LWtleS1ib2R5LXRlc3Q\n-----END OPENSSH PRIVATE KEY-----")
HF_TOKEN = "hf_FormsTok3n0042"
DB_PASSWORD = "p@ss/w0rd+x9"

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
         "AUTH_PROVIDER=github\nAUTH_MODE=bearer\nTOKEN_LIMIT=100000\nAPP_AUTH_SOCK=/tmp/agent-sock.1\n"
         "SECRET_NAME=prod/db-creds\nOPENAI_MODEL=gpt-4o-mini\nREGION=eu-central-1\n"
         "REPO_HOME=https://github.com/acme/app\n",
         [secret("MYSQL_PWD", "mysql-pwd-1111"), secret("PGPASSWORD", "pg-password-2222"),
          secret("GITHUB_PAT", "ghp_pat_3333"), secret("GH_PAT", "gh-pat-4444"), secret("APIKEY", "apikey-5555"),
          secret("OPENAI_APIKEY", "openai-apikey-6666"), secret("apiKey", "camel-key-7777"),
          secret("authToken", "camel-tok-8888"), secret("SECRET_KEY_BASE", "key-base-9999"),
          setting("AUTH_PROVIDER", "github"), setting("AUTH_MODE", "bearer"), setting("TOKEN_LIMIT", "100000"),
          setting("APP_AUTH_SOCK", "/tmp/agent-sock.1"), setting("SECRET_NAME", "prod/db-creds"),
          setting("OPENAI_MODEL", "gpt-4o-mini"), setting("REGION", "eu-central-1"),
          setting("REPO_HOME", "https://github.com/acme/app")],
         None),
    Case("names that put a word after the secret word, and switches",
         "OPENAI_API_KEY_PROD=sk-prod-after-1111\nSTRIPE_KEY_LIVE=sk_live_after_2222\nAPI_KEY_V2=apikey-v2-after-3333\n"
         "DB_PASS_PROD=db-pass-after-4444\nAUTH_HEADER=Bearer auth-header-5555\nCOOKIE_VALUE=sid=cookie-6666\n"
         "REQUIRE_AUTH=enabled\nCOOKIE_SECURE=disabled\nAUTH_TYPE=bearer-token\nPRIVATE_KEY_PATH=/srv/keys/id_ed25519\n"
         "TOKEN_TIMEOUT=3600000\n",
         [secret("OPENAI_API_KEY_PROD", "sk-prod-after-1111"), secret("STRIPE_KEY_LIVE", "sk_live_after_2222"),
          secret("API_KEY_V2", "apikey-v2-after-3333"), secret("DB_PASS_PROD", "db-pass-after-4444"),
          secret("AUTH_HEADER", "Bearer auth-header-5555"), secret("COOKIE_VALUE", "sid=cookie-6666"),
          setting("REQUIRE_AUTH", "enabled"), setting("COOKIE_SECURE", "disabled"),
          setting("AUTH_TYPE", "bearer-token"), setting("PRIVATE_KEY_PATH", "/srv/keys/id_ed25519"),
          setting("TOKEN_TIMEOUT", "3600000")],
         None),
    Case("an identifier names a key, but after SECRET it is a credential",
         "KEY_ID=kid-2024-main\nAWS_ACCESS_KEY_ID=AKIAIDEXAMPLE7Q2Z\nAWS_SECRET_ACCESS_KEY=wJalr-secret-9K3m\n"
         "VAULT_SECRET_ID=vault-sid-8080\nCLIENT_ID=client-4242\nCLIENT_SECRET=client-secret-6060\n",
         [setting("KEY_ID", "kid-2024-main"), setting("AWS_ACCESS_KEY_ID", "AKIAIDEXAMPLE7Q2Z"),
          secret("AWS_SECRET_ACCESS_KEY", "wJalr-secret-9K3m"), secret("VAULT_SECRET_ID", "vault-sid-8080"),
          setting("CLIENT_ID", "client-4242"), secret("CLIENT_SECRET", "client-secret-6060")],
         None),
    Case("forms of a secret: a line of a key, its base64, its percent-encoded form",
         f'SSH_PRIVATE_KEY="{PEM}"\nHF_TOKEN={HF_TOKEN}\nDB_PASSWORD={DB_PASSWORD}\n',
         [form("KEY_LINE", PEM.splitlines()[1]),
          base64_inside("TOKEN_B64", "", HF_TOKEN, ""),
          base64_inside("BASIC", "user:", HF_TOKEN, ""),
          base64_inside("LONGER_B64", "xy", HF_TOKEN, " and more"),
          form("PW_ENCODED", urllib.parse.quote(DB_PASSWORD, safe="")),
          url("DSN", f"postgres://app:{urllib.parse.quote(DB_PASSWORD, safe='')}@db/app",
              urllib.parse.quote(DB_PASSWORD, safe=""), loaded=False)],
         None),
]

# bash, as dash drops variables whose names hold a hyphen from the environment of its children.
PIPELINE = """name: show
steps:
  - {id: t, tool: execute_shell_command, args: {command: "python3 show.py"}}
  - {id: a, agent: echoer, task: repeat what you were given, depends_on: [t]}
output: {step: a}
"""


def show_script(values):
    """Prints `NAME=value` for each: from the environment when the loader set it, else as the file holds it.
    A program, not a shell script: the gate would read a script's `printenv` of a secret as a read of one."""
    lines = ["import os\n"]
    for v in values:
        source = f"os.environ[{v.name!r}]" if v.loaded else repr(v.value)
        lines.append(f"print({v.name!r} + '=' + {source})\n")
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
  allow: ["python3 show.py"]
""")
        with open(os.path.join(root, ".env"), "w", encoding="utf-8") as f:
            f.write(case.dotenv)
        write_file(root, "agents/echoer.yml", "name: echoer\ndescription: d\ntools: []\n")
        write_file(root, "pipelines/show.yml", PIPELINE)
        write_file(root, "show.py", show_script(case.values))
        # The environment wins over `.env`: the names of the case are left out of it.
        env = kelo_env()
        for v in case.values:
            env.pop(v.name, None)

        said = "\n".join(f"{v.name}={v.value}" for v in case.values)
        shown_lines = [f"{v.name}={v.shown}" for v in case.values]
        server.script([], then={"content": said})
        r = kelo("run", "show", cwd=root, env=env, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        warnings = [line for line in walls_warning_removed(r.stderr).splitlines() if line.startswith("warning: ")]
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


def frame(rid, method, params=None):
    msg = {"jsonrpc": "2.0", "id": rid, "method": method}
    if params is not None:
        msg["params"] = params
    return json.dumps(msg) + "\n"


class NamedAfterTheLogWasWritten(unittest.TestCase):
    """A log written before `.env` named a value a secret holds it in clear; every reading command shows it masked,
    in every format, while the log keeps what it holds and its chains still verify."""

    PAT = "ghp_laterNamed0042xyz"

    def test_reading_commands_mask_what_the_project_now_names(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = tmp.name
        write_file(root, "project.yml", "name: later\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', "
                   "api_key: later-test-key}\npolicy: {enabled: true, allow: ['printf *']}\n")
        write_file(root, "pipelines/main.yml", "name: main\ninputs: [{name: note}]\nsteps:\n  - {id: s, tool: "
                   "execute_shell_command, args: {command: \"printf 'pat: %s b64: %s' ${inputs.note} "
                   f"{b64(self.PAT)}\"}}}}\noutput: {{step: s}}\n")
        env = kelo_env()
        env.pop("GITHUB_PAT", None)
        r = kelo("run", "main", "-i", f"note={self.PAT}", cwd=root, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"pat: {self.PAT}", r.stdout)
        db = os.path.join(root, ".kelo", "events.db")
        with open(db, "rb") as f:
            stored = f.read()
        self.assertIn(self.PAT.encode(), stored)

        with open(os.path.join(root, ".env"), "w") as f:
            f.write(f"GITHUB_PAT={self.PAT}\n")
        hidden = [self.PAT, b64(self.PAT).rstrip("=")]
        shown = {}
        for args in (["events", "-v"], ["events", "--raw"], ["runs"], ["runs", "--raw"]):
            out = kelo(*args, cwd=root, env=env)
            self.assertEqual(out.returncode, 0, out.stderr)
            shown[" ".join(args)] = out.stdout
        batch = (frame(1, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                         "clientInfo": {"name": "t", "version": "1"}})
                 + "".join(frame(i + 2, "tools/call", {"name": name, "arguments": {"run_id": run, **extra}})
                           for i, (name, run, extra) in enumerate(
                               [("kelo.runs.events", None, {}), ("kelo.runs.step_io", None, {"step_id": "s"}),
                                ("kelo.runs.list", None, {})])))
        run_id = json.loads(shown["runs --raw"].splitlines()[0])["stream_id"]
        batch = batch.replace('"run_id": null', json.dumps({"run_id": run_id})[1:-1])
        mcp = kelo("mcp", "serve", "--expose-observability", "--observability-scope", "all", cwd=root, env=env,
                   input=batch)
        self.assertEqual(mcp.returncode, 0, mcp.stderr)
        answers = {m["id"]: m for m in map(json.loads, mcp.stdout.splitlines())}
        for rid in (2, 3):
            self.assertIn("result", answers[rid], answers[rid])
            shown[f"kelo.runs answer {rid}"] = answers[rid]["result"]["content"][0]["text"]
        for where, text in shown.items():
            self.assertIn("***", text, where)
            for h in hidden:
                self.assertNotIn(h, text, where)
        for line in shown["events --raw"].splitlines():
            json.loads(line)
        self.assertIn("pat: *** b64: ***", shown["events -v"])
        self.assertIn("pat: *** b64: ***", json.loads(shown["kelo.runs answer 3"])["output"])

        # Nothing stored was rewritten.
        verify = kelo("verify", cwd=root, env=env)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        with open(db, "rb") as f:
            self.assertIn(self.PAT.encode(), f.read())


if __name__ == "__main__":
    unittest.main()
