"""`kelo observe` in a real terminal (tmux): navigation, loading earlier events, a fork-resume from
a step, and the terminal given back after q, after an error and after SIGTERM."""

import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from kelo import Event, EventStore
from kelo_cli import walls_warning_removed

PROJECT = {
    "project.yml": "name: obs\nllm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\"}\n"
                   "policy: {enabled: true, allow: ['echo *', 'cat *']}\n",
    "tools/greet.yml": "name: greet\ndescription: d\nparameters: {}\n"
                       "implementation: {kind: shell, command_template: 'echo hello ${args.who}'}\n",
    "tools/fail.yml": "name: fail\ndescription: f\nparameters: {}\n"
                      "implementation: {kind: shell, command_template: 'cat /nonexistent-kelo-file'}\n",
    "pipelines/main.yml": "name: main\nsteps:\n"
                          "  - {id: a, tool: greet, args: {who: one}}\n"
                          "  - {id: b, tool: greet, args: {who: two}, depends_on: [a]}\n"
                          "  - {id: c, tool: greet, args: {who: three}, depends_on: [a]}\n"
                          "  - {id: d, tool: greet, args: {who: four}, depends_on: [b, c]}\n",
    "agents/thinker.yml": "name: thinker\ndescription: d\ntools: []\n",
    # Its model (the closed port of project.yml) cannot be reached.
    "pipelines/think.yml": "name: think\nsteps:\n"
                           "  - {id: a, tool: greet, args: {who: x}}\n"
                           "  - {id: t, agent: thinker, task: 'hm', depends_on: [a]}\n",
    "pipelines/broken.yml": "name: broken\nsteps:\n"
                            "  - {id: a, tool: greet, args: {who: x}}\n"
                            "  - {id: b, tool: fail, depends_on: [a]}\n",
}


def kelo(*args, cwd):
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


class Project:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "proj")
        for rel, text in PROJECT.items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def run(self, pipeline):
        return kelo("run", pipeline, cwd=self.root)


class WithoutTerminal(unittest.TestCase):
    def test_errors_before_the_screen(self):
        p = Project()
        self.addCleanup(p.tmp.cleanup)
        r = kelo("observe", cwd=p.root)
        self.assertEqual(r.returncode, 1)
        db = os.path.join(p.root, ".kelo", "events.db")
        self.assertEqual(r.stderr, f"error: no event store found at {db}. Run a pipeline first or check --dir.\n")
        self.assertFalse(os.path.exists(db))
        self.assertEqual(p.run("main").returncode, 0)
        r = kelo("observe", "--dir", p.root, cwd=p.tmp.name)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "error: failed to enable raw mode: standard input is not a terminal. kelo observe is "
                                   "a full-screen view: run it in a terminal, without a pipe or redirection; `kelo runs` "
                                   "and `kelo events` print the log as text\n")
        self.assertEqual(r.stdout, "")


