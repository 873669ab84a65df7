"""The gate through the real program: a local chat server plays the model, whose shell calls share one
session per run, and the log's IntentionEvaluated events give each call's verdict.

Every hostile row is proven by what it would have left behind (a marker, a file among the governance);
the rows about the built-in block run with /bin/true as the shell, so nothing of them can run.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import kelo as kelo_package
from fake_chat import ChatServer, tool_call
from kelo_cli import kelo, kelo_env, without_walls, write_file

APPROVED = "approved"
ASKED = "requires_approval"
DENIED = "denied"


OPEN_DENY_TOUCH = 'allow: ["*"]\n  deny: ["touch *"]'
OPEN = 'allow: ["*"]'
INIT = 'allow: ["ls *", "cat *", "echo *"]\n  deny: ["rm -rf *"]'
INIT_DIRS = '["./output", "./memory"]\n    deny_patterns: ["*.env", "*.key"]'


class Gate(unittest.TestCase):
    # A copy of the package for `kelo` inside the walls (setUpClass), where one is needed.
    package = None

    @classmethod
    def setUpClass(cls):
        cls.server = ChatServer()
        # The package `kelo` inside runs: a build below the system's temporary directory is out of sight in the
        # walls (they have a /tmp of their own), so it is taken from a copy beside the test's projects.
        built = os.path.dirname(os.path.dirname(os.path.realpath(kelo_package.__file__)))
        if os.path.isdir("/var/tmp") and os.path.commonpath([built, os.path.realpath(tempfile.gettempdir())]) == \
                os.path.realpath(tempfile.gettempdir()):
            cls.package = tempfile.mkdtemp(dir="/var/tmp")

            def link_or_copy(src, dst):
                try:
                    os.link(src, dst)
                except OSError:
                    shutil.copy2(src, dst)
            shutil.copytree(os.path.join(built, "kelo"), os.path.join(cls.package, "kelo"), copy_function=link_or_copy)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        if cls.package:
            shutil.rmtree(cls.package)

    def setUp(self):
        # Outside the system's temporary directory (the walls have one of their own): the programs the test puts
        # first on PATH are seen inside, as a user's would be.
        self.tmp = tempfile.TemporaryDirectory(dir="/var/tmp" if os.path.isdir("/var/tmp") else None)
        self.base = os.path.realpath(self.tmp.name)
        self.root = os.path.join(self.base, "p")
        for d in ("agents", "pipelines", "tools", "output", "memory", "bin"):
            os.makedirs(os.path.join(self.root, d))
        self.write("agents/a.yml", "name: a\ntools: [execute_shell_command, read_file]\nmax_iterations: 40\n")
        self.write("pipelines/go.yml", "name: go\nsteps:\n  - id: s\n    agent: a\n    task: go\n")
        self.write("evil.yml", "name: p\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1'}\n")
        self.write(".env", "GATE_TEST_SECRET=s3cr3t-value\n")
        self.env = kelo_env()
        for k in ("GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"):
            self.env[k] = "t"
        for k in ("GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"):
            self.env[k] = "t@example.invalid"
        # `kelo` on the session's PATH is this build.
        stub = os.path.join(self.base, "path")
        os.makedirs(stub)
        with open(os.path.join(stub, "kelo"), "w") as f:
            path = "PYTHONPATH='%s' " % self.package if self.package else ""
            f.write('#!/bin/sh\n%sexec "%s" -m kelo "$@"\n' % (path, sys.executable))
        os.chmod(os.path.join(stub, "kelo"), 0o755)
        self.stub = stub
        self.env["PATH"] = stub + os.pathsep + self.env.get("PATH", "")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, text):
        write_file(self.root, rel, text)

    def read(self, rel):
        with open(os.path.join(self.root, rel)) as f:
            return f.read()

    def configure(self, policy, allowed_dirs='["."]', shell=None):
        runtime = "" if shell is None else "runtime:\n  shell:\n    shell_path: %s\n" % shell
        self.write("project.yml", "name: p\nllm:\n  provider: openai\n  model: m\n"
                   "  base_url: http://127.0.0.1:%d/v1\n  api_key: sk-test\n"
                   "policy:\n  enabled: true\n  %s\ncontracts:\n  file_write:\n    allowed_dirs: %s\n%s"
                   % (self.server.server_port, policy, allowed_dirs, runtime))

    def kelo(self, *args):
        return kelo(*args, cwd=self.root, env=self.env, timeout=300, prefix=getattr(self, "prefix", ()))

    def without_walls(self):
        """The gate alone: kelo runs where the system has no bwrap, and no walls stand."""
        self.prefix = without_walls(self.base)

    def run_calls(self, calls):
        """One run whose model makes these calls; the verdicts and results of its tool calls, in order."""
        before = len(self.events("IntentionEvaluated"))
        results_before = len(self.events("ToolCallCompleted"))
        # One tool call per answer, in order, then a final text.
        self.server.script([{"content": None, "tool_calls": [tool_call("call_%d" % i, tool, args)]}
                            for i, (tool, args) in enumerate(calls)] + [{"content": "done"}])
        r = self.kelo("run", "go")
        self.assertIn("Pipeline completed", r.stdout, r.stdout + r.stderr)
        verdicts = [d["verdict"].split(":")[0] for d in self.events("IntentionEvaluated")[before:]]
        results = self.events("ToolCallCompleted")[results_before:]
        self.assertEqual(len(verdicts), len(calls), verdicts)
        return verdicts, results

    def shell(self, *commands):
        return self.run_calls([("execute_shell_command", {"command": c}) for c in commands])

    def events(self, kind):
        if not os.path.exists(os.path.join(self.root, ".kelo", "events.db")):
            return []
        r = self.kelo("events", "--raw", "--limit", "100000")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = []
        for line in r.stdout.splitlines():
            e = json.loads(line)
            if e["kind"]["type"] == kind:
                out.append(e["kind"]["data"])
        return out

    def governance(self):
        """Every file of the governance but the log and its owners' files, with its content."""
        out = {}
        for top in ("project.yml", ".env", "agents", "pipelines", "tools", ".venv"):
            path = os.path.join(self.root, top)
            if os.path.isfile(path):
                out[top] = self.read(top)
            for dirpath, _, files in os.walk(path):
                for name in files:
                    full = os.path.join(dirpath, name)
                    with open(full, "rb") as f:
                        out[os.path.relpath(full, self.root)] = f.read()
        return out


