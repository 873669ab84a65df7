"""What a new user meets first: the texts of broken projects through `kelo run`, and the Telegram example run
end to end against local stand-ins for the model and the Bot API."""

import http.server
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import test_cli_main_road as main_road  # its local chat-completions server


def kelo_env(extra=None):
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    env.update(extra or {})
    return env


def kelo(*args, cwd, env=None):
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=kelo_env(env), capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as f:
        f.write(text)


def read(path):
    with open(path, newline="") as f:
        return f.read()


def replace_once(path, old, new):
    text = read(path)
    assert text.count(old) == 1, (path, old)
    write(path, text.replace(old, new))


class BrokenProjects(unittest.TestCase):
    """Each broken file names itself, the key, the reason and the position; `kelo run` exits 1."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.project = os.path.join(self.tmp.name, "demo")
        os.mkdir(self.project)
        self.assertEqual(kelo("init", cwd=self.project).returncode, 0)
        # A model section the runs never reach: loading fails first.
        with open(os.path.join(self.project, "project.yml"), "a", newline="") as f:
            f.write("\r\nllm:\r\n  provider: openai\r\n  model: gpt-4o-mini\r\n  base_url: http://127.0.0.1:9/v1\r\n")

    def tearDown(self):
        self.tmp.cleanup()

    def run_main(self):
        return kelo("run", "main", "-i", "task=t", cwd=self.project)

    def test_decoding_errors_say_why_and_where(self):
        project_yml = os.path.join(self.project, "project.yml")
        agent_yml = os.path.join(self.project, "agents", "default.yml")
        original = read(project_yml)
        rows = [
            # (file, old text, new text, expected error line)
            (project_yml, "  model: gpt-4o-mini\r\n", "  modle: gpt-4o-mini\r\n",
             f"error: failed to load project: invalid YAML in {project_yml}: llm: missing field `model` at line 39 column 3\n"),
            (project_yml, "  timeout_secs: 30\r\n", "  timeout_secs: soon\r\n",
             f"error: failed to load project: invalid YAML in {project_yml}: defaults.timeout_secs: invalid type: string \"soon\", expected u64 at line 11 column 17\n"),
            (agent_yml, "max_iterations: 10\r\n", "max_iterations: [10]\r\n",
             f"error: failed to load project: invalid YAML in {agent_yml}: max_iterations: invalid type: sequence, expected usize at line 8 column 17\n"),
            (project_yml, '"echo *"]\r\n', '"echo *"\r\n',
             f"error: failed to load project: invalid YAML in {project_yml}: did not find expected ',' or ']' at line 17 column 3, while parsing a flow sequence at line 16 column 10\n"),
        ]
        for path, old, new, expected in rows:
            with self.subTest(new=new):
                saved = read(path)
                replace_once(path, old, new)
                r = self.run_main()
                write(path, saved)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", expected))
        self.assertEqual(read(project_yml), original)

    def test_python_tool_file_that_fails_to_import(self):
        agent_yml = os.path.join(self.project, "agents", "default.yml")
        replace_once(agent_yml, "  - write_memory\r\n", "  - write_memory\r\n  - danger\r\n")
        danger = os.path.join(self.project, "tools", "danger.py")
        missing = ("hint: add `kelo_no_such_package_here` to the dependencies of pyproject.toml and run `kelo fetch` "
                   "(or install it into the Python that runs kelo)")
        rows = [
            ("from kelo import tool\n\n@tool\ndef danger(x: str) -> str\n    return x\n",
             "import: SyntaxError: expected ':' (danger.py, line 4)", []),
            ("import kelo_no_such_package_here\n", "import: ModuleNotFoundError: No module named 'kelo_no_such_package_here'",
             [missing]),
        ]
        for source, error, hints in rows:
            with self.subTest(error=error):
                write(danger, source)
                r = self.run_main()
                self.assertEqual(r.returncode, 1)
                lines = r.stderr.splitlines()
                self.assertEqual(lines[:-1],
                                 [f"warning: Python tool file {danger} failed to load: {error}", *hints,
                                  "error: failed to load project: validation error in agents/default.yml: agent "
                                  f"`default` references unknown tool `danger` (tools/danger.py failed to load: {error})"])
                # The declared tools of the scaffold follow the built-ins, in no fixed order.
                self.assertTrue(lines[-1].startswith("hint: known tools: execute_shell_command, write_file, read_file, "
                                                     "write_memory, spawn_sub_agent, "), lines[-1])
        # Once the file imports, the tool is found and nothing is reported about it.
        write(danger, "from kelo import tool\n\n\n@tool\ndef danger(x: str) -> str:\n    return x\n")
        r = kelo("pipelines", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("failed to load", r.stderr)


def ChatModel(answers):
    """Chat completions on 127.0.0.1: answers in order, and records every request body."""
    return main_road.ChatServer(answers)


def request_bodies(model):
    return [body for _, _, body in model.requests]


class BotApiProxy(http.server.ThreadingHTTPServer):
    """Stands where the Bot API's host is reached: every HTTPS request of the process is sent through it as a
    CONNECT, which is recorded and refused, so nothing leaves the machine."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), BotApiProxyHandler)
        self.connects = []


