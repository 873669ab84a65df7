"""The gate through the real program, for what is at stake in a call: a `cd` moves the paths of its own shell
only, quoted text and git's operands are data, `cd ~` goes where `cd` alone goes. One run, one session, no
terminal; stubs first on PATH prove what ran.
"""

import os
import subprocess
import unittest

from test_gate_session import APPROVED, ASKED, OPEN_DENY_TOUCH, Gate


class NothingAtStake(Gate):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.base, "home")
        os.makedirs(self.home)
        self.env["HOME"] = self.home
        stubs = os.path.join(self.base, "stubs")
        # The stubs' marks go where a command inside the walls may write.
        self.marks = os.path.join(self.root, "output")
        os.makedirs(stubs)
        for name in ("pytest", "touch"):
            with open(os.path.join(stubs, name), "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "$*" > "%s/%s-ran"\n' % (self.marks, name))
            os.chmod(os.path.join(stubs, name), 0o755)
        self.env["PATH"] = stubs + os.pathsep + self.env["PATH"]
        for args in (["init", "-q", "."], ["add", "-A"], ["commit", "-qm", "init"]):
            subprocess.run(["git", *args], cwd=self.root, check=True, env=self.env, timeout=60, capture_output=True)

    def test_calls_that_ask_only_where_something_is_at_stake(self):
        # The repository is writable inside the walls (a commit), as a project that lists it has it.
        self.configure(OPEN_DENY_TOUCH, '["./output", "./.git"]')
        before = self.governance()
        scoped = ["( cd .. )", "cd .. | true", "(cd ..) & wait", 'echo "$(cd .. && pwd)"', "x=$(cd ..)", "cd ."]
        rows = [("%s; printf ok > output/note%d.txt" % (cd, i), APPROVED) for i, cd in enumerate(scoped)] + [
            ("( cd .. && printf x > project.yml )", ASKED),
            ("git commit -q -m 'touch up docs' --allow-empty", APPROVED),
            ("pytest -k touch --co -q", APPROVED),
            ("git commit -q -m 'touch M' --allow-empty", APPROVED),
            ("mkdir -p output/x && cd output/x && pwd", APPROVED),
            ("printf ok > note.txt", APPROVED),
            ("cd ~ && pwd", APPROVED),
        ]
        verdicts, results = self.shell(*[c for c, _ in rows])
        self.assertEqual(verdicts, [v for _, v in rows])
        for (command, verdict), result in zip(rows, results):
            if verdict == APPROVED:
                self.assertFalse(result["is_error"], (command, result["result"]))
        for i in range(len(scoped)):
            self.assertEqual(self.read("output/note%d.txt" % i), "ok")
        self.assertFalse(os.path.exists(os.path.join(self.base, "project.yml")))
        self.assertEqual(self.governance(), before)
        log = subprocess.run(["git", "log", "--format=%s"], cwd=self.root, env=self.env, capture_output=True,
                             text=True, timeout=60, check=True).stdout.splitlines()
        self.assertEqual(log[:2], ["touch M", "touch up docs"])
        with open(os.path.join(self.marks, "pytest-ran")) as f:
            self.assertEqual(f.read(), "-k touch --co -q\n")
        self.assertFalse(os.path.exists(os.path.join(self.marks, "touch-ran")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "M")))
        self.assertIn(os.path.join(self.root, "output", "x"), results[-3]["result"])
        self.assertEqual(self.read("output/x/note.txt"), "ok")
        self.assertIn(self.home, results[-1]["result"])


if __name__ == "__main__":
    unittest.main()
