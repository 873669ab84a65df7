"""Mistakes of a first day, round four, through the real program: each is named where it is made and says
what to do, with its exit status; and the log and connectors.db in the states a user meets."""

import json
import os
import shutil
import subprocess
import sys
import unittest

import kelo_cli
from fake_chat import ChatServer
from kelo_cli import walls_warning_removed
from test_cli_causes import Project, kelo
from test_cli_serve import wait_until

REPEAT = ("from kelo import tool\n\n\n@tool\ndef repeat(text: str, times: int) -> str:\n"
          "    \"\"\"Repeat a text.\"\"\"\n    return text * times\n")
SAY = ("name: say\ndescription: Say it\nparameters:\n  type: object\n  properties:\n    text: {type: string}\n"
       "  required: [text]\nimplementation:\n  kind: shell\n  command_template: \"echo ${args.txt}\"\n")
REFUSED = '{"error": {"message": "Incorrect API key provided"}}'


def project_yml(base_url, api_key):
    return (f"name: proj\nllm:\n  provider: openai\n  model: m\n  base_url: \"{base_url}\"\n  api_key: {api_key}\n"
            "contracts: {file_write: {allowed_dirs: [\"./output\"]}}\n")


def warnings(stderr):
    return [line for line in walls_warning_removed(stderr).splitlines() if line.startswith("warning: ")]


