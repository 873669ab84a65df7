"""No socket out of the walls but the network, through the real program: a tmux server this test starts (which
would run anything it is asked, outside the walls) is reachable from here and from no call of a walled session,
while TCP to 127.0.0.1 works there. A local chat server plays the model under `allow: ["*"]`."""

import os
import shutil
import subprocess
import tempfile
import unittest

from fake_chat import ChatServer, tool_call
from kelo_cli import kelo, kelo_env, write_file

WARNING = "warning: the shell sandbox is unavailable ("


@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class SessionSockets(unittest.TestCase):
    def setUp(self):
        self.server = ChatServer()
        self.addCleanup(self.server.close)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = os.path.realpath(tmp.name)
        self.root = os.path.join(self.tmp, "p")
        write_file(self.root, "agents/a.yml", "name: a\ntools: [execute_shell_command]\n")
        write_file(self.root, "pipelines/go.yml", "name: go\nsteps:\n  - id: s\n    agent: a\n    task: go\n")
        write_file(self.root, "project.yml",
                   "name: p\nllm:\n  provider: openai\n  model: m\n  base_url: http://127.0.0.1:%d/v1\n"
                   "  api_key: sk-test\npolicy:\n  enabled: true\n  allow: [\"*\"]\n" % self.server.server_port)
        self.sock = os.path.join(self.tmp, "tmux.sock")
        env = dict(os.environ)
        env.pop("TMUX", None)
        self.tmux_env = env
        self.tmux("new-session", "-d", "-s", "kelo-sockets", "sleep 600")
        self.addCleanup(subprocess.run, ["tmux", "-S", self.sock, "kill-server"], env=env, capture_output=True,
                        timeout=60)

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-S", self.sock, *args], env=self.tmux_env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_no_unix_socket_of_the_machine_but_the_network(self):
        marker = os.path.join(self.tmp, "marker")
        self.assertEqual(self.tmux("display-message", "-p", "reached"), "reached\n")
        calls = [
            "python3 -c \"import socket; socket.socket(socket.AF_UNIX).connect('%s')\"" % self.sock,
            "python3 -c \"import subprocess; r = subprocess.run(['tmux', '-S', '%s', 'run-shell', 'touch %s'], "
            "capture_output=True, text=True); print(r.returncode, r.stderr)\"" % (self.sock, marker),
            "python3 -c \"import os, socket; socket.create_connection(('127.0.0.1', %d)); print('tcp', "
            "os.environ.get('TMUX'))\"" % self.server.server_port,
        ]
        self.server.script([{"content": None, "tool_calls": [tool_call("c%d" % i, "execute_shell_command",
                                                                       {"command": c})]}
                            for i, c in enumerate(calls)] + [{"content": "done"}])
        # kelo itself runs in a pane of that server, as far as its environment tells.
        r = kelo("run", "go", cwd=self.root, env=kelo_env(TMUX="%s,1,0" % self.sock, TMUX_PANE="%0"), timeout=300)
        self.assertIn("Pipeline completed successfully", r.stdout, r.stdout + r.stderr)
        if WARNING in r.stderr:
            self.skipTest(r.stderr[r.stderr.index(WARNING):].splitlines()[0])
        results = [m["content"] for m in self.server.requests[-1].body["messages"] if m["role"] == "tool"]
        self.assertEqual(len(results), 3, results)
        self.assertIn("PermissionError: [Errno 13] Permission denied", results[0])
        self.assertTrue(results[1].startswith("1 ") and "(Permission denied)" in results[1], results[1])
        self.assertEqual(results[2], "tcp None")
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.tmux("list-windows", "-F", "#{window_index}"), "0\n")


if __name__ == "__main__":
    unittest.main()