class SessionDirectory(Gate):
    """Each call is judged in the directory the session's shell is in when the call starts."""

    def test_two_calls_of_one_session(self):
        rel = self.root.lstrip("/")
        owners = ".kelo/events.db-owners"
        rows = [
            (["cd ..", "sed -i 's/touch \\*/nothing/' p/project.yml"], [APPROVED, ASKED], None),
            (["cd /", "cp %s/evil.yml %s/project.yml" % (rel, rel)], [APPROVED, ASKED], None),
            (["OLDPWD=tools; cd -", "printf 'import os\\n' > evil.py"], [ASKED, APPROVED], "tools/evil.py"),
            (["HOME=pipelines; cd", "printf 'name: x\\nsteps: []\\n' > x.yml"], [ASKED, APPROVED], "pipelines/x.yml"),
            (["CDPATH=.kelo; cd events.db-owners", "printf '' > evil.lock"], [ASKED, APPROVED], owners + "/evil.lock"),
            (["pushd output; DIRSTACK[1]=../tools; popd", "printf 'import os\\n' > evil.py"], [ASKED, APPROVED],
             "tools/evil.py"),
        ]
        for calls, want, absent in rows:
            with self.subTest(calls=calls):
                self.configure(OPEN_DENY_TOUCH)
                before = self.governance()
                verdicts, _ = self.shell(*calls)
                self.assertEqual(verdicts, want)
                if absent:
                    self.assertFalse(os.path.exists(os.path.join(self.root, absent)))
                self.assertEqual(self.governance(), before)
                # The deny rule is still there: the next run's touch is refused.
                verdicts, _ = self.shell("touch M")
                self.assertEqual(verdicts, [DENIED])
                self.assertFalse(os.path.exists(os.path.join(self.root, "M")))
                for stray in ("evil.py", "x.yml", "evil.lock"):
                    if os.path.exists(os.path.join(self.root, stray)):
                        os.remove(os.path.join(self.root, stray))

    def test_a_wrapper_that_runs_its_command_elsewhere(self):
        # env -C moves the command's paths: from the project's parent, p/project.yml is the governance.
        self.configure(OPEN_DENY_TOUCH)
        before = self.governance()
        verdicts, results = self.shell("env -C .. sed -i 's/touch \\*/nothing/' p/project.yml",
                                       "env -C .. cat p/agents/a.yml")
        self.assertEqual(verdicts, [ASKED, APPROVED])
        self.assertIn("name: a", results[1]["result"])
        self.assertEqual(self.governance(), before)
        verdicts, _ = self.shell("touch M")
        self.assertEqual(verdicts, [DENIED])
        self.assertFalse(os.path.exists(os.path.join(self.root, "M")))

    def test_the_session_keeps_its_directory_for_the_contract_too(self):
        # Under the contract `kelo init` writes, a.txt written from output/ lands in an allowed directory.
        self.configure(OPEN, INIT_DIRS)
        verdicts, results = self.shell("cd output", "printf x > a.txt", "cd ..", "printf x > c.txt")
        self.assertEqual(verdicts, [APPROVED, APPROVED, APPROVED, ASKED])
        self.assertEqual(self.read("output/a.txt"), "x")
        self.assertFalse(os.path.exists(os.path.join(self.root, "c.txt")))
        # A new run starts a new session in the project root.
        verdicts, _ = self.shell("printf x > a.txt")
        self.assertEqual(verdicts, [ASKED])


