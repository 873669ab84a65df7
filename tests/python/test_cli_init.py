"""`kelo init`: the files it writes, the .gitignore merge, the summary and its failures."""

import os
import subprocess
import sys
import tempfile
import tomllib
import unittest

import yaml


def kelo(*args, cwd):
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=env,
                          capture_output=True, timeout=60)


def read(d, rel):
    with open(os.path.join(d, rel), "rb") as f:
        return f.read()


class InitDefault(unittest.TestCase):
    def test_scaffold_files_and_summary(self):
        with tempfile.TemporaryDirectory() as base:
            d = os.path.join(base, "demo-proj")
            os.mkdir(d)
            r = kelo("init", cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.decode()
            self.assertTrue(out.startswith("Initialized kelo project 'demo-proj'\n\n"))
            self.assertIn("  project.yml              — project configuration\n", out)
            self.assertIn("  .kelo/                   — runtime data (events.db)\n", out)
            self.assertIn("  3. kelo run main             # or `kelo serve main` for long-lived service\n", out)
            self.assertTrue(out.endswith("\nIf `kelo` is not on PATH yet:  uv tool install kelo-core\n"))

            files = ["project.yml", "agents/default.yml", "pipelines/main.yml", "tools/web_search.yml",
                     "tools/web_scrape.yml", "AGENTS.md", "pyproject.toml", ".python-version"]
            for rel in files:
                data = read(d, rel)
                self.assertTrue(data.endswith(b"\r\n"), rel)
                self.assertNotIn(b"\n", data.replace(b"\r\n", b""), rel)  # every line ends in CRLF
            self.assertTrue(os.path.isdir(os.path.join(d, ".kelo")))
            self.assertEqual(read(d, ".python-version"), b"3.12\r\n")
            self.assertEqual(read(d, "pipelines/main.yml"),
                             b'name: main\r\ndescription: "Main pipeline"\r\n\r\ninputs:\r\n  - name: task\r\n'
                             b'    required: true\r\n\r\nsteps:\r\n  - id: process\r\n    agent: default\r\n'
                             b'    task: "${inputs.task}"\r\n\r\noutput:\r\n  step: process\r\n')
            self.assertTrue(read(d, "project.yml").startswith(b'name: demo-proj\r\nversion: "0.1"\r\n'))
            py = tomllib.loads(read(d, "pyproject.toml").decode())
            self.assertEqual(py["project"]["name"], "demo-proj")
            self.assertEqual(py["project"]["dependencies"], ["kelo-core>=0.7.3"])
            agent = yaml.safe_load(read(d, "agents/default.yml"))
            self.assertEqual(agent["description"], "Default agent for demo-proj")
            self.assertEqual(agent["tools"], ["web_search", "read_file", "write_memory"])
            self.assertEqual(read(d, ".gitignore"), b".env\n.venv/\n.kelo/\n__pycache__/\n")

            again = kelo("init", cwd=d)
            self.assertEqual(again.returncode, 1)
            self.assertEqual(again.stderr.decode(),
                             "error: project.yml already exists — this directory is already a kelo project\n")

    def test_names_that_need_quoting_still_load(self):
        for name in ["2024", "true", "a: b", "", "x #y", 'quo"te\\', "null"]:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as d:
                r = kelo("init", "--name", name, cwd=d)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(yaml.safe_load(read(d, "project.yml"))["name"], name)
                self.assertEqual(yaml.safe_load(read(d, "agents/default.yml"))["description"],
                                 f"Default agent for {name}")
                self.assertEqual(tomllib.loads(read(d, "pyproject.toml").decode())["project"]["name"], name)

    def test_gitignore_merge(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, ".gitignore"), "wb") as f:
                f.write(b"node_modules\r\n   .venv/  \r\nbuild")
            self.assertEqual(kelo("init", cwd=d).returncode, 0)
            self.assertEqual(read(d, ".gitignore"), b"node_modules\r\n   .venv/  \r\nbuild\n.env\n.kelo/\n__pycache__/\n")

    def test_existing_files_are_kept(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "AGENTS.md"), "w") as f:
                f.write("mine\n")
            r = kelo("init", cwd=d)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(read(d, "AGENTS.md"), b"mine\n")
            self.assertIn("AGENTS.md                — guide for AI assistants editing this project (kept",
                          r.stdout.decode())

    def test_failures(self):
        with tempfile.TemporaryDirectory() as d:
            r = kelo("init", "--example", "", cwd=d)
            self.assertEqual((r.returncode, r.stderr.decode()), (1, "error: unknown example ''. Available: telegram\n"))
            self.assertEqual(os.listdir(d), [])
            with open(os.path.join(d, "tools"), "w") as f:
                f.write("not a dir")
            r = kelo("init", cwd=d)
            self.assertEqual(r.returncode, 1)
            self.assertRegex(r.stderr.decode(), r"^error: cannot write .*tools/web_search.yml: Not a directory \(os error 20\)\n$")


