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
            self.assertEqual(read(d, ".gitignore"), b".venv/\n.kelo/\n__pycache__/\n")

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
            self.assertEqual(read(d, ".gitignore"), b"node_modules\r\n   .venv/  \r\nbuild\n.kelo/\n__pycache__/\n")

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


class InitTelegram(unittest.TestCase):
    def test_example(self):
        with tempfile.TemporaryDirectory() as d:
            r = kelo("init", "--example", "telegram", "-n", "bot", cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.decode()
            self.assertTrue(out.startswith("Initialized kelo project 'bot' with telegram example\n\n"))
            self.assertEqual(out.count("\n  ") >= 14, True)
            proj = yaml.safe_load(read(d, "project.yml"))
            self.assertEqual(proj["default_approval_channel"], "ops_tg")
            self.assertEqual(proj["policy"]["allow"], ["echo *"])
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