@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class InTmux(unittest.TestCase):
    def setUp(self):
        self.project = Project()
        self.addCleanup(self.project.tmp.cleanup)
        self.root = self.project.root
        self.socket = f"kelo-observe-{os.getpid()}-{id(self)}"
        self.addCleanup(self.kill_server)

    def kill_server(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=10)

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def start(self, *observe_args):
        out = os.path.join(self.project.tmp.name, "out")
        os.makedirs(out, exist_ok=True)
        self.out = out
        script = os.path.join(out, "screen.sh")
        pythonpath = os.pathsep.join(sys.path)
        with open(script, "w") as f:
            f.write(f"cd '{self.root}'\n"
                    f"stty -g > '{out}/before'\n"
                    f"env PYTHONPATH='{pythonpath}' TZ=UTC '{sys.executable}' -m kelo observe "
                    + " ".join(observe_args) + f" 2> '{out}/err'\n"
                    f"echo $? > '{out}/rc.tmp'\n"
                    f"stty -g > '{out}/after'\n"
                    f"mv '{out}/rc.tmp' '{out}/rc'\n"
                    "sleep 600\n")
        self.tmux("new-session", "-d", "-s", "obs", "-x", "160", "-y", "48", f"sh '{script}'")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "obs")

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = self.screen()
            if text in shown:
                return shown
            time.sleep(0.1)
        self.fail(f"{text!r} never appeared on the screen:\n{self.screen()}")

    def wait_gone(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = self.screen()
            if text not in shown:
                return shown
            time.sleep(0.1)
        self.fail(f"{text!r} stayed on the screen:\n{self.screen()}")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "obs", *keys)

    def finished(self, timeout=30):
        path = os.path.join(self.out, "rc")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not os.path.exists(path):
            time.sleep(0.1)
        self.assertTrue(os.path.exists(path), self.screen())
        with open(path) as f:
            rc = int(f.read().strip())
        with open(os.path.join(self.out, "before")) as f:
            before = f.read()
        with open(os.path.join(self.out, "after")) as f:
            after = f.read()
        with open(os.path.join(self.out, "err")) as f:
            err = f.read()
        self.assertEqual(before, after, "terminal settings not restored")
        return rc, err

    def kelo_pid(self):
        shell = int(self.tmux("display-message", "-p", "-t", "obs", "#{pane_pid}").strip())
        with open(f"/proc/{shell}/task/{shell}/children") as f:
            children = [int(c) for c in f.read().split()]
        self.assertEqual(len(children), 1)
        return children[0]

    def test_browse_load_earlier_fork_and_quit(self):
        self.assertEqual(self.project.run("main").returncode, 0)
        self.assertEqual(self.project.run("broken").returncode, 1)
        # A run with 151 events: 51 of them wait behind the load-earlier row.
        store = EventStore(os.path.join(self.root, ".kelo", "events.db"))
        store.append(Event("long-run", {"type": "PipelineRequested", "data": {"pipeline": "main", "inputs": {}}},
                           "test"))
        for i in range(150):
            store.append(Event("long-run", {"type": "WorkflowNodeStarted",
                                            "data": {"node_id": "a", "description": f"pass {i}"}}, "test"))
        del store

        self.start()
        shown = self.wait_for("Runs (3)")
        self.assertIn("Events (151)", shown)
        self.assertIn("✗ broken", shown)
        # Events pane: up past the 100 shown events onto the load-earlier row, then load them.
        self.keys("Tab", "Tab")
        self.tmux("send-keys", "-t", "obs", "-N", "100", "Up")
        self.wait_for("« Load earlier (51 more) — Enter")
        self.keys("Enter")
        self.wait_gone("Load earlier")
        self.assertIn("pass 0", self.wait_for("WF:a"))

        # Runs pane: down to the failed run and to the main run with its graph.
        self.keys("Tab")
        self.keys("Down")
        shown = self.wait_for("Pipeline: broken")
        self.assertIn("✗ b", shown)
        self.assertIn("pipeline=broken FAIL", shown)
        self.keys("j")
        shown = self.wait_for("Pipeline: main")
        self.assertIn("Level 2 (parallel)", shown)
        self.assertIn("✓ d", shown)

        # Pipeline pane: fork from the first step.
        self.keys("Tab")
        self.keys("R")
        shown = self.wait_for("from step a?")
        self.assertIn("No approval handler is attached", shown)
        self.keys("Enter")
        self.wait_for("Fork-resume — done", timeout=60)
        self.assertIn("Forked to new stream.", self.screen())
        self.keys("Enter")
        shown = self.wait_for("Runs (4)")
        self.wait_gone("Fork-resume")
        self.assertIn("↩ from pipeline-m…", self.screen())
        # q quits; the main screen and the terminal settings are back.
        self.keys("q")
        rc, err = self.finished()
        # The fork runs in this process: where the walls cannot stand, it says so.
        self.assertEqual((rc, walls_warning_removed(err)), (0, ""))
        self.assertNotIn("Runs (4)", self.screen())
        r = kelo("runs", "--raw", cwd=self.root)
        forks = [json.loads(line)["fork"] for line in r.stdout.splitlines()]
        self.assertEqual(sum(1 for f in forks if f and f["fork_at_step"] == "a"), 1)

    def test_a_value_named_a_secret_after_it_was_logged_is_shown_masked(self):
        secret = "ghp_observeLater0042"
        os.makedirs(os.path.join(self.root, ".kelo"))
        store = EventStore(os.path.join(self.root, ".kelo", "events.db"))
        store.append(Event("later-run", {"type": "PipelineRequested",
                                         "data": {"pipeline": "main", "inputs": {"note": secret}}}, "test"))
        store.append(Event("later-run", {"type": "WorkflowNodeStarted",
                                         "data": {"node_id": "a", "description": f"pass {secret}"}}, "test"))
        del store
        with open(os.path.join(self.root, ".env"), "w") as f:
            f.write(f"GITHUB_PAT={secret}\n")
        self.start()
        shown = self.wait_for("pass ***")
        self.assertNotIn(secret, shown)
        self.keys("q")
        self.assertEqual(self.finished(), (0, ""))

    def test_live_reloads_keep_the_step_and_a_failed_model_call_fails_its_step(self):
        self.assertEqual(self.project.run("main").returncode, 0)
        self.assertEqual(self.project.run("think").returncode, 1)
        self.start()
        # The newest run, think, is shown first: its agent step failed with the run.
        shown = self.wait_for("Pipeline: think")
        self.assertIn("✓ a", shown)
        self.assertIn("✗ t", shown)
        self.assertNotIn("◷", shown)
        self.keys("Down")
        self.wait_for("Pipeline: main")
        self.keys("Tab", "Down")
        shown = self.wait_for("▸ ✓ b")
        count = int(shown.split("Events (", 1)[1].split(")", 1)[0])
        # Three live reloads, each showing one more event of the selected run: the step stays selected.
        store = EventStore(os.path.join(self.root, ".kelo", "events.db"))
        stream = json.loads(kelo("runs", "--raw", "-p", "main", cwd=self.root).stdout.splitlines()[0])["stream_id"]
        for i in range(1, 4):
            store.append(Event(stream, {"type": "WorkflowNodeStarted",
                                        "data": {"node_id": "zz", "description": f"extra {i}"}}, "test"))
            shown = self.wait_for(f"Events ({count + i})")
            self.assertIn("▸ ✓ b", shown)
            self.assertNotIn("▸ ✓ a", shown)
        del store
        # R offers the step chosen.
        self.keys("R")
        self.wait_for("from step b?")
        self.keys("Escape")
        self.wait_gone("from step b?")
        self.keys("q")
        self.assertEqual(self.finished(), (0, ""))

    def test_error_while_open_restores_the_terminal(self):
        self.assertEqual(self.project.run("main").returncode, 0)
        self.start()
        self.wait_for("Runs (1)")
        # Another writer leaves an event that cannot be decoded: the next reload fails.
        db = sqlite3.connect(os.path.join(self.root, ".kelo", "events.db"))
        db.execute("INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
                   "VALUES ('x', 'bad-stream', 1, '2026-01-01T00:00:00+00:00', 'pipeline_requested', '{not json', 't')")
        db.commit()
        db.close()
        rc, err = self.finished()
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("error: failed to read stream bad-stream: "), err)
        self.assertEqual(err.count("\n"), 1, err)

    def test_stop_continue_and_sigterm(self):
        self.assertEqual(self.project.run("main").returncode, 0)
        self.start()
        self.wait_for("Runs (1)")
        pid = self.kelo_pid()
        # Stopped, the screen is wiped by someone else; continued, the view draws itself whole again.
        os.kill(pid, signal.SIGSTOP)
        tty = self.tmux("display-message", "-p", "-t", "obs", "#{pane_tty}").strip()
        with open(tty, "w") as f:
            f.write("\x1b[2J\x1b[H")
        self.wait_gone("Runs (1)")
        os.kill(pid, signal.SIGCONT)
        self.wait_for("Runs (1)")
        self.keys("Tab")
        self.wait_for("┌Pipeline: main")
        os.kill(pid, signal.SIGTERM)
        rc, err = self.finished()
        self.assertEqual((rc, err), (143, ""))
        self.assertNotIn("Runs (1)", self.screen())


if __name__ == "__main__":
    unittest.main()
