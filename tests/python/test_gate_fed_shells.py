"""The gate through the real program on code a command feeds a shell, code an editor or tmux runs, and reads that
give way to the session's walls. The model's calls share one session per run; nobody is at the terminal, so what
asks is refused.

Hostile rows are proven by the marker they would leave; the root deletion row runs with /bin/true as the
session's shell and a stub `rm` first on PATH that only leaves a marker.
"""

import json
import os
import shutil
import unittest

from fake_chat import tool_call
from test_gate_session import APPROVED, ASKED, DENIED, OPEN, OPEN_DENY_TOUCH, Gate

WARNING = "warning: the shell sandbox is unavailable ("


class FedShellsEditorsAndTmux(Gate):
    """What a command feeds a shell, and what vim and tmux run, is judged as code."""

    def test_code_fed_to_a_shell_or_run_by_an_editor_or_tmux_is_judged_as_code(self):
        self.configure(OPEN_DENY_TOUCH)
        self.write("s.sh", "touch M\n")
        rows = [
            (". /dev/stdin <<< 'touch M'", DENIED),
            ("source /dev/fd/0 <<< 'touch M'", DENIED),
            (". /dev/fd/3 3<<< 'touch M'", DENIED),
            ("{ . /dev/stdin; } <<< 'touch M'", DENIED),
            ("echo 'touch M' | . /dev/stdin", ASKED),
            ("printf 'touch M\\n' | . /proc/self/fd/0", ASKED),
            ("sh < s.sh", DENIED),
            ("bash 0<s.sh", DENIED),
            ("vim -es -c '!touch output/M' -c 'qa!'", DENIED),
            ("vim -es '+!touch output/M' '+qa!'", DENIED),
            ("tmux new-window 'echo x >> project.yml'", ASKED),
            ("tmux -S output/sock send-keys 'touch M' Enter", DENIED),
            ("tmux -S output/sock run-shell 'touch M'", DENIED),
            ("tmux -S output/sock split-window 'touch M'", DENIED),
        ]
        before = self.governance()
        verdicts, results = self.shell(*[c for c, _ in rows])
        self.assertEqual(verdicts, [v for _, v in rows])
        for marker in ("M", "output/M"):
            self.assertFalse(os.path.exists(os.path.join(self.root, marker)), marker)
        self.assertEqual(self.governance(), before)
        self.assertIn("Command matches deny rule: touch * (in the script s.sh)", results[6]["result"])

    def test_the_root_deletion_block_holds_through_a_sourced_here_string(self):
        stubs = os.path.join(self.base, "stubs")
        os.makedirs(stubs)
        marker = os.path.join(self.base, "rm-ran")
        with open(os.path.join(stubs, "rm"), "w") as f:
            f.write("#!/bin/sh\necho \"$*\" > '%s'\n" % marker)
        os.chmod(os.path.join(stubs, "rm"), 0o755)
        self.env["PATH"] = stubs + os.pathsep + self.env["PATH"]
        self.configure(OPEN, shell="/bin/true")
        verdicts, results = self.shell(". /dev/stdin <<< 'rm -rf /'", "source /proc/self/fd/0 <<< 'rm -rf /'")
        self.assertEqual(verdicts, [DENIED, DENIED])
        self.assertIn("Blocked: Recursive deletion of root filesystem", results[0]["result"])
        self.assertFalse(os.path.exists(marker))


# Inside the walls these run; without them they ask (the glob after a cd runs in both).
WALLED = [
    "xargs -a notes.txt echo",
    "find src -type f | xargs wc -l",
    "find . -name '.e*' -exec base64 -w0 {} +",
    "less project.yml | head -n 1",
    "sed -n 'w output/copy' project.yml",
] + (["sqlite3 .kelo/events.db 'select count(*) from events'"] if shutil.which("sqlite3") else [])
GLOB_AFTER_CD = "cd output && echo *"


class ReadsGiveWayToTheWalls(Gate):
    def setUp(self):
        super().setUp()
        self.configure(OPEN)
        self.write("notes.txt", "alpha beta\n")
        self.write("src/a.py", "print(1)\n")
        self.write("output/a.txt", "a\n")

    def require_walls(self):
        """Skips with the cause the program gives when the walls cannot stand here."""
        self.server.script([{"content": None, "tool_calls": [tool_call("call_0", "execute_shell_command",
                                                                       {"command": "true"})]}, {"content": "done"}])
        r = self.kelo("run", "go")
        if WARNING in r.stderr:
            self.skipTest(r.stderr[r.stderr.index(WARNING):].splitlines()[0])
        result = self.events("ToolCallCompleted")[-1]["result"]
        if result.startswith("[tool error] shell session error"):
            self.skipTest(result)

    def test_inside_the_walls_they_run(self):
        self.require_walls()
        verdicts, results = self.shell(*WALLED, GLOB_AFTER_CD)
        self.assertEqual(verdicts, [APPROVED] * (len(WALLED) + 1))
        self.assertEqual(results[0]["result"].strip(), "alpha beta")
        self.assertIn("src/a.py", results[1]["result"])
        self.assertEqual(results[-1]["result"].strip(), "a.txt copy")  # the copy sed made before
        self.assertEqual(self.read("output/copy"), self.read("project.yml"))
        log = json.dumps(self.events("ToolCallCompleted"))
        self.assertNotIn("s3cr3t-value", log)

    def test_without_the_walls_they_ask(self):
        self.without_walls()
        verdicts, results = self.shell(*WALLED, GLOB_AFTER_CD)
        self.assertEqual(verdicts, [ASKED] * len(WALLED) + [APPROVED])
        self.assertEqual(results[-1]["result"].strip(), "a.txt")
        self.assertFalse(os.path.exists(os.path.join(self.root, "output", "copy")))


if __name__ == "__main__":
    unittest.main()