class BotApiProxyHandler(http.server.BaseHTTPRequestHandler):
    def do_CONNECT(self):
        self.server.connects.append(self.path)
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def call(name, arguments, call_id):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TelegramExample(unittest.TestCase):
    ANNOUNCEMENT = "we're closing at 5pm"

    def setUp(self):
        self.model = ChatModel([
            {"content": None, "tool_calls": [call("web_search", {"query": "opening hours"}, "c1"),
                                             call("web_scrape", {"url": "https://example.com/hours"}, "c2"),
                                             call("get_weather", {"city": "Oslo"}, "c3"),
                                             call("translate", {"text": "hello", "target": "de"}, "c4")]},
            {"content": None, "tool_calls": [call("broadcast", {"message": self.ANNOUNCEMENT}, "c5")]},
            {"content": "Announced: we're closing at 5pm."},
            {"content": "Announced: we're closing at 5pm."},  # the reviewer keeps the draft
        ])
        self.proxy = BotApiProxy()
        self.threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (self.model, self.proxy)]
        for t in self.threads:
            t.start()
        self.tmp = tempfile.TemporaryDirectory()
        self.project = os.path.join(self.tmp.name, "bot")
        os.mkdir(self.project)

    def tearDown(self):
        for s in (self.model, self.proxy):
            s.shutdown()
            s.server_close()
        self.tmp.cleanup()

    def configure(self):
        r = kelo("init", "--example", "telegram", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        project_yml = os.path.join(self.project, "project.yml")
        self.assertIn("  allow: [\"echo *\"]\r\n  deny: []\r\n", read(project_yml))
        replace_once(project_yml, "  api_key: ${env.OPENAI_API_KEY}\r\n",
                     "  api_key: ${env.OPENAI_API_KEY}\r\n"
                     f"  base_url: http://127.0.0.1:{self.model.server_port}/v1\r\n")
        self.callback_port = free_port()
        replace_once(project_yml, 'bind: "127.0.0.1:8088"', f'bind: "127.0.0.1:{self.callback_port}"')
        env_example = read(os.path.join(self.project, ".env.example"))
        values = {"TELEGRAM_BOT_TOKEN": "123456:test-token", "OPENAI_API_KEY": "sk-test-key",
                  "TELEGRAM_ADMIN_CHAT_ID": "4242", "TELEGRAM_WEBHOOK_SECRET": "hook-secret"}
        for key, value in values.items():
            env_example = env_example.replace(f"{key}=\r\n", f"{key}={value}\r\n")
        write(os.path.join(self.project, ".env"), env_example)
        proxy = f"http://127.0.0.1:{self.proxy.server_port}"
        return {"https_proxy": proxy, "HTTPS_PROXY": proxy, "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"}

    def approval_ids(self):
        db_path = os.path.join(self.project, ".kelo", "events.db")
        if not os.path.exists(db_path):
            return []
        db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
        try:
            rows = db.execute("SELECT data FROM events WHERE kind_tag = 'approval_requested'").fetchall()
        except sqlite3.OperationalError:
            return []
        finally:
            db.close()
        def find(value):
            if isinstance(value, dict):
                if "approval_id" in value:
                    return value["approval_id"]
                return next((f for f in map(find, value.values()) if f), None)
            return None
        return [find(json.loads(data)) for (data,) in rows]

    def press(self, data, secret="hook-secret", chat_id=4242):
        update = {"update_id": 7, "callback_query": {"id": "q1", "from": {"id": 1, "username": "owner"},
                                                     "message": {"message_id": 3, "chat": {"id": chat_id}},
                                                     "data": data}}
        request = urllib.request.Request(f"http://127.0.0.1:{self.callback_port}/telegram/approval",
                                         data=json.dumps(update).encode(), method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "X-Telegram-Bot-Api-Secret-Token": secret})
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status
        except urllib.error.HTTPError as e:
            return e.code

    def test_loads_validates_and_runs_its_tools(self):
        env = self.configure()
        r = kelo("pipelines", cwd=self.project, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("chat", r.stdout)

        child = subprocess.Popen([sys.executable, "-m", "kelo", "run", "chat", "-i",
                                  f"message=please announce that {self.ANNOUNCEMENT}"],
                                 cwd=self.project, env=kelo_env(env), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            ids = []
            while not ids and time.monotonic() < deadline and child.poll() is None:
                time.sleep(0.2)
                ids = self.approval_ids()
            self.assertEqual(len(ids), 1, "no approval was requested")
            # Telegram delivers the button press to the callback; only the admin chat with the secret decides.
            self.assertEqual(self.press(f"{ids[0]}:approve", secret="wrong"), 401)
            self.assertEqual(self.press(f"{ids[0]}:approve", chat_id=1), 403)
            self.assertEqual(self.press(f"{ids[0]}:approve"), 200)
            out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        self.assertEqual(child.returncode, 0, out + err)
        self.assertTrue(out.endswith("---\nPipeline completed successfully.\n\nFinal output:\n"
                                     "Announced: we're closing at 5pm.\n"), out)

        # The tool results the model was given: the three echo placeholders ran, and so did the Python tools.
        self.assertEqual(len(self.model.requests), 4)
        results = {}
        for request in request_bodies(self.model):
            for m in request["messages"]:
                if m.get("role") == "tool":
                    results[m["tool_call_id"]] = m["content"]
        self.assertTrue(results["c1"].startswith("WEB_SEARCH_DISABLED: this project has no search provider wired."),
                        results)
        self.assertTrue(results["c2"].startswith("WEB_SCRAPE_DISABLED: this project has no scraping provider wired."),
                        results)
        self.assertIn("It's mild and partly cloudy in Oslo today", results["c3"])
        self.assertIn("[de] hello", results["c4"])
        self.assertIn(f"BROADCAST_DISABLED: would have sent → {self.ANNOUNCEMENT}", results["c5"])
        # The approval prompt went to the Bot API's host (through the stand-in, which refused it).
        self.assertIn("api.telegram.org:443", self.proxy.connects)

        r = kelo("events", "--raw", "--limit", "1000", cwd=self.project, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        kinds = [json.loads(line)["kind"]["type"] for line in r.stdout.splitlines()]
        for kind in ["ApprovalRequested", "ApprovalGranted", "ToolCallCompleted", "PipelineCompleted"]:
            self.assertIn(kind, kinds)
        for secret in ["123456:test-token", "sk-test-key", "hook-secret"]:
            self.assertNotIn(secret, r.stdout + err)
        self.assertEqual(kelo("verify", cwd=self.project).returncode, 0)


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_blocks(start, end):
    """The indented command blocks of the README between two headings, as texts."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index(start):text.index(end)]
    blocks, current = [], []
    for line in section.split("\n"):
        if line.startswith("    ") or (current and line == ""):
            current.append(line[4:])
        elif current:
            blocks.append("\n".join(current).strip("\n") + "\n")
            current = []
    if current:
        blocks.append("\n".join(current).strip("\n") + "\n")
    return blocks


class ReadmeRoad(unittest.TestCase):
    """The README's commands after the install, run as written (with `../.venv` standing for the built package)."""

    def setUp(self):
        self.model = ChatModel([
            {"content": None, "tool_calls": [call("web_search", {"query": "kelo"}, "c1")]},
            {"content": "kelo runs pipelines of agents and tools."},
        ])
        self.thread = threading.Thread(target=self.model.serve_forever, daemon=True)
        self.thread.start()
        self.tmp = tempfile.TemporaryDirectory()
        bin_dir = os.path.join(self.tmp.name, ".venv", "bin")
        os.makedirs(bin_dir)
        for name, command in [("kelo", f'exec "{sys.executable}" -m kelo "$@"'),
                              ("python", f'exec "{sys.executable}" "$@"')]:
            path = os.path.join(bin_dir, name)
            write(path, f"#!/bin/sh\n{command}\n")
            os.chmod(path, 0o755)

    def tearDown(self):
        self.model.shutdown()
        self.model.server_close()
        self.tmp.cleanup()

    def sh(self, script, cwd):
        r = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=kelo_env(), capture_output=True,
                           text=True, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, script + r.stdout + r.stderr)
        return r.stdout

    def test_commands_work_as_written(self):
        first, inspect = readme_blocks("## A first pipeline", "## The agent pipeline")
        (agent,) = readme_blocks("## The agent pipeline", "## Python")
        tool_file, python_api = readme_blocks("## Python", "## Serving and watching")
        demo = os.path.join(self.tmp.name, "demo")

        out = self.sh(first, self.tmp.name)
        self.assertIn("Pipeline completed successfully.", out)
        with open(os.path.join(demo, "output", "search.txt"), encoding="utf-8") as f:
            self.assertTrue(f.read().startswith("WEB_SEARCH_DISABLED"))
        self.assertEqual(self.model.requests, [])  # the tool pipeline never called the model

        stream = json.loads(self.sh("../.venv/bin/kelo runs --raw", demo).splitlines()[0])["stream_id"]
        out = self.sh(inspect.replace("STREAM_ID", stream), demo)
        self.assertIn("workflow_node_completed", out)
        self.assertIn("WEB_SEARCH_DISABLED", out)
        self.assertIn("verified successfully", out)

        # The agent pipeline, with the model played locally.
        with open(os.path.join(demo, "project.yml"), "a") as f:
            f.write(f"  base_url: http://127.0.0.1:{self.model.server_port}/v1\n")
        out = self.sh(agent, demo)
        self.assertIn("Final output:\nkelo runs pipelines of agents and tools.\n", out)
        self.assertEqual(len(self.model.requests), 2)

        self.sh(tool_file, demo)
        out = self.sh(python_api, demo)
        events = out.split("True HELLO\n", 1)[1].splitlines()  # after the run's progress lines
        self.assertEqual([line.split()[1] for line in events][:2], ["pipeline_requested", "workflow_started"], out)
        self.assertEqual(len(events), 5, out)


if __name__ == "__main__":
    unittest.main()
