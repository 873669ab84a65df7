"""Ctrl+C and SIGTERM during `kelo run` and `kelo resume`, and `resume` failing fast on every error.

The signals go to the child's process group as a terminal sends them, or to kelo alone (the way
they arrive once shells sit in sessions of their own); the log must close the run as a failed
run ("interrupted"), the chain must verify and no process of the run may be left.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from processes import marked, session_members, wait_for

PROJECT = """name: intr
llm:
  provider: openai
  model: test-model
  base_url: http://127.0.0.1:9/v1
  api_key: sk-unused
policy:
  enabled: true
  allow: ["*"]
# The tools write their marker files into the project's out/: the file-write contract lets them, and the walls
# (a new name at the root itself they do not let a command make).
contracts:
  file_write:
    allowed_dirs: ["./"]
"""

# A duration no other process of the machine sleeps for: it marks this test process's commands (and
# only its own: another run of this test at the same time has another pid, and its clean-up kills
# what carries its marker).
SLEEP = "87.%d" % os.getpid()

FILES = {
    "out/.keep": "",
    "tools/slow.yml": "name: slow\ndescription: s\nparameters: {}\n"
                      "implementation: {kind: shell, command_template: \"echo go > out/started.txt && sleep " + SLEEP +
                      "\", timeout_secs: 300}\n",
    "tools/stubborn.yml": "name: stubborn\ndescription: s\nparameters: {}\n"
                          "implementation: {kind: shell, command_template: \"trap '' INT TERM; echo go > out/started.txt;"
                          " sleep " + SLEEP + "\", timeout_secs: 300}\n",
    "tools/marker.yml": "name: marker\ndescription: m\nparameters: {}\n"
                        "implementation: {kind: shell, command_template: \"touch out/later-step-ran\"}\n",
    "tools/ok.yml": "name: ok\ndescription: o\nparameters: {}\n"
                    "implementation: {kind: shell, command_template: \"echo fine\"}\n",
    "tools/bad.yml": "name: bad\ndescription: b\nparameters: {}\n"
                     "implementation: {kind: shell, command_template: \"cat /nonexistent-kelo-file\"}\n",
    "pipelines/slow.yml": "name: slow\nsteps:\n  - {id: s, tool: slow}\n  - {id: m, tool: marker, depends_on: [s]}\n",
    "pipelines/stubborn.yml": "name: stubborn\nsteps:\n  - {id: s, tool: stubborn}\n",
    "pipelines/tools.yml": "name: tools\nsteps:\n  - {id: t1, tool: ok}\n  - {id: t2, tool: ok, depends_on: [t1]}\n",
    "pipelines/failing.yml": "name: failing\nsteps:\n  - {id: f1, tool: bad}\n  - {id: f2, tool: ok, depends_on: [f1]}\n",
}


def sigint_pending(pid):
    """True while a SIGINT sent to the process `pid` waits to be taken by one of its threads."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return bool((int(line.split()[1], 16) >> (signal.SIGINT - 1)) & 1)
    return False


def environment():
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    return env


