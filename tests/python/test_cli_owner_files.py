"""The run owners' directory as outside input: hostile files there never hold `kelo runs` or `kelo run`,
and a claim written there by hand never closes a live run."""

import json
import os
import subprocess
import sys
import time
import unittest
import uuid

from test_cli_serve import ProjectDir, env, kelo, wait_until

ENDED = "interrupted: the process running it ended"
# A generous bound on a command's end: a hang is a failure, never a slow machine.
PATIENCE = 60
# Far above a kelo command's own footprint, far below a claims file read from /dev/zero.
MAX_RSS_KIB = 400 * 1024

PROJECT = """name: p
llm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}
policy:
  enabled: true
  allow: ["*"]
contracts:
  file_write:
    allowed_dirs: ["./"]
"""


def finish(args, cwd):
    """Runs `kelo args`; (returncode, stdout, stderr, max resident KiB). Fails when it has not ended in time."""
    with open(os.path.join(cwd, ".out"), "w+b") as out, open(os.path.join(cwd, ".err"), "w+b") as err:
        p = subprocess.Popen([sys.executable, "-m", "kelo", *args], cwd=cwd, env=env(), stdin=subprocess.DEVNULL,
                             stdout=out, stderr=err)
        deadline = time.monotonic() + PATIENCE
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid == p.pid:
                break
            if time.monotonic() > deadline:
                p.kill()
                os.wait4(p.pid, 0)
                raise AssertionError(f"kelo {' '.join(args)} still running after {PATIENCE} s")
            time.sleep(0.05)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read().decode(), err.read().decode(), usage.ru_maxrss


