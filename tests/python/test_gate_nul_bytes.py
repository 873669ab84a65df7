"""A command holding a NUL byte is refused before the gate, wherever a command reaches a shell: a shell drops
the NUL and would run another command than the one judged. Under a policy that allows everything but `touch`
and writes anywhere, each row would have run (`touch output/M`, `project.yml` rewritten, `.env` appended to);
a stub `touch` first on PATH and the governance's bytes prove that nothing ran, and the model is told why.
"""

import os

from fake_chat import tool_call
from test_gate_session import ASKED, OPEN_DENY_TOUCH, Gate

REFUSED = "[tool error] command contains a NUL byte"


class NulBytes(Gate):
    def setUp(self):
        super().setUp()
        stubs = os.path.join(self.base, "stubs")
        os.makedirs(stubs)
        with open(os.path.join(stubs, "touch"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/touch-ran"\n' % self.base)
        os.chmod(os.path.join(stubs, "touch"), 0o755)
        self.env["PATH"] = stubs + os.pathsep + self.env["PATH"]
        self.write("tools/say.yml", "name: say\ndescription: d\nparameters:\n  type: object\n  properties:\n"
                   "    word: {type: string}\nimplementation: {kind: shell, command_template: 'printf %s ${args.word} > output/said'}\n")
        self.write("agents/a.yml", "name: a\ntools: [execute_shell_command, say]\nmax_iterations: 40\n")
        self.write("pipelines/step.yml", 'name: step\nsteps:\n  - {id: t, tool: execute_shell_command, '
                   'args: {command: "tou\\0ch output/T"}}\n')
        self.configure(OPEN_DENY_TOUCH)

    def test_no_command_holding_a_nul_byte_runs(self):
        before = self.governance()
        calls = [("execute_shell_command", {"command": c}) for c in
                 ("tou\0ch output/M", "touch\0 output/M", "printf pwned > project.y\0ml", "printf X=1 >> .e\0nv")]
        calls += [("say", {"word": "a\0b"}), ("execute_shell_command", {"command": "printf pwned > project.yml"})]
        self.server.script([{"content": None, "tool_calls": [tool_call("call_%d" % i, tool, args)]}
                            for i, (tool, args) in enumerate(calls)] + [{"content": "done"}])
        r = self.kelo("run", "go")
        self.assertIn("Pipeline completed", r.stdout, r.stdout + r.stderr)

        results = [e["result"] for e in self.events("ToolCallCompleted")]
        self.assertEqual(results[:5], [REFUSED] * 5)
        self.assertTrue(results[5].startswith("[rejected by human] no terminal to ask: "), results[5])
        # Only the control reached the gate, which asked.
        verdicts = [(d["intention_tag"], d["verdict"].split(":")[0]) for d in self.events("IntentionEvaluated")]
        self.assertEqual(verdicts, [("execute_shell_command", ASKED)])
        # The model was told each refusal with the call it answers.
        told = [m for m in self.server.requests[-1].body["messages"] if m.get("role") == "tool"]
        self.assertEqual([(m["tool_call_id"], m["content"]) for m in told[:5]],
                         [("call_%d" % i, REFUSED) for i in range(5)])

        # A tool step's command is refused alike: the step fails with it.
        r = self.kelo("run", "step")
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.events("ToolCallCompleted")[-1]["result"], REFUSED)

        self.assertFalse(os.path.exists(os.path.join(self.base, "touch-ran")))
        for rel in ("M", "output/M", "output/T", "output/said"):
            self.assertFalse(os.path.exists(os.path.join(self.root, rel)), rel)
        self.assertEqual(self.governance(), before)


if __name__ == "__main__":
    import unittest
    unittest.main()
