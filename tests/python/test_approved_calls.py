"""Where a call a human approved runs, through the real program: a local chat server plays the model, under
`allow: ["*"]`, `deny: ["touch *"]`, `allowed_dirs: ["output"]` and `require_approval: ["python3 *"]`.

A call asked about because the walls would refuse what it asks for (a write outside the writable roots or to the
governance, a read of the secrets they empty, a write or read the gate cannot place) runs outside them once approved,
in a shell that reads no start-up file, and its question says so; one asked about by the policy's lists alone runs
inside. A sandbox that never answers costs a call no more than its own time-out, and a shell the kernel will not run
fails to start with the kernel's answer, walls or not.
"""

import os
import shutil
import subprocess
import sys
import unittest

from fake_chat import tool_call
import kelo as kelo_package
from kelo_cli import kelo, without_walls, write_file
from processes import wait_for
from test_cli_mcp_serve import Server, text_of
from test_session_walls import WARNING, WARNING_END, Project, seconds

OUTSIDE = "runs outside the session's walls: everything on this command line can write the project and read `.env`"
PROMPT = "approve? [y/N]:"


def hanging_bwrap(directory):
    """The start of a command line whose system bwrap starts and never answers (it sleeps, marked for the test's
    clean-up); none where a stand-in cannot be put there."""
    os.makedirs(directory, exist_ok=True)
    return without_walls(directory, "script", script="#!/bin/sh\nexec sleep %s\n" % seconds(8))


