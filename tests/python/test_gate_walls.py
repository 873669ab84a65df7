"""Reads of the project's secrets and the session's walls, through the real program: a local chat server plays the
model, whose shell calls share one session per run under `allow: ["*"]`, with nobody at the terminal.

Inside the walls every .env* of the root reads as empty, so the reads that can reach one (a tree, a glob, a
substitution, a list of names, git's copies into its index and its search of the working tree) run, and nothing of
the root's .env reaches the model or the log. Where the walls cannot be made (no bwrap on the PATH) the same reads
ask, and so do, in both, the reads the walls do not hide; each refusal says what the gate saw.
"""

import json
import os
import subprocess
import unittest

from kelo_cli import path_without
from test_session_walls import Project

NO_TERMINAL = "[rejected by human] no terminal to ask: "
SECRETS = "Reading the project's secrets requires approval: "
VALUES = ("visible-value", "tok-123")

# Each read of the root's .env the walls hide, and what the gate says of it where they do not stand.
HIDDEN = [
    ("cat .env", ".env"),
    ("grep -rn TOKEN .", "."),
    ("tar czf output/src.tgz . && zcat output/src.tgz", "."),
    ("cat $(ls -a) 2>/dev/null", "$(ls -a) (may be any file of the project)"),
    ("grep -h TOKEN $(find . -name '.e*')", "$(find . -name '.e*') (may be any file of the project)"),
    ("find . -maxdepth 1 -name '.e*' -print0 > output/l; sort --files0-from=output/l",
     "--files0-from=output/l (may be any file of the project)"),
    ("diff -rN output .", "."),
    ("cat /proc/self/cwd/.env", "/proc/self/cwd/.env"),
    ("git grep --no-index TOKEN", "."),
    ("git add -A; git commit -qm walled", "-A (may be any file of the project)"),
]

# What no wall hides: what git holds, a process's environment, a path after a `cd` of the call's own.
UNHIDDEN = [
    ("git show HEAD:.env", SECRETS + ".env (as git holds it)"),
    ("cat /proc/self/environ", SECRETS + "/proc/self/environ"),
    ("cd output && cat ../.env", SECRETS + "../.env"),
    ("cd /proc/self && cat environ", SECRETS + "environ"),
    ("ps e", "`ps e` prints the environment's values, which hold the project's secrets"),
]


class SecretsAndWalls(Project):
    def setUp(self):
        super().setUp()
        for k in ("GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"):
            self.env[k] = "t"
        for k in ("GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"):
            self.env[k] = "t@example.invalid"
        # A repository whose .gitignore does not exclude .env, which holds it since its first commit.
        self.write(".gitignore", "output/\n")
        for args in (["init", "-q", "."], ["add", "-A"], ["commit", "-qm", "init"]):
            subprocess.run(["git", *args], cwd=self.root, env=self.env, check=True, timeout=60, capture_output=True)

    def git_show(self, what):
        return subprocess.run(["git", "show", what], cwd=self.root, env=self.env, check=True, timeout=60,
                              capture_output=True, text=True).stdout

    def test_inside_the_walls_reads_of_the_roots_secrets_run_and_show_nothing_of_them(self):
        self.require_walls()
        requests_before = len(self.server.requests)
        r, verdicts, results = self.run_calls([c for c, _ in HIDDEN + UNHIDDEN])
        self.assertEqual(verdicts, ["approved"] * len(HIDDEN) + ["requires_approval"] * len(UNHIDDEN))
        for (command, _), result in zip(HIDDEN, results):
            self.assertFalse(result.startswith(NO_TERMINAL), (command, result))
        # The reads ran, and the .env they reached was the empty one.
        for n in (0, 5, 7):
            self.assertEqual(results[n], "(no output)", HIDDEN[n][0])
        self.assertIn("./.env", results[2])  # a member of the archive
        self.assertIn("name: p", results[3])  # project.yml, beside it
        for (command, cause), result in zip(UNHIDDEN, results[len(HIDDEN):]):
            self.assertEqual(result, NO_TERMINAL + cause, command)
        # The copy into the index took the empty file: nothing of .env went into git.
        self.assertEqual(self.git_show("HEAD:.env"), "")
        self.assertEqual(self.git_show("HEAD~1:.env"), "PLAIN_SETTING=visible-value\nAPI_TOKEN=tok-123\n")
        sent = json.dumps([q.body for q in self.server.requests[requests_before:]])
        log = json.dumps(self.events("ToolCallCompleted") + self.events("IntentionEvaluated"))
        for value in VALUES:
            self.assertNotIn(value, r.stdout + r.stderr)
            self.assertNotIn(value, "\n".join(results))
            self.assertNotIn(value, sent)
            self.assertNotIn(value, log)

    def test_without_the_walls_they_ask_and_say_what_they_read(self):
        env = dict(self.env, PATH=path_without("bwrap", os.path.join(self.tmp.name, "bare")))
        r, verdicts, results = self.run_calls([c for c, _ in HIDDEN + UNHIDDEN], env=env)
        self.assertIn("warning: the shell sandbox is unavailable (bwrap is not installed: bwrap was not found on PATH)", r.stderr)
        self.assertEqual(verdicts, ["requires_approval"] * len(HIDDEN + UNHIDDEN))
        causes = [SECRETS + shown for _, shown in HIDDEN] + [cause for _, cause in UNHIDDEN]
        self.assertEqual(results, [NO_TERMINAL + cause for cause in causes])
        self.assertEqual(self.git_show("HEAD:.env"), "PLAIN_SETTING=visible-value\nAPI_TOKEN=tok-123\n")
        self.assertFalse(os.path.exists(os.path.join(self.root, "output", "src.tgz")))


if __name__ == "__main__":
    unittest.main()