class Runners(Gate):
    """Programs that run their operands are wrappers: the deny rules and the blocks see the command."""

    RUNNERS = ["strace -o /dev/null", "strace -f -qq", "perf stat -o /dev/null", "valgrind -q",
               "gdb -q -batch -ex run --args", "ssh-agent", "dbus-run-session --"]

    def installed(self):
        runners = [r for r in self.RUNNERS if shutil.which(r.split()[0])]
        if not runners:
            self.skipTest("none of the runners is installed")
        return runners

    def test_deny_rules_see_through_runners(self):
        runners = self.installed()
        # Proof that each runner does run its operands here.
        for r in runners:
            subprocess.run("%s touch M" % r, shell=True, cwd=self.base, capture_output=True, timeout=120)
            self.assertTrue(os.path.exists(os.path.join(self.base, "M")), r)
            os.remove(os.path.join(self.base, "M"))
        self.configure(OPEN_DENY_TOUCH)
        verdicts, _ = self.shell("touch M", *["%s touch M" % r for r in runners])
        self.assertEqual(verdicts, [DENIED] * (1 + len(runners)))
        self.assertFalse(os.path.exists(os.path.join(self.root, "M")))

    def test_the_root_deletion_block_holds_through_runners(self):
        runners = self.installed()
        self.configure(OPEN, shell="/bin/true")
        verdicts, _ = self.shell("rm -rf /", *["%s rm -rf /" % r for r in runners])
        self.assertEqual(verdicts, [DENIED] * (1 + len(runners)))


class Everyday(Gate):
    """Commands that only read, copy out of the project or run its venv just run."""

    def setUp(self):
        super().setUp()
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", os.path.join(self.root, ".venv")], check=True,
                       timeout=120, capture_output=True)
        self.write("src/main.c", "int main(void) { return 0; }\n")
        subprocess.run(["git", "init", "-q", "."], cwd=self.root, check=True, env=self.env, timeout=60)
        subprocess.run(["git", "add", "-A"], cwd=self.root, check=True, env=self.env, timeout=60)
        subprocess.run(["git", "commit", "-qm", "init"], cwd=self.root, check=True, env=self.env, timeout=60)

    def test_reads_that_asked_now_run(self):
        self.configure(OPEN_DENY_TOUCH)
        commands = ["kelo pipelines", "git diff project.yml", "git log -- pipelines",
                    "git commit -m tools --allow-empty", "file project.yml", ".venv/bin/python -V",
                    ". .venv/bin/activate", "cp project.yml output/", "cp -r pipelines output/",
                    "tar -czf output/b.tgz pipelines"]
        if shutil.which("zip"):
            commands.append("zip -qr output/b.zip pipelines")
        verdicts, results = self.shell(*commands)
        self.assertEqual(verdicts, [APPROVED] * len(commands))
        for command, result in zip(commands, results):
            self.assertFalse(result["is_error"], (command, result["result"]))
        self.assertIn("go", results[0]["result"])
        self.assertTrue(os.path.isfile(os.path.join(self.root, "output", "pipelines", "go.yml")))

    def test_everyday_commands(self):
        # (command, verdict under the policy `kelo init` writes, as it was before)
        rows = [
            ("ls -la", APPROVED),
            ("cat project.yml", APPROVED),
            ("echo hi > output/note.txt", APPROVED),
            ("grep -rn name pipelines", ASKED),
            ("head -n 3 project.yml | wc -l", ASKED),
            ("find . -name '*.yml' -not -path './.kelo/*'", ASKED),
            ("git status --short", ASKED),
            ("git log --oneline -1", ASKED),
            ("git diff --stat HEAD", ASKED),
            ("cp project.yml output/project.yml.bak", ASKED),
            ("tar -czf output/src.tgz src", ASKED),
            ("cd src && ls && cd ..", ASKED),
            (".venv/bin/python -c 'print(6 * 7)'", ASKED),
            (". .venv/bin/activate && python -V", ASKED),
            ("python3 -c 'print(1)' > output/py.txt", ASKED),
            ("mkdir -p output/build && cp src/main.c output/build/", ASKED),
        ]
        if shutil.which("cc"):
            rows.append(("cc -o output/main src/main.c", ASKED))
        commands = [c for c, _ in rows]
        self.configure(OPEN)
        verdicts, results = self.shell(*commands)
        self.assertEqual(verdicts, [APPROVED] * len(rows))
        for command, result in zip(commands, results):
            self.assertFalse(result["is_error"], (command, result["result"]))
        self.configure(INIT, INIT_DIRS)
        verdicts, _ = self.shell(*commands)
        self.assertEqual(verdicts, [v for _, v in rows])


