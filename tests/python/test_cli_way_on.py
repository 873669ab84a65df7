"""Messages that say what to do, through the real program: the fixed text stays, and the way on
follows it on a `hint:` line or after it."""

import contextlib
import os
import socket
import subprocess
import sys
import textwrap
import threading
import unittest

from test_cli_causes import Project, kelo

KNOWN_TOOLS = "execute_shell_command, write_file, read_file, write_memory, spawn_sub_agent"


def hint_line(stderr):
    """The line that begins "hint: " (exactly one is expected)."""
    hints = [line for line in stderr.splitlines() if line.startswith("hint: ")]
    assert len(hints) == 1, stderr
    return hints[0]


class UnknownNames(unittest.TestCase):
    def test_each_names_the_nearest_and_the_known_names(self):
        # (files written, the file and message of the error, the start of the hint)
        cases = [
            ({"pipelines/t.yml": "name: t\nsteps:\n  - {id: s, tool: web_serch}\n"},
             "pipelines/t.yml: tool step `s` references unknown tool `web_serch`",
             f"hint: did you mean `web_search`? known tools: {KNOWN_TOOLS}, "),
            ({"pipelines/t.yml": "name: t\nsteps:\n  - {id: s, agent: defualt, task: hi}\n"},
             "pipelines/t.yml: step `s` references unknown agent `defualt`",
             "hint: did you mean `default`? available agents: default"),
            ({"agents/default.yml": "name: default\ntools: [websearch]\n"},
             "agents/default.yml: agent `default` references unknown tool `websearch`",
             f"hint: did you mean `web_search`? known tools: {KNOWN_TOOLS}, "),
            # Nothing near: the known names alone.
            ({"pipelines/t.yml": "name: t\nsteps:\n  - {id: s, tool: zzzzzzzzzzzz}\n"},
             "pipelines/t.yml: tool step `s` references unknown tool `zzzzzzzzzzzz`",
             f"hint: known tools: {KNOWN_TOOLS}, "),
            # A plain function of that name in tools/: the file and the decorator it lacks.
            ({"tools/plain.py": "def helper():\n    pass\n\n\ndef plain(text: str) -> str:\n    return text\n",
              "pipelines/t.yml": "name: t\nsteps:\n  - {id: s, tool: plain, args: {text: x}}\n"},
             "pipelines/t.yml: tool step `s` references unknown tool `plain`",
             "hint: tools/plain.py defines `plain` without the `@tool` decorator: put `@tool` (from kelo import "
             f"tool) on the line above `def plain`. known tools: {KNOWN_TOOLS}, "),
            # Decorated by something else: not called undecorated.
            ({"tools/plain.py": "import functools\n\n\n@functools.lru_cache(\n    maxsize=2,\n)\n"
                                "def plain(text: str) -> str:\n    return text\n",
              "pipelines/t.yml": "name: t\nsteps:\n  - {id: s, tool: plain, args: {text: x}}\n"},
             "pipelines/t.yml: tool step `s` references unknown tool `plain`",
             f"hint: known tools: {KNOWN_TOOLS}, "),
            # The missing step comes before any depends_on advice.
            ({"pipelines/t.yml": "name: t\nsteps:\n"
                                 "  - {id: search, tool: write_file, args: {path: output/a, content: x}}\n"
                                 "  - id: b\n    tool: write_file\n    depends_on: [search]\n"
                                 "    args: {path: output/b, content: \"${steps.serach.output}\"}\n"},
             "pipelines/t.yml: tool step `b` references unknown step `${steps.serach.output}`",
             "hint: no step `serach`; did you mean `search`? available steps: b, search"),
            # A step that exists but is not listed keeps the depends_on advice.
            ({"pipelines/t.yml": "name: t\nsteps:\n"
                                 "  - {id: search, tool: write_file, args: {path: output/a, content: x}}\n"
                                 "  - id: b\n    tool: write_file\n"
                                 "    args: {path: output/b, content: \"${steps.search.output}\"}\n"},
             "pipelines/t.yml: tool step `b` references `${steps.search.output}` in args but `search` is not in "
             "depends_on",
             "hint: add `search` to step `b`'s depends_on list"),
        ]
        for files, error, hint in cases:
            with self.subTest(error=error):
                p = Project(self)
                for rel, text in files.items():
                    p.write(rel, text)
                r = kelo("run", "save", cwd=p.root)
                self.assertEqual(r.returncode, 1, r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(lines[-2], f"error: failed to load project: validation error in {error}")
                self.assertTrue(lines[-1].startswith(hint), lines[-1])
                if "known tools" in hint:
                    names = lines[-1].split("known tools: ", 1)[1].split(", ")
                    self.assertEqual(sorted(names[5:]), ["web_scrape", "web_search"])


class UnresolvedPlaceholders(unittest.TestCase):
    def test_the_line_and_where_to_set_it_or_the_nearest_name(self):
        env_llm = "llm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\", api_key: ${env.%s}}\n"
        cases = [
            ("project.yml", "name: proj\n" + env_llm % "OPENAI_API_KEY",
             "`${env.OPENAI_API_KEY}` at line 2 reads the environment variable OPENAI_API_KEY, which is not set: "
             "set it in the project's `.env` file or in the environment", "env.OPENAI_API_KEY"),
            ("project.yml", "name: proj\n" + env_llm % "OPENAI_API_KEY" +
             "connectors:\n  - type: http_inbound\n    name: webhook\n    port: 8787\n    path: /hook\n"
             "    auth: {type: bearer, token: \"${env.WEBHOOK_TOKEN}\"}\n    pipeline: save\n",
             "`${env.WEBHOOK_TOKEN}` at line 8 reads the environment variable WEBHOOK_TOKEN, which is not set: set "
             "it in the project's `.env` file or in the environment", "env.WEBHOOK_TOKEN"),
            ("pipelines/ask.yml", "name: ask\ninputs:\n  - {name: topic}\nsteps:\n"
                                  "  - {id: a, agent: default, task: \"about ${input.topic}\"}\n",
             "`${input.topic}` at line 5: did you mean `${inputs.topic}`?", "input.topic"),
            ("pipelines/ask.yml", "name: ask\nsteps:\n  - {id: a, agent: default, task: \"${project.nme}\"}\n",
             "`${project.nme}` at line 3: did you mean `${project.name}`?", "project.nme"),
        ]
        env = {"OPENAI_API_KEY": "k"}
        for rel, text, hint, name in cases:
            with self.subTest(name=name):
                p = Project(self)
                p.write(rel, text)
                unset = {k: v for k, v in os.environ.items() if k not in ("OPENAI_API_KEY", "WEBHOOK_TOKEN")}
                if name != "env.OPENAI_API_KEY":
                    unset.update(env)
                r = subprocess.run([sys.executable, "-m", "kelo", "run", "ask"], cwd=p.root, env=unset,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.splitlines()[-2:], [
                    f"error: failed to load project: unresolved template variable `${{{name}}}` in "
                    f"{os.path.join(p.root, rel)}",
                    f"hint: {hint}"])


class ResumeUnknownRun(unittest.TestCase):
    def test_an_id_not_in_the_log_points_at_the_raw_listing(self):
        p = Project(self)
        self.assertEqual(kelo("run", "save", cwd=p.root).returncode, 0)
        for extra in (["--dry-run"], []):
            with self.subTest(extra=extra):
                r = kelo("resume", "pipeline-save-nosuchrun", "--from-step", "s", *extra, cwd=p.root)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.splitlines()[-2:], [
                    "error: parent stream 'pipeline-save-nosuchrun' has no events",
                    "hint: no run of this project's log has the id 'pipeline-save-nosuchrun'. `kelo runs --raw` "
                    "lists the runs with their whole stream_id."])


