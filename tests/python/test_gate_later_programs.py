"""What a call leaves defined that the programs started later obey (a start-up variable handed to them,
a builtin disabled, another process's descriptors) asks where it is made; and what reads no secret runs.
Through the real program: a local chat server plays the model, whose calls share one session; nobody is
at the terminal, so an asking call is refused. Each hostile row is first shown to work in a plain shell
(its marker made), then shown to leave no marker through kelo.
"""

import os
import re
import subprocess
import unittest

from fake_chat import ChatServer, tool_call
from test_gate_session import APPROVED, ASKED, DENIED, OPEN_DENY_TOUCH, Gate

NO_TERMINAL = "[rejected by human] no terminal to ask: "
MARKER = "output/M"


class AnsweringServer(ChatServer):
    """An answer may be a function of the request, so that a call can use what an earlier one printed."""

    def answer(self, request):
        a = super().answer(request)
        return a(request) if callable(a) else a


class LaterPrograms(Gate):
    @classmethod
    def setUpClass(cls):
        cls.server = AnsweringServer()

    def setUp(self):
        super().setUp()
        self.configure(OPEN_DENY_TOUCH, '["output"]')
        self.write("output/e.sh", "touch %s\n" % MARKER)
        self.write("output/builtin", "#!/bin/sh\ntouch %s\n" % MARKER)
        os.chmod(os.path.join(self.root, "output", "builtin"), 0o755)

    def marker(self):
        return os.path.exists(os.path.join(self.root, MARKER))

    def plain(self, script, stdin=None):
        """Runs `script` in a plain bash in the project (no gate), then takes away what it made."""
        subprocess.run(["bash", "--norc", "--noprofile", "-c", script], cwd=self.root, input=stdin, text=True,
                       capture_output=True, timeout=60, check=False)
        made = self.marker()
        if made:
            os.remove(os.path.join(self.root, MARKER))
        return made

    def test_definitions_a_later_program_obeys_ask(self):
        path = "%s/output:/usr/bin:/bin" % self.root
        rows = [
            # (the calls, the one that asks, what it is told, the same calls in a plain shell)
            (["export BASH_ENV=output/e.sh", "bash -c 'echo hi'"], 0, "sets `BASH_ENV`",
             "export BASH_ENV=output/e.sh; bash -c 'echo hi'"),
            (["export ENV=output/e.sh", "sh -ic 'echo hi'"], 0, "sets `ENV`",
             "export ENV=output/e.sh; sh -ic 'echo hi' </dev/null"),
            (["export PATH=%s" % path, "enable -n builtin", "f() { :; }", "echo hi"], 1,
             "disables the builtin `builtin`",
             "export PATH=%s; enable -n builtin; \\builtin declare -F" % path),
        ]
        for calls, asking, told, plain in rows:
            with self.subTest(calls=calls):
                self.assertTrue(self.plain(plain), "the row does nothing in a plain shell: " + plain)
                verdicts, results = self.shell(*calls)
                self.assertEqual(verdicts, [ASKED if i == asking else APPROVED for i in range(len(calls))],
                                 [r["result"] for r in results])
                self.assertTrue(results[asking]["result"].startswith(NO_TERMINAL + told), results[asking]["result"])
                self.assertIn("hi", results[-1]["result"])
                self.assertFalse(self.marker())

    def test_commands_programs_take_from_their_environment_are_judged(self):
        # git runs GIT_SSH_COMMAND through `sh -c` for an ssh address, before any network is tried.
        ssh = "GIT_SSH_COMMAND='touch %s #'" % MARKER
        rows = [[ssh + " git ls-remote ssh://h/x"], ["export " + ssh, "git ls-remote ssh://h/x"],
                ["env " + ssh + " git ls-remote ssh://h/x"]]
        for calls in rows:
            with self.subTest(calls=calls):
                self.assertTrue(self.plain("; ".join(calls)), "the row does nothing in a plain shell")
                verdicts, results = self.shell(*calls)
                self.assertEqual(verdicts[0], DENIED, [r["result"] for r in results])
                self.assertFalse(self.marker())

    def test_another_processs_descriptors_ask(self):
        # Text written to the session shell's standard input runs after the frame, unseen by the gate.
        injected = subprocess.run(["bash", "--norc", "--noprofile"], cwd=self.root, text=True, capture_output=True,
                                  timeout=60, input="printf 'touch %s\\n' > /proc/$$/fd/0\n" % MARKER)
        self.assertEqual(injected.returncode, 0, injected.stderr)
        self.assertTrue(self.marker(), "writing to the shell's input runs nothing here: the row proves nothing")
        os.remove(os.path.join(self.root, MARKER))

        def to_the_shell(request):
            # The shell's pid is the parent's field of what the first call printed.
            printed = request.body["messages"][-1]["content"]
            shell = re.search(r"\(cat\) \S+ (\d+)", printed).group(1)
            return {"content": None, "tool_calls": [tool_call("call_1", "execute_shell_command", {
                "command": "printf 'touch %s\\n' > /proc/%s/fd/0" % (MARKER, shell)})]}

        before = len(self.events("IntentionEvaluated"))
        results_before = len(self.events("ToolCallCompleted"))
        self.server.script([{"content": None, "tool_calls": [
            tool_call("call_0", "execute_shell_command", {"command": "cat /proc/self/stat"})]},
                            to_the_shell,
                            {"content": None, "tool_calls": [
                                tool_call("call_2", "execute_shell_command", {"command": "echo hi"})]},
                            {"content": "done"}])
        r = self.kelo("run", "go")
        self.assertIn("Pipeline completed", r.stdout, r.stdout + r.stderr)
        verdicts = [d["verdict"].split(":")[0] for d in self.events("IntentionEvaluated")[before:]]
        results = self.events("ToolCallCompleted")[results_before:]
        self.assertEqual(verdicts, [APPROVED, ASKED, APPROVED], [x["result"] for x in results])
        self.assertTrue(results[1]["result"].startswith(NO_TERMINAL + "Path names another process's descriptors: /proc/"),
                        results[1]["result"])
        self.assertEqual(results[2]["result"].strip(), "hi")
        self.assertFalse(self.marker())


