"""Mistakes of a first day, through the real program: each says what it is and what to do, with its exit
status, and nothing of kelo's insides."""

import json
import os
import sqlite3
import subprocess
import sys
import unittest

from kelo_cli import walls_warning_removed
from test_cli_causes import Project, kelo
from test_cli_serve import Serve, wait_until

SHOUT = "from kelo import tool\n\n\n@tool\ndef shout(text: str) -> str:\n    \"\"\"Shout.\"\"\"\n    return text.upper()\n"


NOTE = "name: note\nsteps:\n  - {id: s, tool: write_file, args: {path: output/n.txt, content: n}}\n"
TICKER = "connectors:\n  - {type: cron, name: ticker, cron: '0 0 * * * *', pipeline: notee, inputs: {message: m}}\n"
MCP_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "mcp", "server.py")
SHOUT_LIST = json.dumps({"tools": [{"name": "shout", "description": "Shout", "inputSchema": {
    "type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}}]})
MCP_COMMAND = json.dumps([sys.executable, MCP_SERVER, "--tools", SHOUT_LIST])
MCP_SHOUT = f"mcp_servers:\n  - name: srv\n    allow: [shout]\n    command: {MCP_COMMAND}\n"


def tail(stderr, n):
    return stderr.splitlines()[-n:]


class Mistakes(unittest.TestCase):
    """One row per mistake: how the project is set up, the command, where it runs, and what it says."""

    def project(self, files=(), policy=None):
        p = Project(self)
        if policy is not None:
            p.write("project.yml", "name: proj\nllm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\", "
                                   f"api_key: k}}\ncontracts: {{file_write: {{allowed_dirs: [\"./output\"]}}}}\n{policy}")
        for rel, text in files:
            p.write(rel, text)
        return p

    def test_each_mistake_says_what_to_do(self):
        rows = [
            # A Python tool step without `args:`: the load warns, the call fails as Python calls it.
            ("no args", [("tools/shout.py", SHOUT), ("pipelines/loud.yml", "name: loud\nsteps:\n  - id: s\n    tool: shout\n")],
             None, ["run", "loud"], 1,
             ["warning: pipeline `loud`: step `s` gives no value for `text`, which tool `shout` requires; add it to "
              "the step's `args:`"],
             ["error: deterministic tool step 's' failed: [tool error] python tool 'shout' raised: TypeError: "
              "shout() missing 1 required positional argument: 'text'"]),
            # `*words` cannot be given by name: said so, with no empty list of the names it takes.
            ("*words", [("tools/shout.py", "from kelo import tool\n\n\n@tool\ndef shout(*words) -> str:\n"
                                            "    return ' '.join(words)\n"),
                        ("pipelines/loud.yml", "name: loud\nsteps:\n  - {id: s, tool: shout, args: {text: hi}}\n")],
             None, ["run", "save"], 0,
             ["warning: pipeline `loud`: step `s` passes argument `text`, which tool `shout` does not take; "
              "`*words` cannot be passed by name"], None),
            # A misspelt argument of a tool with nothing near it: no empty "did you mean" part.
            ("no near name", [("tools/shout.py", SHOUT),
                              ("pipelines/loud.yml", "name: loud\nsteps:\n  - {id: s, tool: shout, args: {volume: 3}}\n")],
             None, ["run", "save"], 0,
             ["warning: pipeline `loud`: step `s` passes argument `volume`, which tool `shout` does not take "
              "(it takes: text)",
              "warning: pipeline `loud`: step `s` gives no value for `text`, which tool `shout` requires; add it to "
              "the step's `args:`"], None),
            # A connector naming no pipeline of the project: `kelo serve` refuses it, other commands warn.
            ("connector", [("pipelines/note.yml", NOTE)], TICKER, ["run", "save"], 0,
             ["warning: validation error in project.yml: connector `ticker` requests unknown pipeline `notee`"],
             ["warning: validation error in project.yml: connector `ticker` requests unknown pipeline `notee`",
              "hint: did you mean `note`? available pipelines: ask, main, note, save"]),
            ("connector, listed", [("pipelines/note.yml", NOTE)], TICKER, ["pipelines"], 0,
             ["warning: validation error in project.yml: connector `ticker` requests unknown pipeline `notee`"],
             ["warning: validation error in project.yml: connector `ticker` requests unknown pipeline `notee`",
              "hint: did you mean `note`? available pipelines: ask, main, note, save"]),
            ("connector, served", [("pipelines/note.yml", NOTE)], TICKER, ["serve", "--all"], 1, [],
             ["error: failed to load project: validation error in project.yml: connector `ticker` requests unknown "
              "pipeline `notee`",
              "hint: did you mean `note`? available pipelines: ask, main, note, save"]),
            # An MCP tool step without a parameter the server's tool requires: warned once the list is known,
            # and the call is made as the step gives it.
            ("mcp required", [("pipelines/loud.yml", "name: loud\nsteps:\n  - {id: s, tool: mcp__srv__shout, args: {}}\n")],
             MCP_SHOUT, ["run", "loud"], 0,
             ["warning: pipeline `loud`: step `s` gives no value for `text`, which tool `mcp__srv__shout` requires; "
              "add it to the step's `args:`"], None),
            # A write outside the allowed directories, nobody at a terminal: the setting that allows it.
            ("write", [("pipelines/brief.yml", "name: brief\nsteps:\n  - {id: w, tool: write_file, args: "
                                               "{path: reports/brief.txt, content: b}}\n")],
             None, ["run", "brief"], 1, None,
             ["error: deterministic tool step 'w' failed: [rejected by human] no terminal to ask: File write outside "
              "allowed directories: reports/brief.txt; to write there without asking, add its directory to "
              "`contracts.file_write.allowed_dirs` in project.yml"]),
            # A pattern of the bare command word: the pattern that matches it with arguments.
            ("bare word", [("pipelines/size.yml", "name: size\nsteps:\n  - {id: d, tool: execute_shell_command, "
                                                  "args: {command: \"du -sh output\"}}\n")],
             "policy: {enabled: true, allow: [\"du\"]}\n", ["run", "size"], 1, None,
             ["error: deterministic tool step 'd' failed: [rejected by human] no terminal to ask: `policy.allow` "
              "lists `du`, which matches the bare command only (`du *` matches it with arguments): du -sh output"]),
            # A command that is not listed at all keeps its text.
            ("not listed", [("pipelines/size.yml", "name: size\nsteps:\n  - {id: d, tool: execute_shell_command, "
                                                   "args: {command: \"du -sh output\"}}\n")],
             "policy: {enabled: true, allow: [\"ls *\"]}\n", ["run", "size"], 1, None,
             ["error: deterministic tool step 'd' failed: [rejected by human] no terminal to ask: not in "
              "`policy.allow`: du -sh output"]),
            # A mistyped command: the nearest, a transposition away (`runs` is two edits away).
            ("rnu", [], None, ["rnu", "save"], 2, None,
             ["error: unrecognized subcommand 'rnu'", "", "  tip: a similar subcommand exists: 'run'", "",
              "Usage: kelo [OPTIONS] <COMMAND>", "", "For more information, try '--help'."]),
        ]
        for name, files, policy, args, code, warnings, last in rows:
            with self.subTest(name):
                p = self.project(files, policy)
                r = kelo(*args, cwd=p.root)
                self.assertEqual(r.returncode, code, r.stderr)
                # Nobody could answer: no prompt went out.
                self.assertNotIn("approval required", r.stdout)
                self.assertNotIn("approve?", r.stdout)
                self.assertNotIn("arg conversion", r.stderr)
                if warnings is not None:
                    self.assertEqual([line for line in walls_warning_removed(r.stderr).splitlines()
                                      if line.startswith("warning: ")], warnings)
                if last is not None:
                    self.assertEqual(tail(r.stderr, len(last)), last)

    def test_the_bare_pattern_tip_is_true(self):
        p = self.project([("output/a.txt", "a"), ("pipelines/size.yml", "name: size\nsteps:\n  - {id: d, tool: execute_shell_command, "
                                                 "args: {command: \"du -sh output\"}}\n")],
                         "policy: {enabled: true, allow: [\"du *\"]}\n")
        r = kelo("run", "size", cwd=p.root)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_an_answer_on_a_pipe_is_still_asked_for(self):
        # A line on standard input answers: the prompt is shown, as before.
        p = self.project([("pipelines/brief.yml", "name: brief\nsteps:\n  - {id: w, tool: write_file, args: "
                                                  "{path: reports/brief.txt, content: b}}\n")])
        r = subprocess.run(kelo_argv("run", "brief"), cwd=p.root, input="y\n", capture_output=True, text=True,
                           timeout=120, env=kelo_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("--- approval required", r.stdout)
        self.assertIn("approve? [y/N]: ", r.stdout)
        with open(os.path.join(p.root, "reports", "brief.txt")) as f:
            self.assertEqual(f.read(), "b")


def kelo_env():
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    return env


def kelo_argv(*args):
    return [sys.executable, "-m", "kelo", *args]


class ReadingCommands(unittest.TestCase):
    def test_outside_a_project_they_say_what_run_says(self):
        p = Project(self)
        below = f". It is not a kelo project, but {p.root} is: run the command there, or pass --dir {p.root}."
        for args in (["run", "save"], ["observe"], ["runs"], ["events"], ["verify"]):
            with self.subTest(args=args):
                r = kelo(*args, cwd=p.parent)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", f"error: no project.yml found in {p.parent}{below}\n"))
        # In a project that has run nothing yet, the log is what is missing.
        store = os.path.join(p.root, ".kelo", "events.db")
        for args in (["observe"], ["runs"], ["events"], ["verify"]):
            with self.subTest(args=args, inside=True):
                r = kelo(*args, cwd=p.root)
                self.assertEqual((r.returncode, r.stderr),
                                 (1, f"error: no event store found at {store}. Run a pipeline first or check --dir.\n"))

    def test_a_kind_that_matches_nothing_in_a_full_store(self):
        p = Project(self)
        self.assertEqual(kelo("run", "save", cwd=p.root).returncode, 0)
        # A kind of event that this run had none of.
        for args, out in [(["-k", "llm_call_started"], "No events of kind 'llm_call_started' in the store.\n"),
                          (["-k", "llm_call_started", "-l", "2"],
                           "No events of kind 'llm_call_started' among the first 2 event(s) of the store.\n")]:
            with self.subTest(args=args):
                r = kelo("events", *args, cwd=p.root)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, out, ""))
        stream = [line for line in kelo("runs", "--raw", cwd=p.root).stdout.splitlines()][0]
        stream = stream.split('"stream_id":"')[1].split('"')[0]
        r = kelo("events", "-s", stream, "-k", "llm_call_started", cwd=p.root)
        self.assertEqual((r.returncode, r.stdout), (0, f"No events of kind 'llm_call_started' in stream '{stream}'.\n"))
        # A store that holds nothing says so, as before.
        os.remove(os.path.join(p.root, ".kelo", "events.db"))
        subprocess.run([sys.executable, "-c", "import sys, kelo; kelo.EventStore(sys.argv[1])",
                        os.path.join(p.root, ".kelo", "events.db")], check=True, timeout=60)
        r = kelo("events", "-k", "llm_call_started", cwd=p.root)
        self.assertEqual((r.returncode, r.stdout), (0, "No events in the store.\n"))


class DamagedLog(unittest.TestCase):
    """A log SQLite cannot read is named, with what it means, by every command that opens it."""

    def make_log(self):
        p = Project(self)
        # Enough runs that the file is well past the cut.
        steps = "".join(f"  - {{id: s{i}, tool: write_file, args: {{path: output/{i}.txt, content: '{'x' * 2000}'}}}}\n"
                        for i in range(40))
        p.write("pipelines/many.yml", "name: many\nsteps:\n" + steps)
        for _ in range(2):
            r = kelo("run", "many", cwd=p.root)
            self.assertEqual(r.returncode, 0, r.stderr)
        store = os.path.join(p.root, ".kelo", "events.db")
        self.assertFalse(os.path.exists(store + "-wal") and os.path.getsize(store + "-wal") > 0)
        self.assertGreater(os.path.getsize(store), 2 * 81920)
        return p, store

    def assert_named(self, p, store, commands=("verify", "runs", "events", "run")):
        damaged = f"the event log {store} is damaged (cut short or overwritten): restore it from a copy"
        rows = [
            (["verify"], f"cannot verify the log: {damaged}"),
            (["runs"], damaged),
            (["events"], damaged),
            (["run", "save"], damaged),
        ]
        for args, message in rows:
            if args[0] not in commands:
                continue
            with self.subTest(args=args):
                r = kelo(*args, cwd=p.root)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.splitlines()[-1], f"error: {message}")

    def test_a_log_cut_short(self):
        p, store = self.make_log()
        os.truncate(store, 81920)
        self.assert_named(p, store)

    def test_a_log_overwritten(self):
        # Over its header every command meets the damage; over pages of events, those that read them.
        for offset, commands in ((0, ("verify", "runs", "events", "run")), (40960, ("verify", "events"))):
            with self.subTest(offset=offset):
                p, store = self.make_log()
                with open(store, "r+b") as f:
                    f.seek(offset)
                    f.write(b"\xa5" * 8192)
                self.assert_named(p, store, commands)

    def test_a_sound_log_still_verifies(self):
        p, store = self.make_log()
        r = kelo("verify", cwd=p.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        db = sqlite3.connect(store)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        finally:
            db.close()


class ServedRuns(unittest.TestCase):
    def test_a_served_run_that_fails_prints_its_error(self):
        p = Project(self)
        p.write("project.yml", "name: proj\nllm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\", "
                               "api_key: k}\ncontracts: {file_write: {allowed_dirs: [\"./output\"]}}\n"
                               "connectors:\n  - {type: cron, name: ticker, cron: '* * * * * *', pipeline: escape, "
                               "inputs: {message: m}}\n")
        p.write("pipelines/escape.yml", "name: escape\nsteps:\n  - {id: s, tool: write_file, args: "
                                        "{path: ../outside.txt, content: x}}\n")
        serve = Serve(p.root, "escape")
        self.addCleanup(serve.kill)
        wait_until(lambda: "  -> run of 'escape' failed" in serve.stdout(), 60, "the failed run's line")
        line = next(l for l in serve.out if l.startswith("  -> run of 'escape' failed"))
        self.assertRegex(line, r"^  -> run of 'escape' failed \(corr=[0-9a-f-]{36}\): deterministic tool step 's' "
                               r"failed: \[denied by policy\] File write outside allowed directories: \.\./outside\.txt \(path is outside "
                               r"the project root\)\n$")
        self.assertFalse(os.path.exists(os.path.join(p.parent, "outside.txt")))


if __name__ == "__main__":
    unittest.main()