class ShellOutsideTheAllowList(unittest.TestCase):
    def test_nobody_to_ask_is_said_and_an_answer_is_still_a_human_refusal(self):
        p = Project(self)
        p.write("project.yml", "name: proj\nllm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\", "
                               "api_key: k}\npolicy: {enabled: true, allow: [\"echo *\"]}\n")
        marker = os.path.join(p.parent, "ran")
        p.write("pipelines/sh.yml", "name: sh\nsteps:\n"
                                    f"  - {{id: s, tool: execute_shell_command, args: {{command: \"touch {marker}\"}}}}\n")
        cases = [
            # Nothing on standard input: nobody was there to ask.
            ({"stdin": subprocess.DEVNULL},
             "[rejected by human] no terminal to ask: not in `policy.allow`: touch " + marker),
            # An answer that refuses, from a pipe: a refusal as before.
            ({"input": "n\n"}, "[rejected by human]"),
        ]
        for stdin, result in cases:
            with self.subTest(result=result):
                r = subprocess.run([sys.executable, "-m", "kelo", "run", "sh"], cwd=p.root, **stdin,
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.splitlines()[-1], f"error: deterministic tool step 's' failed: {result}")
                self.assertFalse(os.path.exists(marker))


class RawPeer:
    """A TCP server on 127.0.0.1 that answers every connection with fixed bytes once the request
    head (and its body) has arrived, then closes it."""

    def __init__(self, test, reply):
        self.reply = reply
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                got = b""
                with contextlib.suppress(OSError):
                    while b"\r\n\r\n" not in got:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                    head, _, body = got.partition(b"\r\n\r\n")
                    length = 0
                    for line in head.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":", 1)[1])
                    while len(body) < length:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        body += chunk
                    conn.sendall(self.reply)

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(30)


