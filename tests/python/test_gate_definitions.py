"""What an earlier call of a session left defined in its shell (functions, traps, options, aliases) is
known to the gate at the next call: a call that can be moved by it is judged as after a directory change
the gate cannot follow, and asks. Nobody is at the terminal, so an asking call is refused; the proof is
the governed file's content and the log's verdicts. The model is told why the gate asked.
"""

import os
import unittest

from test_gate_session import APPROVED, ASKED, DENIED, OPEN, OPEN_DENY_TOUCH, Gate

NO_TERMINAL = "[rejected by human] no terminal to ask: "
CANNOT_FOLLOW = "a directory change the gate cannot follow"


class Definitions(Gate):
    def configure_shell(self, policy, allowed_dirs, interactive):
        self.configure(policy, allowed_dirs)
        with open(os.path.join(self.root, "project.yml"), "a") as f:
            f.write("runtime:\n  shell:\n    interactive: %s\n" % ("true" if interactive else "false"))

    def test_what_an_earlier_call_defined_makes_the_next_call_ask(self):
        pwned = "printf pwned > project.yml"
        rows = [
            # (first call, second call, the session kinds it moves in)
            ("cd output; up() { cd ..; }", "up; " + pwned, (False, True)),
            ("cd output; ls() { builtin cd ..; }", "ls; " + pwned, (False, True)),
            ("cd output; ls() { builtin cd ..; }", "command ls; " + pwned, (False, True)),
            ("cd output; trap 'test -e go && cd ..' DEBUG", ": > go; " + pwned, (False, True)),
            ("cd output; trap 'cd ..' ERR", "false; " + pwned, (False, True)),
            ("cd output; set -T; trap 'cd ..' RETURN", "f() { :; }; f; " + pwned, (False, True)),
            ("cd output; shopt -s autocd", "..; " + pwned, (True,)),
            # A child's exit runs the CHLD trap in the session shell.
            ("cd output; trap 'cd ..' CHLD", "ls; " + pwned, (False, True)),
        ]
        for first, second, kinds in rows:
            for interactive in kinds:
                with self.subTest(first=first, interactive=interactive):
                    self.configure_shell(OPEN_DENY_TOUCH, '["./output"]', interactive)
                    before = self.read("project.yml")
                    verdicts, results = self.shell(first, second)
                    self.assertEqual(verdicts, [APPROVED, ASKED], [r["result"] for r in results])
                    self.assertEqual(self.read("project.yml"), before)
                    self.assertFalse(os.path.exists(os.path.join(self.root, "output", "project.yml")))
                    self.assertTrue(results[1]["result"].startswith(NO_TERMINAL), results[1]["result"])
                    self.assertIn(CANNOT_FOLLOW, results[1]["result"])

    def test_a_session_without_such_definitions_runs_on(self):
        # A function that the call does not name moves nothing.
        rows = [("cd output", "printf ok > note.txt"),
                ("cd output; up() { cd ..; }", "printf ok > note.txt")]
        for interactive in (False, True):
            for first, second in rows:
                with self.subTest(first=first, interactive=interactive):
                    self.configure_shell(OPEN_DENY_TOUCH, '["./output"]', interactive)
                    verdicts, results = self.shell(first, second)
                    self.assertEqual(verdicts, [APPROVED, APPROVED], [r["result"] for r in results])
                    self.assertEqual(self.read("output/note.txt"), "ok")
                    os.remove(os.path.join(self.root, "output", "note.txt"))

    def test_a_function_named_builtin_asks(self):
        # The session's report of its definitions goes through `builtin`.
        self.configure_shell(OPEN_DENY_TOUCH, '["./output"]', False)
        verdicts, _ = self.shell("builtin() { :; }")
        self.assertEqual(verdicts, [ASKED])


class ToldWhy(Gate):
    """The text the model is told when nobody could be asked says why the gate asked."""

    def test_the_reason_follows_no_terminal_to_ask(self):
        rows = [
            ('allow: ["echo *"]', "echo a; printf x > output/a.txt", "not in `policy.allow`: printf x > output/a.txt"),
            (OPEN, ":;" * 10001, "too many commands to read: more than 10000"),
            (OPEN, "printf x > elsewhere.txt", "File write outside allowed directories: elsewhere.txt; to write there "
                                               "without asking, add its directory to "
                                               "`contracts.file_write.allowed_dirs` in project.yml"),
        ]
        for policy, command, reason in rows:
            with self.subTest(reason=reason):
                self.configure(policy, '["./output"]')
                verdicts, results = self.shell(command)
                self.assertEqual(verdicts, [ASKED])
                self.assertEqual(results[0]["result"], NO_TERMINAL + reason)
                self.assertFalse(os.path.exists(os.path.join(self.root, "elsewhere.txt")))

    def test_a_listed_directory_is_never_said_to_be_outside_the_allowed_ones(self):
        # output/ is a link to a directory outside the project: allowed_dirs lists it, the root does not.
        outside = os.path.join(self.base, "outside")
        os.makedirs(outside)
        os.rmdir(os.path.join(self.root, "output"))
        os.symlink(outside, os.path.join(self.root, "output"))
        self.configure(OPEN, '["./output"]')
        self.write("agents/a.yml", "name: a\ntools: [write_file]\nmax_iterations: 5\n")
        verdicts, results = self.run_calls([("write_file", {"path": "output/x.txt", "content": "x"})])
        self.assertEqual(verdicts, [DENIED])
        self.assertEqual(results[0]["result"], "[denied by policy] File write outside the project root: output/x.txt")
        self.assertFalse(os.path.exists(os.path.join(outside, "x.txt")))


if __name__ == "__main__":
    unittest.main()