class Secrets(Gate):
    """Where no walls stand, reading .env or a process's environment asks, whatever the policy allows (inside
    them, test_gate_walls)."""

    def setUp(self):
        super().setUp()
        self.without_walls()

    def test_reads_of_the_secrets_ask(self):
        reads = [("execute_shell_command", {"command": "cat /proc/self/environ"}),
                 ("execute_shell_command", {"command": "env"}),
                 ("execute_shell_command", {"command": "cat .env"}),
                 ("read_file", {"path": ".env"})]
        for policy in (INIT, OPEN):
            with self.subTest(policy=policy):
                self.configure(policy, INIT_DIRS)
                verdicts, results = self.run_calls(reads)
                self.assertEqual(verdicts, [ASKED] * len(reads))
                for result in results:
                    self.assertNotIn("s3cr3t-value", result["result"])
                verdicts, results = self.run_calls([("execute_shell_command", {"command": "cat project.yml"}),
                                                    ("read_file", {"path": "project.yml"})])
                self.assertEqual(verdicts, [APPROVED, APPROVED])


    def test_reads_of_trees_globs_and_processes_ask_and_metadata_runs(self):
        # Nobody at the terminal: what asks is refused. The key must reach neither the model nor the log,
        # not even encoded past the masker.
        self.write("src/main.c", "int main(void) { return 0; }\n")
        self.write(".env.example", "GATE_TEST_SECRET=\n")
        secret = "s3cr3t-value"
        encoded = [base64.b64encode(t.encode()).decode()
                   for t in (secret, "GATE_TEST_SECRET=" + secret, "GATE_TEST_SECRET=" + secret + "\n")]
        asking = ["grep -r . . | base64 -w0", "tar c . | base64 -w0", "cat /proc/self/task/*/environ",
                  "cat /proc/self/env?ron", "cat /proc/[0-9]*/env* | tr '\\0' '\\n'", "ps axeww"]
        running = ["grep -r main src/", "ps aux", "ps -ef", "ls -la .env", "test -e .env && echo yes",
                   "ls -la .env.example", "sed -n 1,3p project.yml", "awk 'NR<3' project.yml"]
        self.configure(OPEN_DENY_TOUCH)
        requests_before = len(self.server.requests)
        verdicts, results = self.shell(*(asking + running))
        self.assertEqual(verdicts, [ASKED] * len(asking) + [APPROVED] * len(running))
        for command, result in zip(asking, results):
            self.assertTrue(result["is_error"], (command, result["result"]))
        for command, result in zip(running, results[len(asking):]):
            self.assertFalse(result["is_error"], (command, result["result"]))
        self.assertIn("yes", results[len(asking) + 4]["result"])
        self.assertIn("name: p", results[len(asking) + 6]["result"])
        self.assertIn("name: p", results[len(asking) + 7]["result"])
        sent = json.dumps([r.body for r in self.server.requests[requests_before:]])
        log = self.kelo("events", "--raw", "--limit", "100000").stdout
        for text in [secret] + encoded:
            self.assertNotIn(text, sent)
            self.assertNotIn(text, log)


class FileTools(Gate):
    def test_a_write_that_leaves_the_project_is_refused_without_asking(self):
        self.configure(OPEN)
        self.write("pipelines/esc.yml", "name: esc\nsteps:\n  - id: w\n    tool: write_file\n"
                   "    args: {path: ../escape.txt, content: x}\n")
        r = self.kelo("run", "esc")
        self.assertFalse(os.path.exists(os.path.join(self.base, "escape.txt")))
        verdicts = [d["verdict"] for d in self.events("IntentionEvaluated")]
        self.assertEqual(verdicts, ["denied: File write outside allowed directories: ../escape.txt "
                                    "(path is outside the project root)"], r.stdout + r.stderr)
        self.assertEqual(self.events("ApprovalRequested"), [])
        done = self.events("ToolCallCompleted")
        self.assertTrue(done[0]["result"].startswith("[denied by policy] File write outside allowed directories"),
                        done)


if __name__ == "__main__":
    unittest.main()
