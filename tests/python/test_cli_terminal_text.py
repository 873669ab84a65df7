"""Text from outside (a model's answers, a model server's error body, a webhook's stream id and body,
input values) shown by every human-readable output with its terminal controls escaped, checked on
the bytes written and in a real terminal (tmux): the pane keeps its title, no paste buffer is made,
the screen and its history stay. `--raw` output stays JSON and keeps the text as it was."""

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import fake_chat
import kelo_cli
from kelo_cli import free_port, kelo_argv, kelo_env

# Every bidirectional control, each before a letter it would reorder.
BIDI_CONTROLS = [0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069]
BIDI = "".join(chr(c) + "x" for c in BIDI_CONTROLS)
SHOWN_BIDI = "".join(f"\\u{{{c:x}}}x" for c in BIDI_CONTROLS)
# Sets the window title, writes "echo pwned" to the clipboard, makes a link, a C1 CSI that clears the
# screen, a right-to-left override, clears the screen and its history, and the bidirectional controls.
HOSTILE = ("\x1b]2;pwned-title\x07\x1b]52;c;ZWNobyBwd25lZA==\x07\x1b]8;;http://evil.example/\x07link\x1b]8;;\x07"
           "\u009b2J\u202eabc\x1b[2J\x1b[3J" + BIDI)
# How the first of them reads once escaped.
SHOWN = "\\u{1b}]2;pwned-title\\u{7}\\u{1b}]52;c;ZWNobyBwd25lZA==\\u{7}"
SHOWN_TITLE = "\\u{1b}]2;pwned-title\\u{7}"  # what a table cut short still shows
FAIL = "please-fail"
STYLE = re.compile("\x1b\\[[0-9;]*m")
# What must never reach a terminal once the listing's own colour codes are taken out.
CONTROLS = re.compile("[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")


def kelo(*args, cwd):
    """`kelo args`, its output as bytes: every byte it writes is looked at."""
    return kelo_cli.kelo(*args, cwd=cwd, text=False)


def wait_until(predicate, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class ChatServer(fake_chat.ChatServer):
    """A chat-completions endpoint: answers HOSTILE, or fails with HOSTILE as its body when asked to."""

    def answer(self, request):
        if FAIL in json.dumps(request.body):
            return {"status": 500, "body": HOSTILE}
        return {"content": HOSTILE}


class Project:
    """An initialised project whose model is the ChatServer, with a `hook` pipeline fed by a webhook."""

    def __init__(self, model_port):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "proj")
        os.mkdir(self.root)
        r = kelo("init", cwd=self.root)
        assert r.returncode == 0, r.stderr
        self.hook_port = free_port()
        with open(os.path.join(self.root, "project.yml"), "a") as f:
            f.write(f"\nllm: {{provider: openai, model: m, base_url: 'http://127.0.0.1:{model_port}/v1', api_key: k}}\n"
                    "connectors:\n"
                    f"  - {{type: http_inbound, name: hook, port: {self.hook_port}, pipeline: hook,\n"
                    "     extract: {stream_id: '$.s', content: '$.c'}}\n")
        with open(os.path.join(self.root, "pipelines", "hook.yml"), "w") as f:
            f.write("name: hook\nsteps:\n  - {id: process, agent: default, task: '${inputs.message}'}\n"
                    "output: {step: process}\n")
        self.hook_stream = "w-" + HOSTILE

    def post_hook(self):
        data = json.dumps({"s": self.hook_stream, "c": "hook " + HOSTILE}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.hook_port}/", data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as resp:
            assert resp.status == 200, resp.status

    def completed(self, stream):
        db = os.path.join(self.root, ".kelo", "events.db")
        if not os.path.exists(db):
            return False
        con = sqlite3.connect(db)
        try:
            return con.execute("SELECT count(*) FROM events WHERE stream_id = ? AND kind_tag = 'pipeline_completed'",
                               (stream,)).fetchone()[0] > 0
        except sqlite3.OperationalError:
            return False
        finally:
            con.close()

    def run_stream(self):
        r = kelo("runs", "--raw", cwd=self.root)
        runs = [json.loads(line) for line in r.stdout.decode().splitlines()]
        return next(run["stream_id"] for run in runs if run["pipeline"] == "main" and run["status"] == "ok")