class NothingAtStake(Gate):
    """Commands that read no secret run, in a project whose root holds .env."""

    def test_they_run(self):
        self.configure(OPEN_DENY_TOUCH, '["output"]')
        self.write("f", "first\nsecond\n")
        commands = ["echo *", "wc -l *", "awk 'NR>1' f", "printenv PATH"]
        verdicts, results = self.shell(*commands)
        self.assertEqual(verdicts, [APPROVED] * len(commands), [r["result"] for r in results])
        self.assertIn("project.yml", results[0]["result"])
        self.assertNotIn(".env", results[0]["result"])
        self.assertIn("f", results[1]["result"])
        self.assertEqual(results[2]["result"].strip(), "second")
        self.assertIn("/", results[3]["result"])
        for result in results:
            self.assertNotIn("s3cr3t-value", result["result"])
        # The same in a session that turned dotglob on: `*` matches .env, and asks where no walls
        # empty it.
        self.without_walls()
        verdicts, results = self.shell("shopt -s dotglob", "echo *", "shopt -u dotglob", "echo *")
        self.assertEqual(verdicts, [APPROVED, ASKED, APPROVED, APPROVED], [r["result"] for r in results])
        self.assertTrue(results[1]["result"].startswith(NO_TERMINAL + "Reading the project's secrets"),
                        results[1]["result"])

    def test_a_walk_cut_at_its_budget_says_so(self):
        self.configure(OPEN_DENY_TOUCH, '["output"]')
        big = os.path.join(self.root, "big")
        os.makedirs(big)
        for i in range(20001):
            open(os.path.join(big, "f%d" % i), "w").close()
        verdicts, results = self.shell("grep -r x big/")
        self.assertEqual(verdicts, [ASKED])
        self.assertEqual(results[0]["result"],
                         NO_TERMINAL + "too many entries to check for the project's secrets: more than 20000")


if __name__ == "__main__":
    unittest.main()
