"""Mistakes a newcomer makes, through the real program: each message names its cause and the way on,
and the fixed first line of the message stays as it was."""

import os
import pty
import re
import socket
import subprocess
import sys
import tempfile
import unittest

import kelo_cli

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def kelo(*args, cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, prefix=(), env=None):
    full = dict(os.environ)
    full.pop("KELO_VENV_REEXEC", None)
    full.update(env or {})
    return subprocess.run([*prefix, sys.executable, "-m", "kelo", *args], cwd=cwd, env=full, stdin=stdin,
                          stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=120)


class Project:
    """A scaffold written by `kelo init`, its model at `base_url`, with a pipeline of tool steps."""

    def __init__(self, test, base_url="http://127.0.0.1:9/v1"):
        self.tmp = tempfile.TemporaryDirectory()
        test.addCleanup(self.tmp.cleanup)
        self.parent = os.path.realpath(self.tmp.name)
        self.root = os.path.join(self.parent, "proj")
        os.mkdir(self.root)
        r = kelo("init", cwd=self.root)
        test.assertEqual(r.returncode, 0, r.stderr)
        self.write("project.yml", f"name: proj\nllm: {{provider: openai, model: m, base_url: \"{base_url}\", "
                                  "api_key: k}\ncontracts: {file_write: {allowed_dirs: [\"./output\"]}}\n")
        self.write("pipelines/ask.yml", "name: ask\nsteps:\n  - {id: a, agent: default, task: hi}\n")
        self.write("pipelines/save.yml", "name: save\nsteps:\n"
                                         "  - {id: s, tool: write_file, args: {path: output/x.txt, content: x}}\n")

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class ModelEndpoint(unittest.TestCase):
    def test_unreachable_endpoint_names_the_cause_after_the_fixed_error(self):
        # Bound but not listening: connecting is refused for as long as the socket is held.
        held = socket.socket()
        self.addCleanup(held.close)
        held.bind(("127.0.0.1", 0))
        port = held.getsockname()[1]
        # A label of more than 63 characters is refused by the resolver itself, without a query.
        host = "a" * 70 + ".invalid"
        cases = [
            (f"http://127.0.0.1:{port}/v1",
             f"the model endpoint cannot be reached: connection refused by 127.0.0.1 port {port}. Nothing listens "
             "there: start the model server, or set `llm.base_url` in project.yml to the address it listens on."),
            (f"http://{host}/v1",
             f"the model endpoint cannot be reached: the host name '{host}' does not resolve. Check the host name in "
             "`llm.base_url` of project.yml (without it, the provider's public endpoint is used), and this "
             "machine's network and DNS."),
        ]
        for base_url, hint in cases:
            with self.subTest(base_url=base_url):
                p = Project(self, base_url)
                r = kelo("run", "ask", cwd=p.root)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.splitlines()[-2:],
                                 [f"[a] {hint}",
                                  "error: [a] LLM call failed: HTTP request failed: error sending request for url "
                                  f"({base_url}/chat/completions)"])


class EventStore(unittest.TestCase):
    def unprivileged(self):
        """How to run kelo as a user who may not write the project (root writes everywhere)."""
        if os.geteuid() != 0:
            return (), {}
        return kelo_cli.unprivileged(self)

    def test_read_only_project_says_which_directory_and_why(self):
        prefix, env = self.unprivileged()
        p = Project(self)
        kelo_dir = os.path.join(p.root, ".kelo")
        for d, _, files in os.walk(p.parent):
            os.chmod(d, 0o555)
            for f in files:
                os.chmod(os.path.join(d, f), 0o444)
        self.addCleanup(lambda: [os.chmod(d, 0o755) for d, _, _ in os.walk(p.parent)])
        r = kelo("run", "save", cwd=p.root, prefix=prefix, env=env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.splitlines()[-1],
                         f"error: failed to open event store: the directory {kelo_dir} is read-only for this user "
                         "(the log writes events.db and its -wal and -shm files there); make it writable, or run kelo "
                         "as a user who may write there")
        self.assertFalse(os.path.exists(os.path.join(kelo_dir, "events.db")))


class Observe(unittest.TestCase):
    def test_without_a_terminal_says_which_side_and_what_to_use(self):
        p = Project(self)
        self.assertEqual(kelo("run", "save", cwd=p.root).returncode, 0)
        leader, follower = pty.openpty()
        self.addCleanup(os.close, leader)
        self.addCleanup(os.close, follower)
        cases = [
            # No terminal at all, as under a service or a pipe into kelo.
            ("input", subprocess.DEVNULL),
            # `kelo observe | cat` in a terminal: the input is one, the output a pipe.
            ("output", follower),
        ]
        for side, stdin in cases:
            with self.subTest(side=side):
                r = kelo("observe", cwd=p.root, stdin=stdin)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertEqual(r.stderr, f"error: failed to enable raw mode: standard {side} is not a terminal. "
                                           "kelo observe is a full-screen view: run it in a terminal, without a pipe "
                                           "or redirection; `kelo runs` and `kelo events` print the log as text\n")


