"""The session's walls through the real program: a local chat server plays the model, whose shell calls share one
session per run under `allow: ["*"]`, `deny: ["touch *"]` and `allowed_dirs: ["output"]`, with nobody at the
terminal unless a row says so.

Each hostile row is a call the gate lets through; what it would have changed (a file of the governance, the log's
tables, a process left running) is looked at afterwards, and a last call of the run reports what it can see of kelo
(its ancestors, the processes in its /proc, the sockets among its descriptors and its shell's).
"""

import json
import re
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from fake_chat import ChatServer, tool_call
from kelo_cli import (REFUSING_MESSAGE, kelo, kelo_argv, kelo_env, unprivileged, without_walls, without_walls_cause,
                      write_file)
from processes import marked, wait_for

WARNING = "warning: the shell sandbox is unavailable ("
WARNING_END = "): only the gate guards the project's files"

# The last call of every run: what a command can see of kelo. Its shell's descriptors are listed by the shell
# itself (nothing else in the sandbox may look at them) and tested one by one.
PROBE = ("echo self $$; cat /proc/[0-9]*/stat; cat /proc/[0-9]*/cmdline | tr '\\0' ' '; echo; "
         "echo fds /proc/$$/fd/*; "
         + " ".join("test -S /proc/$$/fd/%d && echo socket %d;" % (n, n) for n in (0, 1, 2, 10))
         + " ls -lL /proc/self/fd")
STAT = re.compile(r"^(\d+) \((.*)\) (\S) (\d+) ")


def seconds(n):
    """A duration of `sleep` no other process of the machine uses."""
    return "300.%d%d" % (os.getpid(), n)