def listing_commands(project):
    """The listings of the log, each as (name, argv)."""
    return [
        ("events", ["events"]),
        ("events of the run", ["events", "-s", project.run_stream(), "-v"]),
        ("events of the webhook", ["events", "-s", project.hook_stream, "-v"]),
        ("runs", ["runs"]),
        ("verify", ["verify"]),
    ]


class WithProject(unittest.TestCase):
    """A test with a ChatServer of its own and a Project that uses it."""

    def setUp(self):
        self.model = ChatServer()
        self.addCleanup(self.model.close)
        self.project = Project(self.model.server_port)
        self.addCleanup(self.project.tmp.cleanup)


class OnTheBytes(WithProject):

    def assert_escaped(self, name, data, must_show=True):
        text = data.decode()
        self.assertIsNone(CONTROLS.search(STYLE.sub("", text)), f"{name}: {text!r}")
        if must_show:
            self.assertIn(SHOWN_TITLE, text, f"{name}: {text!r}")

    def test_every_output_escapes_and_raw_keeps_the_text(self):
        root = self.project.root
        run = kelo("run", "main", "-i", "task=ask " + HOSTILE, cwd=root)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_escaped("run", run.stdout)
        self.assertIn("---\nPipeline completed successfully.\n\nFinal output:\n" + SHOWN, run.stdout.decode())
        self.assertIn(SHOWN_BIDI, run.stdout.decode())

        failed = kelo("run", "main", "-i", "task=" + FAIL, cwd=root)
        self.assertEqual(failed.returncode, 1)
        self.assert_escaped("failed run", failed.stdout + failed.stderr)
        self.assertIn("API error (status 500): " + SHOWN, (failed.stdout + failed.stderr).decode())

        serve = subprocess.Popen(kelo_argv("serve", "hook"), cwd=root, env=kelo_env(),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out = b""
            while b"press Ctrl+C to stop\n" not in out:
                line = serve.stdout.readline()
                self.assertTrue(line, "serve ended early")
                out += line
            self.project.post_hook()
            wait_until(lambda: self.project.completed(self.project.hook_stream), "the webhook's run")
        finally:
            serve.send_signal(signal.SIGINT)
            rest, err = serve.communicate(timeout=60)
        self.assert_escaped("serve", out + rest + err)
        said = (out + rest).decode()
        self.assertIn("  -> received PipelineRequested for 'hook' (corr=", said)
        self.assertIn("stream=w-" + SHOWN, said)

        for name, args in listing_commands(self.project):
            with self.subTest(name):
                r = kelo(*args, cwd=root)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_escaped(name, r.stdout + r.stderr, must_show=name != "verify")
                if name == "events of the run":
                    self.assertIn(SHOWN_BIDI, r.stdout.decode())
        r = kelo("events", "--limit", "1000", cwd=root)
        listed = r.stdout.decode()
        self.assertIn("w-" + SHOWN, STYLE.sub("", listed))  # the stream list names the webhook's stream
        self.assertIn("task=ask " + SHOWN_TITLE, STYLE.sub("", kelo("runs", cwd=root).stdout.decode()))

        # The log keeps the text as it came, and --raw shows it as JSON strings.
        for args in (["events", "--raw", "--limit", "1000"], ["runs", "--raw"]):
            with self.subTest(args=args):
                r = kelo(*args, cwd=root)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(b"\x1b", r.stdout)
                lines = [json.loads(line) for line in r.stdout.decode().splitlines()]
                self.assertTrue(any(HOSTILE in value for value in strings(lines)), r.stdout)
                self.assertIn(self.project.hook_stream, [e.get("stream_id") for e in lines])


@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class InATerminal(WithProject):
    def setUp(self):
        super().setUp()
        self.started = False

    def server(self, name):
        socket_name = f"kelo-text-{name}-{os.getpid()}"
        self.addCleanup(subprocess.run, ["tmux", "-L", socket_name, "kill-server"], capture_output=True, timeout=10)
        return lambda *args: self.tmux(socket_name, *args)

    def tmux(self, socket_name, *args):
        conf = os.path.join(self.project.tmp.name, "tmux.conf")
        if not os.path.exists(conf):
            with open(conf, "w") as f:
                # Applications may write tmux's paste buffers (the clipboard sequence); a long history.
                f.write("set -g set-clipboard on\nset -g history-limit 20000\n")
        r = subprocess.run(["tmux", "-L", socket_name, "-f", conf, *args], capture_output=True, text=True,
                           timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def start(self, tmux, window, body):
        """A window of 100 columns running `body` (sh) once its pane's title is set; it stays after
        `body` ends."""
        tmp = self.project.tmp.name
        script, go = os.path.join(tmp, window + ".sh"), os.path.join(tmp, window + ".go")
        with open(script, "w") as f:
            # Ctrl+C stops the command in the pane, not the script (a caught signal is not inherited).
            f.write("trap true INT\n"
                    f"i=0; while [ ! -e '{go}' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                    f"cd '{self.project.root}'\nexport PYTHONPATH='{os.pathsep.join(sys.path)}'\n"
                    "echo SCREEN-START\n" + body + f"\necho SCREEN-END-{window}\nsleep 600\n")
        if self.started:
            tmux("new-window", "-d", "-t", "t", "-n", window, f"sh '{script}'")
        else:
            tmux("new-session", "-d", "-s", "t", "-n", window, "-x", "100", "-y", "50", f"sh '{script}'")
            self.started = True
        tmux("select-pane", "-t", f"t:{window}", "-T", "kept-title")
        open(go, "w").close()

    def screen(self, tmux, window):
        return tmux("capture-pane", "-p", "-J", "-S", "-", "-t", f"t:{window}")

    def wait_screen(self, tmux, window, text, timeout=120):
        return wait_until(lambda: (lambda s: s if text in s else None)(self.screen(tmux, window)),
                          f"{text!r} in window {window}", timeout)

    def test_the_control_does_reach_a_terminal_unescaped(self):
        # The check below can fail: the same bytes written raw change the title and make a buffer.
        tmux = self.server("control")
        raw = os.path.join(self.project.tmp.name, "raw.txt")
        with open(raw, "w") as f:
            f.write(HOSTILE + "\n")
        self.start(tmux, "raw", f"cat '{raw}'")
        wait_until(lambda: "pwned-title" in tmux("display-message", "-p", "-t", "t:raw", "#{pane_title}"),
                   "the title set by the raw bytes")
        wait_until(lambda: tmux("list-buffers").strip(), "the paste buffer made by the raw bytes")

    def test_outputs_leave_the_terminal_alone(self):
        tmux = self.server("outputs")
        py = f"'{sys.executable}' -m kelo"
        self.start(tmux, "serve", f"{py} serve hook")
        self.wait_screen(tmux, "serve", "press Ctrl+C to stop")
        self.project.post_hook()
        wait_until(lambda: self.project.completed(self.project.hook_stream), "the webhook's run")
        self.wait_screen(tmux, "serve", "stream=w-\\u{1b}")
        tmux("send-keys", "-t", "t:serve", "C-c")
        self.wait_screen(tmux, "serve", "SCREEN-END-serve")

        self.start(tmux, "run", f"{py} run main -i {shell_word('task=ask ' + HOSTILE)}\n{py} run main -i task={FAIL}")
        self.wait_screen(tmux, "run", "SCREEN-END-run")
        lines = "\n".join(f"{py} {' '.join(shell_word(a) for a in args)}"
                          for _, args in listing_commands(self.project))
        self.start(tmux, "listings", lines)
        self.wait_screen(tmux, "listings", "SCREEN-END-listings")

        for window, expected in [("serve", ["-> received PipelineRequested for 'hook'", "stream=w-" + SHOWN]),
                                 ("run", ["Final output:\n" + SHOWN, "API error (status 500): " + SHOWN]),
                                 ("listings", ["Event store", "Runs", "task=ask " + SHOWN_TITLE, "w-" + SHOWN])]:
            with self.subTest(window=window):
                shown = self.screen(tmux, window)
                self.assertEqual(tmux("display-message", "-p", "-t", f"t:{window}", "#{pane_title}").strip(),
                                 "kept-title")
                self.assertTrue(shown.startswith("SCREEN-START\n"), shown)  # neither screen nor history wiped
                for text in expected:
                    self.assertIn(text, shown)
        self.assertEqual(tmux("list-buffers"), "")


def strings(value):
    """Every string inside a decoded JSON value."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v)


def shell_word(arg):
    return "'" + arg.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    unittest.main()