class OwnerFilesTest(ProjectDir, unittest.TestCase):
    def setUp(self):
        self.make_project()
        self.write("project.yml", PROJECT)
        self.write("tools/say.yml", "name: say\ndescription: d\nparameters: {}\n"
                                    "implementation: {kind: shell, command_template: 'echo said'}\n")
        self.write("pipelines/say.yml", "name: say\nsteps:\n  - {id: s, tool: say}\n")
        self.owners = os.path.join(self.project, ".kelo", "events.db-owners")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(30)
        self.tmp.cleanup()

    def events(self, stream):
        r = kelo("events", "--raw", "--limit", "100000", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [e for e in map(json.loads, r.stdout.splitlines()) if e["stream_id"] == stream]

    def completions(self, stream):
        return [e for e in self.events(stream) if e["kind"]["type"] == "PipelineCompleted"]

    def runs(self):
        r = kelo("runs", "--raw", "--limit", "1000", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        return {run["stream_id"]: run for run in map(json.loads, r.stdout.splitlines())}

    def assert_both_finish(self, warning):
        """`kelo runs` and `kelo run` end, succeed, stay small, and name the hostile file once if `warning`."""
        for args in (["runs"], ["run", "say"]):
            code, out, err, rss = finish(args, self.project)
            self.assertEqual(code, 0, out + err)
            self.assertLess(rss, MAX_RSS_KIB, args)
            if warning:
                self.assertEqual(err.count(warning), 1, err)
                self.assertIn(warning, err.splitlines())
            if args[0] == "run":
                self.assertIn("said", out)

    def test_hostile_files_never_hold_kelo(self):
        code, out, err, _ = finish(["run", "say"], self.project)  # makes the log and the directory
        self.assertEqual(code, 0, out + err)
        lock = lambda name: os.path.join(self.owners, name + ".lock")  # noqa: E731
        runs = lambda name: os.path.join(self.owners, name + ".runs")  # noqa: E731

        def ended_owner_with(name):
            with open(lock(name), "w") as f:
                f.write("{}\n")
            return runs(name)

        def sparse(path):
            with open(path, "w") as f:
                f.truncate(64 << 20)

        cases = [
            ("a FIFO lock file", lambda: lock("fifo"), os.mkfifo, "not a regular file"),
            ("a directory named x.lock", lambda: lock("x"), os.mkdir, "a directory"),
            ("a FIFO claims file", lambda: ended_owner_with("fifo-runs"), os.mkfifo, "not a regular file"),
            ("a claims file linked to /dev/zero", lambda: ended_owner_with("zero"),
             lambda p: os.symlink("/dev/zero", p), "a symbolic link"),
            ("an oversized claims file", lambda: ended_owner_with("big"), sparse, "larger than 16 MiB"),
        ]
        for what, path_of, make, why in cases:
            with self.subTest(what):
                path = path_of()
                make(path)
                self.assert_both_finish(f"warning: skipped {path}: {why}")
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)
                for name in os.listdir(self.owners):
                    if name.endswith(".lock") and name != "reap.lock" and not os.path.exists(
                            os.path.join(self.owners, name[:-5] + ".runs")):
                        os.unlink(os.path.join(self.owners, name))

    def start_waiting_run(self):
        """A `kelo run` whose step waits on the FIFO `gate` (see `open_gate`); (process, its claim)."""
        os.mkfifo(os.path.join(self.project, "gate"))
        # Written where the walls let a command make a file (a new name at the root itself is not).
        os.makedirs(os.path.join(self.project, "out"), exist_ok=True)
        self.write("tools/wait.yml", "name: wait\ndescription: w\nparameters: {}\n"
                                     "implementation: {kind: shell, command_template: "
                                     "\"echo started > out/started.txt; read line < gate; echo got\","
                                     " timeout_secs: 300}\n")
        self.write("pipelines/wait.yml", "name: wait\nsteps:\n  - {id: s, tool: wait}\n")
        run = subprocess.Popen([sys.executable, "-m", "kelo", "run", "wait"], cwd=self.project, env=env(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(run)
        wait_until(lambda: os.path.exists(os.path.join(self.project, "out", "started.txt")) or run.poll() is not None,
                   PATIENCE, "the step to start")
        if run.poll() is not None:
            self.fail("the run ended before its step started: %r" % (run.communicate(),))
        [own] = [n for n in os.listdir(self.owners) if n.endswith(".runs")]
        with open(os.path.join(self.owners, own)) as f:
            return run, own, json.loads(f.readline())

    def open_gate(self):
        """Lets the waiting step go on, once its shell reads the FIFO."""
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                fd = os.open(os.path.join(self.project, "gate"), os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:  # the step's shell has not opened the FIFO yet
                self.assertLess(time.monotonic(), deadline, "the step never read its gate")
                time.sleep(0.05)
        os.write(fd, b"go\n")
        os.close(fd)

    def test_a_held_closers_lock_is_left_to_its_holder(self):
        # An ended owner: a `kelo run` killed while its step waits.
        run, own, claim = self.start_waiting_run()
        run.kill()
        run.communicate(timeout=PATIENCE)
        try:  # the step's shell, should it outlive its kelo, is let go
            os.close(os.open(os.path.join(self.project, "gate"), os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        stream = claim["stream"]
        # A real other process holds the closers' lock until its standard input closes.
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, sys\n"
             f"f = open({os.path.join(self.owners, 'reap.lock')!r}, 'a')\n"
             "fcntl.flock(f, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(holder)
        self.assertEqual(holder.stdout.readline(), "held\n")
        self.assert_both_finish(None)
        # The closing was left to the holder: the killed run is still open, its owner's files in place.
        self.assertEqual(self.completions(stream), [])
        self.assertTrue(os.path.exists(os.path.join(self.owners, own)))
        holder.stdin.close()
        self.assertEqual(holder.wait(PATIENCE), 0)
        holder.stdout.close()
        code, out, err, _ = finish(["runs"], self.project)
        self.assertEqual(code, 0, err)
        [done] = self.completions(stream)
        self.assertEqual(done["kind"]["data"]["error"], ENDED)
        self.assertFalse(os.path.exists(os.path.join(self.owners, own)))

    def test_a_forged_claim_leaves_a_live_run_alone(self):
        live, own, claim = self.start_waiting_run()
        stream = claim["stream"]

        # Claims a model's command could write: the run's own, and one under a correlation no request carries,
        # each as an owner that looks ended (a lock file nobody holds); and a release in the live owner's file.
        forged = [dict(claim, recorded=True), dict(claim, correlation=str(uuid.uuid4()), recorded=True)]
        for i, line in enumerate(forged):
            with open(os.path.join(self.owners, f"forged-{i}.lock"), "w") as f:
                f.write("{}\n")
            with open(os.path.join(self.owners, f"forged-{i}.runs"), "w") as f:
                f.write(json.dumps(line) + "\n")
        with open(os.path.join(self.owners, own), "a") as f:
            f.write(json.dumps({"op": "release", "stream": stream, "correlation": claim["correlation"]}) + "\n")

        # Other kelo processes open the log: the live run stays open.
        self.assert_both_finish(None)
        self.assertEqual(self.completions(stream), [])
        self.assertEqual(self.runs()[stream]["status"], "running")
        self.assertFalse([n for n in os.listdir(self.owners) if n.startswith("forged-")])  # judged and removed

        # The run ends on its own, with one completion: its own.
        self.open_gate()
        out, err = live.communicate(timeout=PATIENCE)
        self.assertEqual(live.returncode, 0, out + err)
        self.assertIn("got", out)
        done = self.completions(stream)
        self.assertEqual(len(done), 1, done)
        self.assertEqual((done[0]["source"], done[0]["kind"]["data"]["success"], done[0]["correlation_id"]),
                         ("engine", True, claim["correlation"]))


if __name__ == "__main__":
    unittest.main()