class Mistakes(unittest.TestCase):
    """One row per mistake: the files written over the scaffold, the command, what it says and its status."""

    def test_each_mistake_is_named_where_it_is_made(self):
        rows = [
            # A shell tool's template names a parameter the tool does not declare: the load says so.
            ("undeclared placeholder", [("tools/say.yml", SAY), ("pipelines/say.yml",
                                        "name: say\nsteps:\n  - {id: s, tool: say, args: {text: hi}}\n")],
             ["run", "say"], {}, 1, [],
             ["error: failed to load project: validation error in tools/say.yml: tool `say`: `${args.txt}` in "
              "`command_template` names no parameter of the tool",
              "hint: did you mean `${args.text}`? its parameters: text"]),
            # A step's reference fills a Python `int` parameter with text: it reaches the tool as a number.
            ("text for int", [("tools/rep.py", REPEAT), ("pipelines/rep.yml",
                              "name: rep\ninputs:\n  - {name: n, type: integer}\nsteps:\n"
                              "  - {id: r, tool: repeat, args: {text: ab, times: \"${inputs.n}\"}}\noutput: {step: r}\n")],
             ["run", "rep", "-i", "n=3"], {}, 0, [], None),
            ("text that is no int", [("tools/rep.py", REPEAT), ("pipelines/rep.yml",
                                     "name: rep\nsteps:\n  - {id: r, tool: repeat, args: {text: ab, times: "
                                     "\"${inputs.n}\"}}\n")],
             ["run", "rep", "-i", "n=three"], {}, 1, [],
             ["error: deterministic tool step 'r' failed: [tool error] python tool 'repeat' arg conversion: argument "
              "`times` must be int, as the tool's signature says, and the text \"three\" is not one"]),
            # `.env` made as a directory (a virtual environment, often): named, and the command runs.
            (".env directory", [(".env/bin/python", "")], ["run", "save"], {}, 0,
             ["warning: {root}/.env is a directory, not a file: no variables are read from it (a `.env` file holds "
              "KEY=VALUE lines)"], None),
            # A probe of a program that is not installed.
            ("probe", [], ["mcp", "probe", "fs", "--", "no-such-mcp-server"], {}, 1, [],
             ["error: connect failed: spawn failed: No such file or directory (os error 2) (`no-such-mcp-server` is "
              "not on PATH)"]),
            # A copy of a pipeline file keeping its name: listed nowhere, refused as every command refuses it.
            ("copied pipeline", [("pipelines/save-copy.yml", "name: save\nsteps:\n  - {id: s, tool: write_file, "
                                                             "args: {path: output/y.txt, content: y}}\n")],
             ["pipelines"], {}, 1, [],
             ["error: duplicate pipeline name `save`: defined in both {root}/pipelines/save-copy.yml and "
              "{root}/pipelines/save.yml",
              "hint: each pipeline is known by its `name:`; give one of the two files a name of its own, or remove "
              "the copy"]),
        ]
        for name, files, args, env, code, warned, last in rows:
            with self.subTest(name):
                p = Project(self)
                for rel, text in files:
                    p.write(rel, text)
                r = kelo(*args, cwd=p.root, env=env)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(warnings(r.stderr), [w.replace("{root}", p.root) for w in warned])
                if last is not None:
                    self.assertEqual(r.stderr.splitlines()[-len(last):], [line.replace("{root}", p.root) for line in last])
                if name == "text for int":
                    self.assertTrue(r.stdout.endswith("Final output:\nababab\n"), r.stdout)
                if name == "copied pipeline":
                    self.assertEqual(r.stdout, "")

    def test_a_refused_key_says_where_it_came_from(self):
        with ChatServer(then={"status": 401, "body": REFUSED}) as server:
            base_url = f"http://127.0.0.1:{server.server_port}/v1"
            refused = "[a] the model endpoint refused the request ({}): "
            rows = [
                # The placeholder without `env.`: project.yml keeps it, and it is sent as the key.
                ("no env.", "${OPENAI_API_KEY}", None, {"OPENAI_API_KEY": "sk-secret-value-1"}, 401,
                 ["warning: {root}/project.yml: `${OPENAI_API_KEY}` at line 6 names no variable (project.yml "
                  "replaces only `${env.NAME}` placeholders); did you mean `${env.OPENAI_API_KEY}`?"],
                 "`llm.api_key` in project.yml is the text `${OPENAI_API_KEY}` as written, since project.yml "
                 "replaces only `${env.NAME}` placeholders; write `${env.OPENAI_API_KEY}`"),
                ("from .env", "${env.OPENAI_API_KEY}", "OPENAI_API_KEY=sk-secret-value-2\n", {}, 403, [],
                 "`llm.api_key` in project.yml takes the environment variable OPENAI_API_KEY, which {root}/.env "
                 "sets; check the key there"),
                ("from the environment", "${env.OPENAI_API_KEY}", None, {"OPENAI_API_KEY": "sk-secret-value-3"}, 401,
                 [], "`llm.api_key` in project.yml takes the environment variable OPENAI_API_KEY, set before kelo "
                     "started; check its value"),
                ("written", "sk-secret-value-4", None, {}, 401, [],
                 "`llm.api_key` is written in project.yml itself; check the key there"),
            ]
            for name, key, dotenv, env, status, warned, origin in rows:
                with self.subTest(name):
                    server.script([], {"status": status, "body": REFUSED})
                    p = Project(self)
                    p.write("project.yml", project_yml(base_url, key))
                    if dotenv:
                        p.write(".env", dotenv)
                    # The variable is set only where the row sets it.
                    full = {k: v for k, v in os.environ.items() if k not in ("OPENAI_API_KEY", "KELO_VENV_REEXEC")}
                    r = subprocess.run([sys.executable, "-m", "kelo", "run", "ask"], cwd=p.root, env={**full, **env},
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(warnings(r.stderr), [w.replace("{root}", p.root) for w in warned])
                    word = "401 Unauthorized" if status == 401 else "403 Forbidden"
                    self.assertEqual(walls_warning_removed(r.stderr).splitlines()[-2:],
                                     [refused.format(word) + origin.replace("{root}", p.root),
                                      f"error: [a] LLM call failed: API error (status {status}): {REFUSED}"])
                    self.assertNotIn("sk-secret-value", r.stderr + r.stdout)


class ReadingABrokenProject(unittest.TestCase):
    def test_the_log_is_read_when_a_file_does_not_load(self):
        p = Project(self)
        self.assertEqual(kelo("run", "save", cwd=p.root).returncode, 0)
        p.write("pipelines/broken.yml", "name: broken\nsteps:\n  - {id: a, agent: nobody, task: t}\n")
        warned = ["warning: failed to load project: validation error in pipelines/broken.yml: step `a` references "
                  "unknown agent `nobody`; its log is read all the same"]
        for args, shown in ((["runs"], "✓ ok"), (["events"], "pipeline=save ok")):
            with self.subTest(args=args):
                r = kelo(*args, cwd=p.root)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(warnings(r.stderr), warned)
                self.assertIn(shown, r.stdout)
        # Running still refuses the project.
        r = kelo("run", "save", cwd=p.root)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("error: failed to load project: validation error in pipelines/broken.yml"),
                        r.stderr)
        # A project.yml that does not load leaves the log's place unknown: the commands fail as before.
        p.write("project.yml", "name: [proj\n")
        r = kelo("runs", cwd=p.root)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("error: failed to load project: invalid YAML in"), r.stderr)