def kelo(*args, cwd, timeout=60):
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=environment(), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def write_project(root):
    with open(os.path.join(root, "project.yml"), "w") as f:
        f.write(PROJECT)
    for rel, text in FILES.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class Interrupt(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.project = self.dir.name
        self.checked_shells = set()
        write_project(self.project)

    def tearDown(self):
        for pid in marked(SLEEP):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.dir.cleanup()

    def start(self, *args):
        started = os.path.join(self.project, "out", "started.txt")
        if os.path.exists(started):
            os.remove(started)
        # The child leads a session and process group of its own, like a job in a terminal; its
        # standard input stays open, so the terminal approval channel is live.
        child = subprocess.Popen([sys.executable, "-m", "kelo", *args], cwd=self.project, env=environment(),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        self.assertTrue(wait_for(lambda: os.path.exists(started) and marked(SLEEP), 60),
                        "the slow command never started")
        return child

    def events(self):
        r = kelo("events", "--raw", "--limit", "100000", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.splitlines()]

    def closing(self, stream):
        """The WorkflowCompleted and PipelineCompleted payloads of a run stream."""
        done = {}
        for e in self.events():
            if e["stream_id"] == stream and e["kind"]["type"] in ("WorkflowCompleted", "PipelineCompleted"):
                done[e["kind"]["type"]] = e["kind"]["data"]
        return done

    def runs(self):
        r = kelo("runs", "--raw", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.splitlines()]

    def shell_pids(self):
        return [e["kind"]["data"]["pid"] for e in self.events() if e["kind"]["type"] == "ShellSessionStarted"]

    def finish(self, child, code):
        out, err = child.communicate(timeout=30)
        self.assertEqual(child.returncode, code, out + err)
        self.assertNotIn("Traceback", err)
        self.assertNotIn("KeyboardInterrupt", err)
        self.assertTrue(err.endswith("error: interrupted\n"), err)
        self.assertTrue(wait_for(lambda: not marked(SLEEP), 10), "a command of the run is still running")
        self.assertTrue(wait_for(lambda: not session_members(child.pid), 10), session_members(child.pid))
        # The run's shell, and whatever it started, are gone too (checked once, right away: a pid
        # is soon reused on a busy machine).
        shells = [pid for pid in self.shell_pids() if pid not in self.checked_shells]
        self.assertTrue(shells)
        for pid in shells:
            self.assertTrue(wait_for(lambda: not session_members(pid), 10), session_members(pid))
        self.checked_shells.update(shells)
        return out

    def assert_closed_as_interrupted(self, stream):
        done = self.closing(stream)
        self.assertEqual(done.get("WorkflowCompleted"), {"success": False}, done)
        self.assertEqual(done["PipelineCompleted"]["error"], "interrupted")
        self.assertFalse(done["PipelineCompleted"]["success"])
        run = [r for r in self.runs() if r["stream_id"] == stream]
        self.assertEqual(len(run), 1)
        self.assertEqual(run[0]["status"], "FAIL")
        self.assertEqual(run[0]["error"], "interrupted")
        r = kelo("verify", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_run_interrupted_by_each_signal(self):
        # (signal, sent to the whole process group or to kelo alone, exit code)
        rows = [(signal.SIGINT, True, 130), (signal.SIGTERM, True, 143),
                (signal.SIGINT, False, 130), (signal.SIGTERM, False, 143)]
        for signo, group, code in rows:
            with self.subTest(signal=signo.name, group=group):
                before = {r["stream_id"] for r in self.runs()} if os.path.exists(
                    os.path.join(self.project, ".kelo", "events.db")) else set()
                child = self.start("run", "slow")
                t0 = time.monotonic()
                if group:
                    os.killpg(child.pid, signo)
                else:
                    os.kill(child.pid, signo)
                out = self.finish(child, code)
                self.assertLess(time.monotonic() - t0, 20)
                self.assertNotIn("Pipeline completed", out)
                self.assertFalse(os.path.exists(os.path.join(self.project, "out", "later-step-ran")))
                new = [r["stream_id"] for r in self.runs() if r["stream_id"] not in before]
                self.assertEqual(len(new), 1)
                self.assert_closed_as_interrupted(new[0])
                self.assertNotIn("running", [r["status"] for r in self.runs()])

    def test_resume_interrupted(self):
        child = self.start("run", "slow")
        os.kill(child.pid, signal.SIGINT)
        self.finish(child, 130)
        parent = self.runs()[0]["stream_id"]

        child = self.start("resume", parent, "--from-step", "s")
        os.killpg(child.pid, signal.SIGTERM)
        out = self.finish(child, 143)
        self.assertIn("Resume plan", out)
        forks = [r for r in self.runs() if r["fork"]]
        self.assertEqual(len(forks), 1)
        self.assert_closed_as_interrupted(forks[0]["stream_id"])

    def test_second_interrupt_ends_at_once(self):
        # The command ignores SIGTERM, so the first Ctrl+C would wait out the grace before the kill.
        child = self.start("run", "stubborn")
        os.kill(child.pid, signal.SIGINT)
        # A second SIGINT sent while the first is still pending would merge with it.
        self.assertTrue(wait_for(lambda: not sigint_pending(child.pid), 30), "the first SIGINT was never taken")
        t0 = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        child.communicate(timeout=30)
        self.assertEqual(child.returncode, 130)
        self.assertLess(time.monotonic() - t0, 2)

    def test_a_stubborn_command_is_killed_after_the_grace(self):
        child = self.start("run", "stubborn")
        os.killpg(child.pid, signal.SIGINT)
        self.finish(child, 130)
        self.assert_closed_as_interrupted(self.runs()[0]["stream_id"])


class HandlersRestored(unittest.TestCase):
    def test_python_sigint_handling_is_back_after_a_command(self):
        with tempfile.TemporaryDirectory() as project:
            with open(os.path.join(project, "project.yml"), "w") as f:
                f.write(PROJECT)
            for rel in ("tools/ok.yml", "pipelines/tools.yml"):
                os.makedirs(os.path.join(project, os.path.dirname(rel)), exist_ok=True)
                with open(os.path.join(project, rel), "w") as f:
                    f.write(FILES[rel])
            script = (
                "import os, signal, sys\n"
                "from kelo import _kelo_core\n"
                "_kelo_core.cli_main(['kelo', 'run', 'tools'])\n"
                "try:\n"
                "    os.kill(os.getpid(), signal.SIGINT)\n"
                "    for _ in range(100): __import__('time').sleep(0.01)\n"
                "except KeyboardInterrupt:\n"
                "    print('python got it', flush=True)\n"
                "os.kill(os.getpid(), signal.SIGTERM)\n"
            )
            r = subprocess.run([sys.executable, "-c", script], cwd=project, env=environment(), capture_output=True,
                               text=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertIn("Pipeline completed successfully.", r.stdout)
            self.assertTrue(r.stdout.endswith("python got it\n"), r.stdout + r.stderr)
            # SIGTERM is back at its default disposition too.
            self.assertEqual(r.returncode, -signal.SIGTERM)


class ResumeErrors(unittest.TestCase):
    """Every error of a real resume comes back at once, with the terminal channel listening."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.project = self.dir.name
        write_project(self.project)

    def tearDown(self):
        self.dir.cleanup()

    def parent(self, pipeline):
        kelo("run", pipeline, cwd=self.project)
        r = kelo("runs", "--raw", "--pipeline", pipeline, cwd=self.project)
        return json.loads(r.stdout.splitlines()[0])["stream_id"]

    def resume(self, *args):
        # Standard input stays open: the terminal channel's listener is running when the error comes.
        child = subprocess.Popen([sys.executable, "-m", "kelo", "resume", *args], cwd=self.project,
                                 env=environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            out, err = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            self.fail(f"resume {args} hung")
        return child.returncode, out, err

    def test_each_error_row(self):
        tools = self.parent("tools")
        failing = self.parent("failing")
        # (arguments, expected error line, whether the dry run reports the same error)
        rows = [
            ((tools, "--from-step", "nope"),
             "error: fork step 'nope' not found in pipeline 'tools'. Available: [t1, t2]", True),
            (("pipeline-tools-missing", "--from-step", "t2"),
             "error: parent stream 'pipeline-tools-missing' has no events\nhint: no run of this project's log has "
             "the id 'pipeline-tools-missing'. `kelo runs --raw` lists the runs with their whole stream_id.", True),
            ((failing, "--from-step", "f2"),
             "error: step 'f1' is upstream of fork point 'f2' but did not complete successfully in parent "
             "stream \u2014 cannot resume", True),
        ]
        for args, line, dry_same in rows:
            with self.subTest(args=args[1:]):
                code, out, err = self.resume(*args)
                self.assertEqual(code, 1, out + err)
                self.assertEqual(err, line + "\n")
                if dry_same:
                    dry = kelo("resume", *args, "--dry-run", cwd=self.project)
                    self.assertEqual(dry.returncode, 1)
                    self.assertEqual(dry.stderr, line + "\n")
        # No failed resume left a run behind, open or closed.
        r = kelo("runs", "--raw", cwd=self.project)
        self.assertEqual([json.loads(x)["fork"] for x in r.stdout.splitlines()], [None, None])


if __name__ == "__main__":
    unittest.main()