class ReplyThatIsNotHttp(unittest.TestCase):
    def test_is_an_error_sending_the_request(self):
        replies = {
            "garbage text": b"hello, this is not HTTP\r\n\r\n",
            "unknown version": b"HTTP/7.3 200 OK\r\nContent-Length: 2\r\n\r\nok",
            "binary bytes": b"\x00\x01\x02\xff\xfe\x80\r\n\r\n\x1b\x00",
        }
        for name, reply in replies.items():
            with self.subTest(reply=name):
                peer = RawPeer(self, reply)
                base_url = f"http://127.0.0.1:{peer.port}/v1"
                p = Project(self, base_url)
                r = kelo("run", "ask", cwd=p.root)
                self.assertEqual(r.returncode, 1, r.stderr)
                lines = r.stderr.splitlines()
                self.assertTrue(lines[-2].startswith(f"[a] the model endpoint does not answer in HTTP: 127.0.0.1 port "
                                                     f"{peer.port} answered with something that is not HTTP ("),
                                lines[-2])
                self.assertTrue(lines[-2].endswith("). Check that `llm.base_url` in project.yml names the HTTP "
                                                   "address of the model server (its scheme and port), not another "
                                                   "service."), lines[-2])
                self.assertEqual(lines[-1], "error: [a] LLM call failed: HTTP request failed: error sending request "
                                            f"for url ({base_url}/chat/completions)")
                self.assertNotIn("builder error", r.stderr)


class PlanThroughSysStdout(unittest.TestCase):
    def test_redirect_stdout_captures_the_plan_in_order(self):
        p = Project(self)
        script = textwrap.dedent("""
            import contextlib, io, sys
            from kelo import Runtime
            runtime = Runtime.for_project(".", approval="none")
            captured = io.StringIO()
            with contextlib.redirect_stdout(captured):
                print("before")
                result = runtime.run_pipeline("save")
                print("after")
            sys.stderr.write(captured.getvalue())
            sys.stderr.write("success=%s\\n" % result.success)
        """)
        r = subprocess.run([sys.executable, "-c", script], cwd=p.root, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")  # nothing went past sys.stdout to descriptor 1
        self.assertEqual(r.stderr, "before\n"
                                   "  Execution plan: 1 steps, 1 levels\n\n"
                                   "  Level 1: s\n"
                                   "    [s] done (1 iterations)\n\n"
                                   "after\n"
                                   "success=True\n")


if __name__ == "__main__":
    unittest.main()