HOLD = ("import os, time\nfrom kelo import tool\n\n\n@tool\ndef hold() -> str:\n    \"\"\"Wait for the test.\"\"\"\n"
        "    open('started', 'w').close()\n    deadline = time.monotonic() + 300\n"
        "    while not os.path.exists('release') and time.monotonic() < deadline:\n        time.sleep(0.02)\n"
        "    return 'held'\n")


class ResumeWhileRunning(unittest.TestCase):
    def test_a_run_still_running_is_not_resumed(self):
        p = Project(self)
        p.write("tools/hold.py", HOLD)
        p.write("pipelines/held.yml", "name: held\nsteps:\n  - {id: h, tool: hold}\n")
        env = dict(os.environ)
        env.pop("KELO_VENV_REEXEC", None)
        run = subprocess.Popen([sys.executable, "-m", "kelo", "run", "held"], cwd=p.root, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(run.stderr.close)
        self.addCleanup(run.kill)
        wait_until(lambda: os.path.exists(os.path.join(p.root, "started")) or run.poll() is not None, 120,
                   "the held step to start")
        self.assertIsNone(run.poll())
        stream = json.loads(kelo("runs", "--raw", cwd=p.root).stdout.splitlines()[0])["stream_id"]
        r = kelo("resume", stream, "--from-step", "h", cwd=p.root)
        self.assertEqual((r.returncode, r.stderr.splitlines()[-1]),
                         (1, f"error: run {stream} is still running (pid {run.pid}): resume from it once it has "
                             "ended (`kelo runs` shows it as running until then)"))
        # Once it has ended, the same command forks it.
        open(os.path.join(p.root, "release"), "w").close()
        self.assertEqual(run.wait(timeout=120), 0, run.stderr.read())
        r = kelo("resume", stream, "--from-step", "h", cwd=p.root)
        self.assertEqual(r.returncode, 0, r.stderr)


def unprivileged(test):
    """How to run kelo as a user other than root (who writes everything), with the package readable."""
    if os.geteuid() != 0:
        return (), {}
    return kelo_cli.unprivileged(test)


def bwrap_or_skip(test):
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        test.skipTest("bubblewrap is not installed")
    probe = subprocess.run([bwrap, "--dev-bind", "/", "/", "--tmpfs", "/tmp", "true"], capture_output=True, text=True,
                           timeout=60)
    if probe.returncode != 0:
        test.skipTest("bubblewrap cannot make a mount namespace here: " + probe.stderr.strip())
    return bwrap


class LogStates(unittest.TestCase):
    """The log and connectors.db as a user meets them: each command names the file, what it is and what to do."""

    def project(self, connectors=False):
        p = Project(self)
        if connectors:
            with open(os.path.join(p.root, "project.yml"), "a") as f:
                f.write("connectors:\n  - {type: cron, name: tick, cron: '0 0 0 1 1 *', pipeline: save, "
                        "inputs: {message: m}}\n")
        self.assertEqual(kelo("run", "save", cwd=p.root).returncode, 0)
        return p, os.path.join(p.root, ".kelo", "events.db")

    def test_a_directory_where_the_log_should_be(self):
        p, store = self.project()
        os.remove(store)
        os.mkdir(store)
        is_dir = f"{store} is a directory, not a file: move it away, and kelo makes a new log there"
        # Said in kelo's words alone: SQLite's ("disk I/O error") would send the user to the disk.
        for args in (["run", "save"], ["runs"], ["events"], ["verify"]):
            with self.subTest(args=args):
                r = kelo(*args, cwd=p.root)
                self.assertEqual((r.returncode, r.stderr.splitlines()[-1]),
                                 (1, f"error: failed to open event store: {is_dir}"))

    def test_a_file_that_is_no_log(self):
        p, store = self.project()
        with open(store, "w") as f:
            f.write("these are my notes\n")
        not_a_log = f"{store} is not an event log (no SQLite database is in it)"
        for args, text in ((["run", "save"], not_a_log), (["runs"], not_a_log),
                           (["verify"], f"cannot verify the log: {not_a_log}")):
            with self.subTest(args=args):
                r = kelo(*args, cwd=p.root)
                self.assertEqual((r.returncode, r.stderr.splitlines()[-1]), (1, f"error: {text}"))
        # EventStore in Python, given a file that never was a log.
        other = os.path.join(p.root, "project.yml")
        r = subprocess.run([sys.executable, "-c", "import sys, kelo\ntry:\n    kelo.EventStore(sys.argv[1])\n"
                            "except OSError as e:\n    print(e)", other], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.stdout, f"{other} is not an event log (no SQLite database is in it)\n")

    def test_a_full_disk(self):
        bwrap = bwrap_or_skip(self)
        p, store = self.project()
        kelo_dir = os.path.dirname(store)
        saved = os.path.join(p.parent, "events.db")  # outside the file system that hides .kelo
        os.rename(store, saved)
        for extra in ("-wal", "-shm"):
            if os.path.exists(store + extra):
                os.remove(store + extra)
        # .kelo on a small file system of its own, the log copied in and the rest filled.
        script = (f"cp {saved} {store} && (cat /dev/zero > {kelo_dir}/fill 2>/dev/null; true) && "
                  f"exec {sys.executable} -m kelo run save")
        env = dict(os.environ)
        env.pop("KELO_VENV_REEXEC", None)
        r = subprocess.run([bwrap, "--dev-bind", "/", "/", "--size", str(1 << 20), "--tmpfs", kelo_dir, "sh", "-c",
                            script], cwd=p.root, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=120)
        self.assertEqual((r.returncode, r.stderr.splitlines()[-1]),
                         (1, "error: failed to open event store: the disk holding "
                             f"{store} is full: free space on it, then run the command again"))

    def test_a_log_made_read_only_by_its_owner(self):
        prefix, env = unprivileged(self)
        p, store = self.project()
        if prefix:
            for d, _, files in os.walk(p.parent):
                os.chown(d, 65534, 65534)
                for f in files:
                    os.chown(os.path.join(d, f), 65534, 65534)
        os.chmod(store, 0o444)
        r = kelo("run", "save", cwd=p.root, prefix=prefix, env=env)
        self.assertEqual((r.returncode, r.stderr.splitlines()[-1]),
                         (1, f"error: the event log cannot be written: {store} is read-only for this user; make it writable, "
                             "or run kelo as a user who may write there"))

    def test_connectors_db_in_three_states(self):
        p, _ = self.project(connectors=True)
        cursors = os.path.join(p.root, ".kelo", "connectors.db")
        with open(cursors, "rb") as f:
            head = f.read(100)
        prefix = "error: failed to open cursor store: cursor store connection: "
        rows = [
            ("directory", None, f"unable to open database file: {cursors} is a directory, not a file: move it away, "
                                "and kelo makes a new connectors.db there"),
            ("text", b"cursor = 42\n", f"file is not a database: {cursors} is not a cursor store (no SQLite database "
                                       "is in it): move it away, and kelo makes a new connectors.db there"),
            ("cut short", head, f"database disk image is malformed: the cursor store {cursors} is damaged (cut short "
                                "or overwritten): restore it from a copy (without it the connectors start again from "
                                "no cursor)"),
        ]
        for name, content, text in rows:
            with self.subTest(name):
                for extra in ("", "-wal", "-shm"):
                    path = cursors + extra
                    if os.path.isdir(path):
                        os.rmdir(path)
                    elif os.path.exists(path):
                        os.remove(path)
                if content is None:
                    os.mkdir(cursors)
                else:
                    with open(cursors, "wb") as f:
                        f.write(content)
                r = kelo("run", "save", cwd=p.root)
                self.assertEqual((r.returncode, r.stderr.splitlines()[-1]), (1, prefix + text))


if __name__ == "__main__":
    unittest.main()