class ShortenedStreamId(unittest.TestCase):
    def test_id_copied_from_the_runs_table_points_at_the_raw_listing(self):
        p = Project(self)
        self.assertEqual(kelo("run", "save", cwd=p.root).returncode, 0)
        table = ANSI.sub("", kelo("runs", cwd=p.root).stdout)
        short = re.search(r"\S+…\S+", table).group(0)
        hint = (f"hint: '{short}' is shortened: the table of `kelo runs` cuts long stream ids in the middle with `…`. "
                "Take the whole id from the stream_id of `kelo runs --raw`.")

        r = kelo("events", "-s", short, cwd=p.root)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"No events found in stream '{short}'.\n", hint + "\n"))
        for extra in (["--dry-run"], []):
            with self.subTest(extra=extra):
                r = kelo("resume", short, "--from-step", "s", *extra, cwd=p.root)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.splitlines()[-2:], [f"error: parent stream '{short}' has no events", hint])
        # A whole id that has no events keeps the plain message.
        r = kelo("events", "-s", "pipeline-save-missing", cwd=p.root)
        self.assertEqual((r.returncode, r.stderr), (0, ""))


class ProjectDirectory(unittest.TestCase):
    def test_the_advice_fits_where_the_command_ran(self):
        p = Project(self)
        missing = os.path.join(p.parent, "nosuch")
        empty = os.path.join(p.parent, "empty")
        os.mkdir(empty)
        below = f". It is not a kelo project, but {p.root} is: run the command there, or pass --dir {p.root}."
        cases = [
            # From the directory above the project.
            (["run", "save"], p.parent, f"no project.yml found in {p.parent}{below}"),
            (["pipelines"], p.parent, f"no pipelines/ directory in {p.parent}{below}"),
            # --dir naming a directory that does not exist.
            (["run", "save", "-d", missing], p.parent,
             f"no project.yml found in {missing}: that directory does not exist. Check the path given to --dir."),
            # From inside the project.
            (["run", "save"], os.path.join(p.root, "pipelines"),
             f"no project.yml found in {p.root}/pipelines. It is inside the kelo project {p.root}: run the command "
             f"there, or pass --dir {p.root}."),
            # Nowhere near a project: `kelo init` is the way on.
            (["run", "save", "-d", empty], p.parent, f"no project.yml found in {empty}. Run `kelo init` first."),
        ]
        for args, cwd, message in cases:
            with self.subTest(args=args, cwd=cwd):
                r = kelo(*args, cwd=cwd)
                self.assertEqual((r.returncode, r.stderr), (1, f"error: {message}\n"))


class UnknownKeys(unittest.TestCase):
    def test_typo_is_shown_before_the_load_error_it_causes(self):
        p = Project(self)
        p.write("pipelines/typo.yml", "name: typo\nsteps:\n"
                                      "  - {id: a, tool: write_file, args: {path: output/a, content: x}}\n"
                                      "  - id: b\n    tool: write_file\n"
                                      "    args: {path: output/b, content: \"${steps.a.output}\"}\n"
                                      "    depend_on: [a]\n")
        file = os.path.join(p.root, "pipelines", "typo.yml")
        typo = (f"warning: {file}: unknown key `steps[1].depend_on` at line 7 — ignored; did you mean "
                "`depends_on`?")
        failure = ("failed to load project: validation error in pipelines/typo.yml: tool step `b` references "
                   "`${steps.a.output}` in args but `a` is not in depends_on")
        hint = "hint: add `a` to step `b`'s depends_on list"
        store = os.path.join(p.root, ".kelo", "events.db")
        rows = [
            (["run", "save"], [typo, "error: " + failure, hint]),
            # A reading command reads the log all the same, after the same two lines.
            (["runs"], [typo, f"warning: {failure}; its log is read all the same", hint,
                        f"error: no event store found at {store}. Run a pipeline first or check --dir."]),
        ]
        for args, lines in rows:
            with self.subTest(args=args):
                r = kelo(*args, cwd=p.root)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.splitlines(), lines)

    def test_warnings_are_bounded_per_file(self):
        p = Project(self)
        p.write("pipelines/many.yml", "name: many\nsteps:\n"
                                      "  - {id: s, tool: write_file, args: {path: output/m, content: x}}\n" +
                "".join(f"k{i}: 1\n" for i in range(10000)))
        p.write("pipelines/few.yml", "name: few\nsteps:\n"
                                     "  - {id: s, tool: write_file, args: {path: output/f, content: x}}\n"
                                     "extra: 1\n")
        many = os.path.join(p.root, "pipelines", "many.yml")
        few = os.path.join(p.root, "pipelines", "few.yml")
        for args in (["run", "many"], ["pipelines"]):
            with self.subTest(args=args):
                r = kelo(*args, cwd=p.root)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                warnings = [line for line in r.stderr.splitlines() if line.startswith("warning: ")]
                of_many = [line for line in warnings if line.startswith(f"warning: {many}:")]
                self.assertEqual(of_many, [f"warning: {many}: unknown key `k{i}` at line {i + 4} — ignored"
                                           for i in range(20)] +
                                 [f"warning: {many}: … and 9980 more unknown keys"])
                self.assertEqual([line for line in warnings if line.startswith(f"warning: {few}:")],
                                 [f"warning: {few}: unknown key `extra` at line 4 — ignored"])
                self.assertEqual(len(warnings), 22)


if __name__ == "__main__":
    unittest.main()