# Line counts of the written files (the same for both variants where a file is shared).
LINE_COUNTS = {
    "project.yml": 36, "agents/default.yml": 8, "pipelines/main.yml": 14, "tools/web_search.yml": 71,
    "tools/web_scrape.yml": 53, "AGENTS.md": 184, "pyproject.toml": 14, ".python-version": 1,
}
TELEGRAM_LINE_COUNTS = {
    "project.yml": 133, "agents/assistant.yml": 29, "agents/reviewer.yml": 21, "pipelines/chat.yml": 27,
    "tools/web_search.yml": 71, "tools/web_scrape.yml": 53, "tools/broadcast.yml": 28, "tools/get_weather.py": 14,
    "tools/translate.py": 16, "AGENTS.md": 184, ".env.example": 22, "pyproject.toml": 14, ".python-version": 1,
}


class InitLineCounts(unittest.TestCase):
    def test_every_file_has_its_line_count(self):
        for args, counts in [((), LINE_COUNTS), (("--example", "telegram"), TELEGRAM_LINE_COUNTS)]:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as d:
                self.assertEqual(kelo("init", *args, cwd=d).returncode, 0)
                written = {os.path.relpath(os.path.join(root, f), d)
                           for root, _, files in os.walk(d) for f in files} - {".gitignore"}
                self.assertEqual(written, set(counts))
                got = {rel: read(d, rel).count(b"\r\n") for rel in counts}
                self.assertEqual(got, counts)


class InitTelegram(unittest.TestCase):
    def test_summary_listing(self):
        with tempfile.TemporaryDirectory() as d:
            r = kelo("init", "--example", "telegram", "-n", "bot", cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            listing = r.stdout.decode().split("\n\n")[1]
            self.assertEqual(listing.split("\n"), [
                "  project.yml              — Telegram chat I/O + ops_tg approval channel + commented mcp_servers: block",
                "  agents/assistant.yml     — drafts the reply (declarative + Python tools, broadcast w/ approval)",
                "  agents/reviewer.yml      — verifies the draft, polishes if needed",
                "  pipelines/chat.yml       — DAG: respond → polish",
                "  tools/web_search.yml     — declarative search tool (configure a provider)",
                "  tools/web_scrape.yml     — declarative scrape tool (configure a provider)",
                "  tools/broadcast.yml      — gated `requires_approval: true` tool (ADR-0022)",
                "  tools/get_weather.py     — sync @tool (auto-discovered, runs in project .venv)",
                "  tools/translate.py       — async @tool (auto-discovered, runs in project .venv)",
                "  AGENTS.md                — guide for AI assistants editing this project",
                "  pyproject.toml           — Python deps (kelo-core + your @tool deps)",
                "  .python-version          — pinned Python minor for uv (3.12)",
                "  .env.example             — token placeholders",
                "  .kelo/                   — runtime data (events.db, connectors.db)",
            ])

    def test_example(self):
        with tempfile.TemporaryDirectory() as d:
            r = kelo("init", "--example", "telegram", "-n", "bot", cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.decode()
            self.assertTrue(out.startswith("Initialized kelo project 'bot' with telegram example\n\n"))
            proj = yaml.safe_load(read(d, "project.yml"))
            self.assertEqual(proj["default_approval_channel"], "ops_tg")
            # Deny rules are judged first: an empty list lets `echo` run and sends the rest to the approval channel.
            self.assertEqual((proj["policy"]["allow"], proj["policy"]["deny"]), (["echo *"], []))
            self.assertEqual(proj["connectors"][0]["type"], "http_poll")
            self.assertEqual(proj["outputs"][0]["type"], "http_post")
            self.assertEqual(proj["approvals"][0]["type"], "telegram")
            self.assertFalse(os.path.exists(os.path.join(d, ".env")))
            self.assertTrue(read(d, ".env.example").endswith(b"TELEGRAM_WEBHOOK_SECRET=\r\n"))
            self.assertEqual(read(d, ".gitignore"), b".env\n.venv/\n.kelo/\n__pycache__/\n")
            chat = yaml.safe_load(read(d, "pipelines/chat.yml"))
            self.assertEqual(chat["steps"][1]["depends_on"], ["respond"])
            compile(read(d, "tools/translate.py").decode(), "translate.py", "exec")
            compile(read(d, "tools/get_weather.py").decode(), "get_weather.py", "exec")


if __name__ == "__main__":
    unittest.main()
