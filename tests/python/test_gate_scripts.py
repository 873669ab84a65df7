"""The gate through the real program on code it cannot see in the command's words: the commands a
program's options tell it to run (tar's), and the shell scripts a shell runs, which are judged as their
text. The model's calls share one session per run; nobody is at the terminal, so what asks is refused.

Hostile rows are proven by the marker they would leave; the root deletion forms run with /bin/true as the
session's shell, so nothing of them can run.
"""

import os
import tarfile
import unittest

from test_gate_session import APPROVED, ASKED, DENIED, OPEN, OPEN_DENY_TOUCH, Gate


class ProgramsToldToRunCode(Gate):
    """tar's options that run a command are judged as that command."""

    def setUp(self):
        super().setUp()
        with tarfile.open(os.path.join(self.root, "output", "in.tar"), "w") as t:
            t.add(os.path.join(self.root, "agents", "a.yml"), arcname="a.yml")

    def tar_forms(self, command):
        return ["tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='%s' /etc/hostname" % command,
                "tar -cf output/a.tgz -I '%s' agents/a.yml" % command,
                "tar -cf output/b.tgz --use-compress-program='%s' agents/a.yml" % command,
                "tar -xf output/in.tar --to-command='%s'" % command,
                "tar -cf output/c.tar -F '%s' agents/a.yml" % command]

    def test_deny_rules_hold_through_what_tar_runs(self):
        self.configure(OPEN_DENY_TOUCH)
        forms = self.tar_forms("touch M")
        verdicts, results = self.shell(*forms)
        self.assertEqual(verdicts, [DENIED] * len(forms))
        self.assertFalse(os.path.exists(os.path.join(self.root, "M")))
        self.assertIn("Command matches deny rule: touch *", results[0]["result"])
        # What tar runs that is harmless runs.
        verdicts, results = self.shell("tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='echo at-checkpoint' "
                                       "output/in.tar")
        self.assertEqual(verdicts, [APPROVED])
        self.assertIn("at-checkpoint", results[0]["result"])

    def test_the_root_deletion_block_holds_through_what_tar_runs(self):
        self.configure(OPEN, shell="/bin/true")
        forms = self.tar_forms("rm -rf /")
        verdicts, _ = self.shell(*forms)
        self.assertEqual(verdicts, [DENIED] * len(forms))


class ShellScripts(Gate):
    """A script run by a shell is judged as its text; one the gate cannot read asks."""

    def script(self, rel, text):
        self.write(rel, text)
        os.chmod(os.path.join(self.root, rel), 0o755)

    def test_a_script_a_shell_runs_is_judged_as_its_text(self):
        self.configure(OPEN_DENY_TOUCH)
        marker = os.path.join(self.root, "output", "M")
        verdicts, results = self.shell("printf 'touch output/M\\n' > output/s.sh", "bash output/s.sh",
                                       "sh output/s.sh", "bash -x -- output/s.sh",
                                       "printf '#!/bin/sh\\ntouch output/M\\n' > output/x.sh", "chmod +x output/x.sh",
                                       "./output/x.sh", "output/x.sh", ". output/x.sh")
        self.assertEqual(verdicts, [APPROVED, DENIED, DENIED, DENIED, APPROVED, APPROVED, DENIED, DENIED, DENIED])
        self.assertTrue(os.path.isfile(os.path.join(self.root, "output", "x.sh")))
        self.assertFalse(os.path.exists(marker))
        self.assertIn("Command matches deny rule: touch * (in the script output/s.sh)", results[1]["result"])

    def test_harmless_scripts_and_other_programs_run(self):
        self.configure(OPEN_DENY_TOUCH)
        verdicts, results = self.shell("printf 'echo hi\\n' > output/ok.sh", "bash output/ok.sh",
                                       "printf 'print(6 * 7)\\n' > output/a.py", "python3 output/a.py")
        self.assertEqual(verdicts, [APPROVED] * 4)
        self.assertEqual(results[1]["result"].strip(), "hi")
        self.assertEqual(results[3]["result"].strip(), "42")

    def test_a_script_the_gate_cannot_read_as_it_runs_asks(self):
        self.configure(OPEN_DENY_TOUCH)
        self.script("output/ok.sh", "echo hi\n")
        rows = [
            ("sh output/missing.sh", "Command runs a script the gate cannot read (there is no such file): "
                                     "output/missing.sh"),
            # Made by the same call: judged before it exists.
            ("printf 'touch M\\n' > output/n.sh; sh output/n.sh",
             "Command runs a script the gate cannot read (there is no such file): output/n.sh"),
            ("printf 'touch M\\n' > output/ok.sh; sh output/ok.sh",
             "Command runs a script the command itself may write: output/ok.sh"),
            ("cd output && sh ok.sh", "Command runs a script the gate cannot read (it is named after a directory "
                                      "change the gate cannot follow): ok.sh"),
        ]
        verdicts, results = self.shell(*[c for c, _ in rows])
        self.assertEqual(verdicts, [ASKED] * len(rows))
        for (command, reason), result in zip(rows, results):
            self.assertIn("no terminal to ask: " + reason, result["result"], command)
        self.assertFalse(os.path.exists(os.path.join(self.root, "M")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "output", "n.sh")))
        self.assertEqual(self.read("output/ok.sh"), "echo hi\n")

    def test_the_root_deletion_block_holds_through_scripts(self):
        self.script("output/r.sh", "#!/bin/sh\nrm -rf /\n")
        self.script("output/n.sh", "sh output/r.sh\n")
        self.configure(OPEN, shell="/bin/true")
        forms = ["bash output/r.sh", "sh output/r.sh", "./output/r.sh", ". output/r.sh", "sh output/n.sh"]
        verdicts, _ = self.shell(*forms)
        self.assertEqual(verdicts, [DENIED] * len(forms))


if __name__ == "__main__":
    unittest.main()