class Approved(Project):
    def configure(self, runtime=""):
        super().configure(runtime)
        with open(os.path.join(self.root, "project.yml")) as f:
            text = f.read()
        self.write("project.yml", text.replace("  deny: [\"touch *\"]\n",
                                               "  deny: [\"touch *\"]\n  require_approval: [\"python3 *\"]\n"))

    def at_a_terminal(self, env, prefix=(), python=sys.executable):
        """`kelo run go` in a tmux pane with `env` added, run by `prefix`; the pane's text, a function that answers
        `y`, and the file its exit status goes to."""
        socket_name = "kelo-approved-%d" % os.getpid()
        self.addCleanup(subprocess.run, ["tmux", "-L", socket_name, "kill-server"], capture_output=True, timeout=10)
        rc = os.path.join(self.tmp.name, "rc")
        script = os.path.join(self.tmp.name, "kelo.sh")
        assignments = " ".join("%s='%s'" % kv for kv in sorted(env.items()))
        with open(script, "w") as f:
            python_path = env.get("PYTHONPATH", os.pathsep.join(sys.path))
            f.write("cd '%s'\n%s env %s PYTHONPATH='%s' '%s' -m kelo run go\necho $? > '%s.tmp'\nmv '%s.tmp' '%s'\n"
                    "sleep 600\n" % (self.root, " ".join(prefix), assignments, python_path, python, rc, rc, rc))

        def tmux(*args):
            r = subprocess.run(["tmux", "-L", socket_name, *args], capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout

        tmux("new-session", "-d", "-s", "w", "-x", "200", "-y", "50", "sh '%s'" % script)
        return (lambda: tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "w")), \
            (lambda: tmux("send-keys", "-t", "w", "y", "Enter")), rc

    def unprivileged(self):
        """How to run kelo as uid 65534, who owns the project and a HOME of its own."""
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            self.skipTest("setpriv (util-linux) is not installed")
        # The package as that user can read it, wherever the build tree lies.
        copy = os.path.join(self.tmp.name, "package")
        shutil.copytree(os.path.dirname(kelo_package.__file__), os.path.join(copy, "kelo"))
        home = os.path.join(self.tmp.name, "home")
        os.makedirs(home)
        os.chmod(self.tmp.name, 0o755)
        for d, dirs, files in os.walk(self.tmp.name):
            for name in [d] + [os.path.join(d, x) for x in dirs + files]:
                os.lchown(name, 65534, 65534)
        prefix = (setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--")
        # A Python that user may run (this one may lie in a home only root enters).
        for python in (sys.executable, "/usr/bin/python3"):
            if subprocess.run([*prefix, "env", python, "-c", ""], capture_output=True, timeout=60).returncode == 0:
                return prefix, {"PYTHONPATH": copy, "HOME": home}, python
        self.skipTest("no Python that uid 65534 may run")

    @unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
    def test_what_a_human_approves_at_a_terminal_runs_where_it_can_be_done(self):
        self.require_walls()
        home = os.path.join(self.tmp.name, "home")
        os.makedirs(home)
        self.approved_at_a_terminal((), {"HOME": home})

    @unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
    def test_the_same_as_an_unprivileged_user(self):
        if os.geteuid() != 0:
            self.skipTest("this user is unprivileged already: the test above is this one")
        prefix, env, python = self.unprivileged()
        self.script(["true"])
        r = subprocess.run([*prefix, "env", python, "-m", "kelo", "run", "go"], cwd=self.root, capture_output=True,
                           text=True, timeout=300, stdin=subprocess.DEVNULL, env=dict(self.env, **env))
        self.assertIn("Pipeline completed", r.stdout, r.stdout + r.stderr)
        if WARNING in r.stderr:
            self.skipTest("no walls for uid 65534: " + r.stderr[r.stderr.index(WARNING):].splitlines()[0])
        probe = self.events("ToolCallCompleted")[-1]["result"]
        if probe != "(no output)":
            self.skipTest("the walls do not start for uid 65534: " + probe)
        self.approved_at_a_terminal(prefix, env, python)

    def approved_at_a_terminal(self, prefix, env, python=sys.executable):
        home = env["HOME"]
        os.makedirs(os.path.join(self.root, "work"))
        # An interactive session reads ~/.bashrc; a shell where the project can be written must not.
        write_file(home, ".bashrc", "[ -w project.yml ] && echo \"$$\" >> '%s/outside-rc'\n" % home)
        self.configure("runtime:\n  shell:\n    interactive: true\n")
        # Each row: the call, whether its question says it leaves the walls.
        rows = [
            ("cd work && echo q >> ../agents/q.txt", True),
            ("F=.env; cat \"$F\"", True),
            ("sed -i 's/^name: p$/name: p # approved/' project.yml", True),
            ("python3 -c \"open('project.yml', 'a').write('listed')\"", False),
        ]
        self.script([c for c, _ in rows])
        pane, yes, rc = self.at_a_terminal(env, prefix, python)
        for k in range(1, len(rows) + 1):
            self.assertTrue(wait_for(lambda: pane().count(PROMPT) >= k, 120), pane())
            yes()
        self.assertTrue(wait_for(lambda: os.path.exists(rc), 120), pane())
        questions = pane().split("--- approval required")[1:]
        self.assertEqual(len(questions), len(rows), pane())
        for (command, leaves), question in zip(rows, questions):
            self.assertEqual(OUTSIDE in question, leaves, (command, question))
        results = [x["result"] for x in self.events("ToolCallCompleted")][-len(rows):]
        with open(os.path.join(self.root, "agents", "q.txt")) as f:
            self.assertEqual(f.read(), "q\n")
        self.assertIn("PLAIN_SETTING=visible-value", results[1])
        self.assertNotIn("tok-123", results[1])
        self.assertEqual(results[2], "(no output)")
        # Asked for by the lists alone, it ran inside the walls, which held project.yml.
        self.assertIn("Read-only file system", results[3])
        with open(os.path.join(self.root, "project.yml")) as f:
            text = f.read()
        self.assertIn("name: p # approved\n", text)
        self.assertNotIn("listed", text)
        self.assertFalse(os.path.exists(os.path.join(home, "outside-rc")))

    def test_a_sandbox_that_never_answers_costs_the_call_its_time_out(self):
        # Only root's own stand-in passes for the system's bwrap: another user's is refused at once.
        prefix = hanging_bwrap(os.path.join(self.tmp.name, "hanging")) if os.geteuid() == 0 else []
        if not prefix:
            self.skipTest("no stand-in for the system's bwrap can be put in place here")
        self.server.script([{"content": None, "tool_calls": [
            tool_call("call_%d" % i, "execute_shell_command", {"command": "echo ran %d" % i, "timeout_secs": 12})]}
            for i in range(2)] + [{"content": "done"}])
        r = kelo("run", "go", cwd=self.root, env=self.env, timeout=300, prefix=prefix)
        self.assertIn("Pipeline completed", r.stdout, r.stdout + r.stderr)
        results = [x["result"] for x in self.events("ToolCallCompleted")]
        self.assertEqual(results, ["ran 0", "ran 1"])
        # Said once while it waits, then given up for the process with its cause: the second call waits for nothing.
        self.assertEqual(r.stderr.count("note: the shell sandbox is slow to start (no answer from bwrap after 5s)\n"), 1,
                         r.stderr)
        self.assertEqual(r.stderr.count(WARNING), 1, r.stderr)
        self.assertIn(WARNING + "bwrap did not answer within 12s" + WARNING_END + "\n", r.stderr)

    def test_a_shell_that_cannot_be_run_fails_to_spawn_with_the_kernels_answer(self):
        # In the project, which the walls show (the system's /tmp they do not).
        write_file(self.root, "no-format", "echo never\n")
        write_file(self.root, "no-interpreter", "#!%s/gone\necho never\n" % self.root)
        rows = [("no-format", "Exec format error (os error 8)"),
                ("no-interpreter", "No such file or directory (os error 2)")]
        walls = self.walls_stand()
        bare = without_walls(self.tmp.name)
        for name, answer in rows:
            shell = os.path.join(self.root, name)
            os.chmod(shell, 0o755)
            self.configure("runtime:\n  shell:\n    shell_path: %s\n" % shell)
            for prefix in ([()] if walls else []) + [bare]:
                with self.subTest(shell=name, walls=prefix == ()):
                    started = len(self.events("ShellSessionStarted"))
                    _, _, results = self.run_calls(["echo never"], prefix=prefix)
                    self.assertEqual(results, ["[tool error] shell session error: failed to spawn shell: " + answer])
                    self.assertEqual(len(self.events("ShellSessionStarted")), started)
        if not walls:
            self.skipTest("the walled rows need the sandbox, which cannot be made here")

    def test_an_mcp_client_is_asked_in_the_same_words(self):
        self.require_walls()
        # Tool steps whose commands ask: one writes the governance, the other is listed by `require_approval`.
        for name, command in (("gov", "printf '# via mcp\\n' >> project.yml"),
                              ("listed", "python3 -c \\\"open('project.yml', 'a').write('listed')\\\"")):
            self.write("tools/%s.yml" % name, "name: %s\ndescription: d\nparameters: {}\n"
                       "implementation: {kind: shell, command_template: \"%s\"}\n" % (name, command))
            self.write("pipelines/%s.yml" % name, "name: %s\nexpose: {mcp: {}}\nsteps:\n  - {id: s, tool: %s}\n"
                       "output: {step: s}\n" % (name, name))
        server = Server(self.root)
        self.addCleanup(server.kill)
        server.initialize({"elicitation": {}})
        for rid, (name, leaves) in enumerate((("gov", True), ("listed", False)), 7):
            server.send({"jsonrpc": "2.0", "id": rid, "method": "tools/call", "params": {"name": name, "arguments": {}}})
            ask = server.take("elicitation/create")
            self.assertEqual(OUTSIDE in ask["params"]["message"], leaves, ask)
            server.send({"jsonrpc": "2.0", "id": ask["id"], "result": {"action": "accept",
                                                                       "content": {"decision": "approve"}}})
            result = server.wait_response(rid, timeout=120)["result"]
            if not leaves:
                self.assertIn("Read-only file system", text_of(result))
        self.assertEqual(server.finish(), 0)
        with open(os.path.join(self.root, "project.yml")) as f:
            text = f.read()
        self.assertTrue(text.endswith("\n# via mcp\n"), text)
        self.assertNotIn("listed", text)

    def walls_stand(self):
        r, _, _ = self.run_calls(["true"])
        return WARNING not in r.stderr


if __name__ == "__main__":
    unittest.main()