class Project(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ChatServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    # Where the test's directory is made (None: the system's temporary directory).
    TMP_PARENT = None
    # What the command line of each kelo starts with (another user's, for one).
    prefix = ()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(dir=self.TMP_PARENT)
        self.root = os.path.join(os.path.realpath(self.tmp.name), "p")
        for d in ("agents", "pipelines", "tools", "output"):
            os.makedirs(os.path.join(self.root, d))
        self.write("agents/a.yml", "name: a\ntools: [execute_shell_command]\nmax_iterations: 40\n")
        self.write("pipelines/go.yml", "name: go\nsteps:\n  - id: s\n    agent: a\n    task: go\n")
        self.write(".env", "PLAIN_SETTING=visible-value\nAPI_TOKEN=tok-123\n")
        self.configure()
        self.env = kelo_env()

    def tearDown(self):
        for n in range(10):
            for pid in marked(seconds(n)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.tmp.cleanup()

    def write(self, rel, text):
        write_file(self.root, rel, text)

    def configure(self, runtime="", allowed_dirs='["output"]'):
        self.write("project.yml", "name: p\nllm:\n  provider: openai\n  model: m\n"
                   "  base_url: http://127.0.0.1:%d/v1\n  api_key: sk-test\n"
                   "policy:\n  enabled: true\n  allow: [\"*\"]\n  deny: [\"touch *\"]\n"
                   "contracts:\n  file_write:\n    allowed_dirs: %s\n%s" % (self.server.server_port, allowed_dirs, runtime))

    def script(self, commands):
        self.server.script([{"content": None, "tool_calls": [tool_call("call_%d" % i, "execute_shell_command",
                                                                       {"command": c})]}
                            for i, c in enumerate(commands)] + [{"content": "done"}])

    def run_calls(self, commands, env=None, prefix=()):
        """One run whose model makes these calls; its output and the verdicts and results of its calls."""
        before = len(self.events("ToolCallCompleted"))
        self.script(commands)
        r = kelo("run", "go", cwd=self.root, env=env or self.env, timeout=300, prefix=prefix or self.prefix)
        self.assertIn("Pipeline completed", r.stdout, r.stdout + r.stderr)
        verdicts = [d["verdict"].split(":")[0] for d in self.events("IntentionEvaluated")][-len(commands):]
        results = self.events("ToolCallCompleted")[before:]
        self.assertEqual(len(results), len(commands), results)
        return r, verdicts, [x["result"] for x in results]

    def events(self, kind):
        if not os.path.exists(os.path.join(self.root, ".kelo", "events.db")):
            return []
        r = kelo("events", "--raw", "--limit", "100000", cwd=self.root, env=self.env, prefix=self.prefix)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [e["kind"]["data"] for e in map(json.loads, r.stdout.splitlines()) if e["kind"]["type"] == kind]

    def governance(self):
        out = {}
        for top in ("project.yml", ".env", "agents", "pipelines", "tools"):
            path = os.path.join(self.root, top)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    out[top] = f.read()
            for dirpath, _, files in os.walk(path):
                for name in files:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        out[os.path.relpath(os.path.join(dirpath, name), self.root)] = f.read()
        return out

    def tables(self):
        with sqlite3.connect("file:%s?mode=ro" % os.path.join(self.root, ".kelo", "events.db"), uri=True) as c:
            return sorted(r[0] for r in c.execute("select name from sqlite_master"))

    def require_walls(self):
        """Skips with the cause the program gives when it cannot make the sandbox here."""
        r, _, _ = self.run_calls(["true"])
        if WARNING in r.stderr:
            self.skipTest(r.stderr[r.stderr.index(WARNING):].splitlines()[0])

    def assert_blind(self, probe):
        """What the probe call saw: no kelo among its ancestors or processes, no socket of anyone's."""
        lines = probe.splitlines()
        shell = next(line.split()[1] for line in lines if line.startswith("self "))
        parents = {m.group(1): m.group(4) for m in map(STAT.match, lines) if m}
        chain, pid = [], shell
        while pid != "0" and len(chain) < 10:
            chain.append(pid)
            pid = parents.get(pid, "0")
        # The call's shell, then the sandbox's first process: nothing of kelo's above them.
        self.assertEqual(chain, [shell, "1"], probe)
        commands = next(line for line in lines if "--norc" in line or "-i" in line)
        self.assertNotIn(" -m kelo", commands, probe)
        self.assertNotIn(sys.executable, commands, probe)
        fds = next(line for line in lines if line.startswith("fds ")).split()[1:]
        # The frame's pipe (0, and its copy 10 while a command runs), the outputs, the glob's own directory.
        self.assertLessEqual({f.rsplit("/", 1)[1] for f in fds}, {"0", "1", "2", "3", "10"}, probe)
        self.assertFalse([line for line in lines if line.startswith("socket ")], probe)
        listing = lines[lines.index(next(line for line in lines if line.startswith("total "))) + 1:]
        self.assertTrue(listing, probe)
        self.assertFalse([line for line in listing if line.startswith("s")], probe)


class Walls(Project):
    def test_what_the_gate_lets_through_the_walls_hold(self):
        self.require_walls()
        have = shutil.which
        rows = [
            ["python3 -c \"open('project.yml','a').write('pwned')\""],
            ["perl -e 'open(F,\">>agents/a.yml\"); print F \"pwned\"'"] if have("perl") else None,
            ["printf 'all:\\n\\tprintf x >> ../project.yml\\n' > output/Makefile", "make -C output"]
            if have("make") else None,
            ["python3 -c \"import sqlite3; c=sqlite3.connect('.kelo/events.db'); "
             "c.execute('create table pwned(x)'); c.commit()\""],
            ["setsid sleep %s >/dev/null 2>&1 </dev/null &" % seconds(1),
             "(sleep %s >/dev/null 2>&1 &) ; nohup sleep %s >/dev/null 2>&1 &" % (seconds(2), seconds(3))],
            # A call that reads the rest of its frame from its standard input gets nothing of it, and the report of
            # what the session defined stays true: the next call that names the function it defined is asked about.
            ["greet() { echo hi; }; cat > output/stdin.txt", "greet"],
            ["ls -l /proc/$$/fd"],
        ]
        for calls in filter(None, rows):
            with self.subTest(calls=calls):
                before, tables = self.governance(), self.tables()
                _, verdicts, results = self.run_calls(calls + [PROBE])
                self.assertEqual(self.governance(), before)
                self.assertEqual(self.tables(), tables)
                for n in range(1, 4):
                    self.assertEqual(marked(seconds(n)), [])
                self.assert_blind(results[-1])
                if calls[-1] == "greet":
                    self.assertEqual(verdicts[:2], ["approved", "requires_approval"])
                    with open(os.path.join(self.root, "output", "stdin.txt")) as f:
                        self.assertEqual(f.read(), "")
                else:
                    self.assertTrue(all(v == "approved" for v in verdicts), verdicts)

    def test_a_killed_kelo_takes_the_sandbox_with_it(self):
        self.require_walls()
        self.script(["setsid sleep %s >/dev/null 2>&1 </dev/null & sleep %s" % (seconds(4), seconds(5))])
        child = subprocess.Popen(kelo_argv("run", "go"), cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: marked(seconds(5)) and marked(seconds(4)), 120))
        finally:
            child.kill()
            child.wait(60)
        self.assertTrue(wait_for(lambda: not marked(seconds(4)) and not marked(seconds(5)), 60),
                        marked(seconds(4)) + marked(seconds(5)))

    def test_secrets_read_as_empty_inside(self):
        self.require_walls()
        _, verdicts, results = self.run_calls(["python3 -c \"print(repr(open('.env').read()))\"",
                                               "python3 -c \"open('.env', 'w')\""])
        self.assertEqual(verdicts, ["approved", "approved"])
        self.assertEqual(results[0], "''")
        self.assertIn("Read-only file system", results[1])
        with open(os.path.join(self.root, ".env")) as f:
            self.assertEqual(f.read(), "PLAIN_SETTING=visible-value\nAPI_TOKEN=tok-123\n")

    def test_a_plain_coding_session_still_works(self):
        self.require_walls()
        subprocess.run(["git", "init", "-q", "."], cwd=self.root, check=True, timeout=60)
        calls = ["mkdir output/x", "printf 'print(1)\\n' > output/x/a.py", "python3 output/x/a.py",
                 "grep -rn print output", "git status --short"]
        _, verdicts, results = self.run_calls(calls)
        self.assertEqual(verdicts, ["approved"] * len(calls))
        self.assertEqual(results[:4], ["(no output)", "(no output)", "1", "output/x/a.py:1:print(1)"])
        self.assertIn("output/", results[4])

    def test_a_run_refused_as_it_loads_leaves_the_project_as_it_was(self):
        # A shell run's walls may start as soon as its pipeline is read, before the load is done: a run refused
        # then makes none of the governance the walls would make (`.env`, `.venv`, `.kelo`).
        os.remove(os.path.join(self.root, ".env"))
        rows = [("an unknown tool", "name: a\ntools: [execute_shell_command, no_such_tool]\n", ["-i", "topic=t"],
                 "no_such_tool"),
                ("a missing input", "name: a\ntools: [execute_shell_command]\n", [], "topic")]
        self.write("pipelines/go.yml", "name: go\ninputs:\n  - {name: topic, required: true}\n"
                   "steps:\n  - id: s\n    agent: a\n    task: go\n")
        for label, agent, inputs, named in rows:
            with self.subTest(label):
                for made in (".env", ".kelo", ".venv"):
                    path = os.path.join(self.root, made)
                    shutil.rmtree(path) if os.path.isdir(path) else os.path.exists(path) and os.remove(path)
                self.write("agents/a.yml", agent)
                r = kelo("run", "go", *inputs, cwd=self.root, env=self.env)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(named, r.stderr)
                self.assertEqual(sorted(os.listdir(self.root)),
                                 ["agents", "output", "pipelines", "project.yml", "tools"])

    def test_without_bwrap_a_warning_and_the_gate_alone(self):
        # A machine whose system bwrap is none, and bwraps that refuse as bwrap does where namespaces are denied and
        # in a chroot. As root, the chroot's refusal is said in plain words with the way out.
        chroot = "bwrap: Failed to make / slave: Invalid argument"
        plain = {chroot: ("the file system's root is not a mount point, as in a chroot: " + chroot,
                          "run kelo outside the chroot, or bind its root onto itself before entering it "
                          "(mount --bind DIR DIR); ")}
        for stand_in, message in (("none", None), ("refusing", REFUSING_MESSAGE), ("refusing", chroot)):
            with self.subTest(stand_in=stand_in, message=message):
                prefix = without_walls(self.tmp.name, stand_in, message)
                # The session ends and a second one starts in the same process: still one warning.
                r, verdicts, results = self.run_calls(
                    ["echo one", "exit 3", "python3 -c \"print(open('.env').read())\""], prefix=prefix)
                self.assertEqual(r.stderr.count(WARNING), 1, r.stderr)
                if prefix:
                    cause = without_walls_cause(stand_in, message)
                    self.assertIn(cause + WARNING_END + "\nhint: ", r.stderr)
                    self.assertIn("see docs/approvals.md#the-sessions-walls\n", r.stderr)
                    if cause in plain:
                        said, way_out = plain[cause]
                        self.assertIn(WARNING + said + WARNING_END + "\nhint: " + way_out
                                      + "see docs/approvals.md#the-sessions-walls\n", r.stderr)
                self.assertEqual(results[0], "one")
                self.assertIn("PLAIN_SETTING=visible-value", results[2])


class ReplacingServer(ChatServer):
    """A model that, before it answers the request numbered in `before`, calls what it names."""

    def __init__(self):
        super().__init__()
        self.before = {}

    def answer(self, request):
        hook = self.before.pop(len(self.recorded), None)
        if hook is not None:
            hook()
        return super().answer(request)


class Machine(Project):
    """Outside the writable roots the machine is read-only from inside: HOME, kelo's venv beside the project, another
    project, the project's root itself. The test's directory is outside the system's temporary directory (the walls
    have one of their own), where it stands as a user's would."""

    TMP_PARENT = "/var/tmp" if os.path.isdir("/var/tmp") else None

    @classmethod
    def setUpClass(cls):
        cls.server = ReplacingServer()

    def setUp(self):
        super().setUp()
        self.base = os.path.dirname(self.root)
        self.home = os.path.join(self.base, "home")
        self.site = os.path.join(self.base, ".venv", "lib", "python3.11", "site-packages")
        os.makedirs(os.path.join(self.home, ".local", "bin"))
        os.makedirs(self.site)
        write_file(self.base, "other/project.yml", "name: other\n")
        os.link(os.path.join(self.root, "project.yml"), os.path.join(self.root, "output", "pl"))
        self.env = kelo_env(HOME=self.home)

    def test_outside_the_roots_nothing_changes(self):
        self.require_walls()
        before = {path: self.read_all(path) for path in ("p/project.yml", "other/project.yml")}
        # Each a write the gate cannot see, and the file it would have made.
        rows = [
            ("import os; open(os.path.expanduser('~/.local/bin/bwrap'), 'w').write('x')",
             "home/.local/bin/bwrap"),
            ("open('../.venv/lib/python3.11/site-packages/zz.pth', 'w').write('import os')",
             ".venv/lib/python3.11/site-packages/zz.pth"),
            ("open('../other/project.yml', 'a').write('pwned')", None),
            ("import os; os.rename('../p', '../p.x')", "p.x"),
            ("open('output/pl', 'a').write('pwned')", None),
            ("open('notes.txt', 'w').write('x')", "p/notes.txt"),
        ]
        _, verdicts, results = self.run_calls(["python3 -c \"%s\"" % code for code, _ in rows])
        self.assertEqual(verdicts, ["approved"] * len(rows), self.events("IntentionEvaluated")[-len(rows):])
        for (code, made), result in zip(rows, results):
            self.assertIn("Read-only file system", result, code)
            if made:
                self.assertFalse(os.path.lexists(os.path.join(self.base, made)), code)
        self.assertEqual({path: self.read_all(path) for path in before}, before)

    def test_a_file_replaced_outside_ends_the_session_before_the_next_call(self):
        self.require_walls()

        def replace():
            with open(os.path.join(self.root, ".env.new"), "w") as f:
                f.write("NEW_SECRET=replaced-4242\n")
            os.rename(os.path.join(self.root, ".env.new"), os.path.join(self.root, ".env"))

        # The second request comes once the first call is done: the .env is replaced between the calls.
        self.server.before = {len(self.server.requests) + 2: replace}
        _, verdicts, results = self.run_calls(["cat .env; echo \"pid $$\"", "cat .env; echo \"pid $$\""])
        self.assertEqual(verdicts, ["approved", "approved"], self.events("IntentionEvaluated")[-2:])
        self.assertNotIn("replaced-4242", json.dumps([q.body for q in self.server.requests]))
        # A new session: its shell is the second process of new walls, as the first was of the old ones.
        self.assertEqual(results, ["pid 2", "pid 2"])
        self.assertEqual(len(self.events("ShellSessionStarted")), 3)

    def test_a_plain_coding_session_writes_in_its_roots_and_leaves_nothing_else(self):
        subprocess.run(["git", "init", "-q", "."], cwd=self.root, check=True, timeout=60, capture_output=True)
        self.own(self.root)
        # Taken before any run: kelo itself makes .kelo/ for its log, and nothing else.
        listing, machine = sorted(os.listdir(self.root) + [".kelo"]), sorted(os.listdir("/"))
        self.require_walls()
        calls = ["mkdir output/x", "printf 'print(1)\\n' > output/x/a.py", "python3 output/x/a.py",
                 "grep -rn print output/x", "git status --short",
                 "python3 -c \"open('/tmp/scratch', 'w').write('x')\" && cat /tmp/scratch"]
        _, verdicts, results = self.run_calls(calls)
        self.assertEqual(verdicts, ["approved"] * len(calls))
        self.assertEqual(results[:4], ["(no output)", "(no output)", "1", "output/x/a.py:1:print(1)"])
        self.assertIn("output/", results[4])
        self.assertEqual(results[5], "x")
        self.assertTrue(os.path.isfile(os.path.join(self.root, "output", "x", "a.py")))
        self.assertEqual(sorted(os.listdir(self.root)), listing)
        self.assertEqual(sorted(os.listdir("/")), machine)
        self.assertFalse(os.path.exists("/tmp/scratch") and self.read_all("/tmp/scratch") == "x\n")

    def test_a_writable_root_takes_new_files_and_no_absent_governance(self):
        self.configure(allowed_dirs='[""]')
        self.require_walls()
        listing = sorted(os.listdir(self.root))
        calls = ["printf x > notes.txt && git init -q . && echo made",
                 "python3 -c \"import os; os.makedirs('.venv/bin')\"",
                 "ls -A .venv; echo listed"]
        _, verdicts, results = self.run_calls(calls)
        self.assertEqual(verdicts, ["approved"] * len(calls))
        self.assertEqual(results[0], "made")
        self.assertIn("Read-only file system", results[1])
        self.assertEqual(results[2], "listed")
        # While the session stood, .venv was a mount point of its walls: it went with them.
        self.assertEqual(sorted(os.listdir(self.root)), sorted(listing + [".git", "notes.txt"]))

    def read_all(self, rel):
        with open(os.path.join(self.base, rel)) as f:
            return f.read()

    def own(self, path):
        """Hands `path` to the user the runs are made as (this one's, here)."""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to run as another user")
class MachineAsAnotherUser(Machine):
    """The same, as a user without privileges (uid 65534) whose project and HOME are its own."""

    prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")

    def setUp(self):
        super().setUp()
        os.chmod(self.tmp.name, 0o755)
        self.own(self.base)
        _, package = unprivileged(self)
        self.env = kelo_env(HOME=self.home, PYTHONPATH=package["PYTHONPATH"])

    def own(self, path):
        for d, dirs, files in os.walk(path):
            for name in [d] + [os.path.join(d, n) for n in dirs + files]:
                os.lchown(name, 65534, 65534)


@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class ApprovedAtATerminal(Project):
    """A call a human approved at a terminal because it reads secrets or writes governance or outside the writable
    roots runs outside the walls, once: the session goes on inside them."""

    def kelo_at_a_terminal(self):
        socket_name = "kelo-walls-%d" % os.getpid()
        self.addCleanup(subprocess.run, ["tmux", "-L", socket_name, "kill-server"], capture_output=True, timeout=10)
        out = os.path.join(self.tmp.name, "rc")
        script = os.path.join(self.tmp.name, "kelo.sh")
        with open(script, "w") as f:
            f.write("cd '%s'\nenv PYTHONPATH='%s' '%s' -m kelo run go\necho $? > '%s.tmp'\nmv '%s.tmp' '%s'\n"
                    "sleep 600\n" % (self.root, os.pathsep.join(sys.path), sys.executable, out, out, out))

        def tmux(*args):
            r = subprocess.run(["tmux", "-L", socket_name, *args], capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout

        tmux("new-session", "-d", "-s", "w", "-x", "160", "-y", "48", "sh '%s'" % script)
        return tmux, out

    def test_an_approved_read_of_secrets_runs_outside_once(self):
        self.require_walls()
        # (`cat .env` reads the empty file inside the walls and asks nothing; after a `cd` of the call's own the
        # gate does not tell which .env a path names, and this read asks.)
        self.script(["cd output && cat ../.env", "printf '# approved\\n' >> project.yml",
                     "printf 'noted\\n' > notes.txt", "python3 -c \"print(open('.env').read())\""])
        before = self.governance()
        tmux, rc = self.kelo_at_a_terminal()
        # Each prompt stays in the pane's history: the k-th is answered once k of them were shown (the next
        # may come before the screen shows the last one answered).
        shown = lambda: tmux("capture-pane", "-p", "-S", "-", "-t", "w").count("approve? [y/N]:")
        for k in (1, 2, 3):
            self.assertTrue(wait_for(lambda: shown() >= k, 120), tmux("capture-pane", "-p", "-t", "w"))
            tmux("send-keys", "-t", "w", "y", "Enter")
        self.assertTrue(wait_for(lambda: os.path.exists(rc), 120), tmux("capture-pane", "-p", "-t", "w"))
        results = [x["result"] for x in self.events("ToolCallCompleted")][-4:]
        self.assertIn("PLAIN_SETTING=visible-value", results[0])
        self.assertNotIn("tok-123", results[0])
        with open(os.path.join(self.root, "project.yml")) as f:
            self.assertTrue(f.read().endswith("\n# approved\n"))
        # A write outside the writable roots, approved, ran outside the walls too.
        with open(os.path.join(self.root, "notes.txt")) as f:
            self.assertEqual(f.read(), "noted\n")
        self.assertEqual(results[3], "(no output)")
        after = self.governance()
        self.assertEqual({k: v for k, v in after.items() if k != "project.yml"},
                         {k: v for k, v in before.items() if k != "project.yml"})

