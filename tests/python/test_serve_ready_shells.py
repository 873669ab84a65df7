"""`kelo serve` keeps walled shells started ahead for its project: a run's first shell call takes one that was
there before the run was requested, a new one is made for the next run, and one whose walls are no longer those a
shell started now would stand in is not handed out (nor is `kelo run`'s, started before the project had a log).

The project's webhook routes to a one-step pipeline whose shell tool prints the root's `.env*` files (inside the
walls they read as empty) and its shell's pid inside them. The shells started ahead are the serve's descendants
that run the session shell.
"""

import json
import os
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from kelo_cli import free_port, kelo, kelo_argv, kelo_env, write_file
from processes import wait_for

WARNING = "warning: the shell sandbox is unavailable ("
SHELL = [b"/bin/bash", b"--norc", b"--noprofile"]


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[1]), fields[0]


def session_shells(ancestor):
    """Live processes below `ancestor` running the session shell."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            pid = int(entry)
            parent, state = parent_of(pid)
            if argv != SHELL or state == "Z":
                continue
            for _ in range(64):  # bounded: a pid's ancestry is short
                if parent in (ancestor, 0, 1):
                    break
                parent, _ = parent_of(parent)
        except (OSError, ValueError):
            continue
        if parent == ancestor:
            out.append(pid)
    return sorted(out)


class Served(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.serves = []

    def tearDown(self):
        for proc in self.serves:
            if proc.poll() is None:
                proc.kill()
                proc.wait(30)
            proc.stderr.close()
        self.tmp.cleanup()

    def project(self, name):
        root = os.path.join(os.path.realpath(self.tmp.name), name)
        port = free_port()
        write_file(root, "project.yml",
                   "name: p\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
                   "policy: {enabled: true, allow: ['*']}\nconnectors:\n"
                   f"  - {{type: http_inbound, name: hook, port: {port}, pipeline: look,\n"
                   "     extract: {stream_id: '$.id', content: '$.text'}}\n")
        write_file(root, "tools/look.yml", "name: look\ndescription: d\nparameters: {}\n"
                   "implementation: {kind: shell, command_template: 'cat .env*; echo \"seen $$\"'}\n")
        write_file(root, "pipelines/look.yml", "name: look\nsteps:\n  - {id: s, tool: look, args: {}}\n")
        write_file(root, ".env", "OLD_SECRET=old-value-1717\n")
        return root, port

    def serve(self, root):
        """A started serve of `root` and its first shell started ahead (skips where no sandbox can be made)."""
        proc = subprocess.Popen(kelo_argv("serve", "look"), cwd=root, env=kelo_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.serves.append(proc)
        err = []
        threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True).start()
        wait_for(lambda: session_shells(proc.pid) or any(WARNING in line for line in err) or proc.poll() is not None,
                 120)
        for line in err:
            if WARNING in line:
                self.skipTest(line.strip())
        shells = session_shells(proc.pid)
        self.assertEqual(len(shells), 1, "".join(err))
        return proc, shells[0]

    def run_once(self, root, port, stream):
        """Posts one request and waits for its run's end: what its shell printed and the pids of its shells."""
        req = urllib.request.Request(f"http://127.0.0.1:{port}/", data=json.dumps({"id": stream, "text": "t"}).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as resp:
            self.assertEqual(resp.status, 200)
        db_path = os.path.join(root, ".kelo", "events.db")
        self.assertTrue(wait_for(lambda: self.events(db_path, stream, "pipeline_completed"), 120), stream)
        done = self.events(db_path, stream, "pipeline_completed")[0]
        self.assertTrue(done["success"], done)
        started = [e["pid"] for e in self.events(db_path, None, "shell_session_started") if e["stream_id"] == stream]
        return done["final_output"], started

    @staticmethod
    def events(db_path, stream, kind):
        db = sqlite3.connect(db_path, timeout=30)
        try:
            query = "SELECT data FROM events WHERE kind_tag = ?" + (" AND stream_id = ?" if stream else "")
            rows = db.execute(query + " ORDER BY id", (kind, stream) if stream else (kind,)).fetchall()
        finally:
            db.close()
        return [json.loads(data)["kind"]["data"] for (data,) in rows]

    def test_each_run_takes_a_shell_started_before_its_request_and_never_one_a_run_had(self):
        root, port = self.project("p")
        proc, first = self.serve(root)
        output, started = self.run_once(root, port, "r1")
        self.assertEqual((output, started), ("seen 2", [first]))
        # The next one was started for the runs to come, and the next run takes it.
        self.assertTrue(wait_for(lambda: [p for p in session_shells(proc.pid) if p != first], 120))
        second = [p for p in session_shells(proc.pid) if p != first]
        self.assertEqual(len(second), 1, second)
        output, started = self.run_once(root, port, "r2")
        self.assertEqual((output, started), ("seen 2", second))

    def test_a_shell_started_before_its_walls_changed_is_not_handed_out(self):
        def replace_env(root):
            with open(os.path.join(root, ".env.new"), "w") as f:
                f.write("NEW_SECRET=new-value-2929\n")
            os.rename(os.path.join(root, ".env.new"), os.path.join(root, ".env"))

        def add_env_file(root):
            with open(os.path.join(root, ".env.local"), "w") as f:
                f.write("LOCAL_SECRET=local-value-3939\n")

        for name, change in (("env-replaced", replace_env), ("env-added", add_env_file)):
            with self.subTest(name):
                root, port = self.project(name)
                _, ahead = self.serve(root)
                change(root)
                output, started = self.run_once(root, port, "r1")
                # A shell of its own, in walls that hold the new file: it reads as empty.
                self.assertEqual(output, "seen 2")
                self.assertEqual(len(started), 1)
                self.assertNotEqual(started[0], ahead)
                # The one started ahead was ended, unannounced.
                self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{ahead}/cmdline") or
                                         parent_of(ahead)[1] == "Z", 60))


    def test_a_writable_root_holds_its_absent_governance_only_while_the_serve_keeps_a_shell(self):
        root, _ = self.project("writable")
        with open(os.path.join(root, "project.yml"), "a") as f:
            f.write("contracts: {file_write: {allowed_dirs: ['']}}\n")
        before = sorted(os.listdir(root))
        proc, _ = self.serve(root)
        # The shell started ahead stands in walls that hold the names the project lacks.
        self.assertTrue(os.path.isdir(os.path.join(root, ".venv")))
        self.assertTrue(os.path.isdir(os.path.join(root, "agents")))
        # A run of another process beside it, in walls of its own: its end leaves them to the serve's shell.
        r = kelo("run", "look", cwd=root, timeout=120)
        self.assertIn("Pipeline completed", r.stdout, r.stdout + r.stderr)
        self.assertTrue(os.path.isdir(os.path.join(root, ".venv")))
        proc.terminate()
        proc.wait(60)
        # What is left is the log kelo made for itself.
        self.assertEqual(sorted(os.listdir(root)), sorted(before + [".kelo"]))

    def test_the_first_run_of_a_project_does_not_see_the_log_made_after_its_shell_started(self):
        # `kelo run` starts its shell once the pipeline is read, before the log (and so `.kelo`) is made.
        for n in range(3):  # the log's making and the shell's start race: a few fresh projects
            root, _ = self.project(f"fresh{n}")
            write_file(root, "tools/look.yml", "name: look\ndescription: d\nparameters: {}\n"
                       "implementation: {kind: shell, command_template: 'echo \"log: [$(ls .kelo)]\"'}\n")
            r = kelo("run", "look", cwd=root, timeout=120)
            self.assertIn("Pipeline completed", r.stdout, r.stdout + r.stderr)
            if WARNING in r.stderr:
                self.skipTest(r.stderr[r.stderr.index(WARNING):].splitlines()[0])
            self.assertTrue(os.path.exists(os.path.join(root, ".kelo", "events.db")))
            self.assertIn("log: []", r.stdout)
            self.assertNotIn("events.db", r.stdout)


if __name__ == "__main__":
    unittest.main()
