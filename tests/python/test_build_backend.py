"""The in-tree build backend: its metadata hook, and the progress a person sees while pip hides the build."""

import os
import select
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import zipfile

BACKEND = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "build_backend"))
sys.path.insert(0, BACKEND)
import kelo_build  # noqa: E402

# A build command: it prints a first ninja step, then stays silent until the file `go` exists, then
# finishes with the exit code it is given.
STEP = ("import os, sys, time\n"
        "print('[1/2] Building CXX object a.o', flush=True)\n"
        "deadline = time.monotonic() + 60\n"
        "while not os.path.exists('go') and time.monotonic() < deadline:\n"
        "    time.sleep(0.05)\n"
        "print('[2/2] Linking b.so', flush=True)\n"
        "sys.exit(int(sys.argv[1]))\n")

# Runs the build command through the backend's runner, its status lines every 0.2 s.
RUNNER = textwrap.dedent("""\
    import fcntl, os, subprocess, sys, termios
    if sys.argv[2] == "tty":
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    sys.path.insert(0, sys.argv[1])
    import kelo_build
    kelo_build._Progress.EVERY = 0.2
    step = %r
    progress = kelo_build._Progress()
    try:
        kelo_build._run([sys.executable, "-c", step, sys.argv[3]], progress, "compiling", dict(os.environ))
    except subprocess.CalledProcessError as e:
        sys.exit(10 + e.returncode)
    finally:
        progress.close()
""") % STEP


# Stands for pip: runs the runner with its standard error captured in the file `captured` (pip
# reads it through a pipe and shows it only on failure), or, with "inherit", passed on unchanged
# (as `python -m build` does). The frontend's own standard error is where a person looks.
FRONTEND = textwrap.dedent("""\
    import subprocess, sys
    runner, backend, how, code = sys.argv[1:5]
    err = open("captured", "wb") if how == "capture" else None
    sys.exit(subprocess.call([sys.executable, "-c", runner, backend, "none", code], stdin=subprocess.DEVNULL,
                             stdout=err, stderr=err))
""")


def wait_for(predicate, what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Progress(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.err = os.path.join(self.dir, "stderr")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def start(self, mode, code=0, tty=None):
        err = open(self.err, "wb")
        stdio = tty if tty is not None else subprocess.DEVNULL
        if mode == "tty":
            argv = [sys.executable, "-c", RUNNER, BACKEND, mode, str(code)]
        else:  # "capture" or "inherit", through the stand-in for pip
            argv = [sys.executable, "-c", FRONTEND, RUNNER, BACKEND, mode, str(code)]
        proc = subprocess.Popen(argv, cwd=self.dir, stdin=stdio, stdout=stdio, stderr=err, start_new_session=True)
        err.close()
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def stderr(self):
        with open(self.err, encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_status_lines_reach_the_terminal_while_the_build_is_silent(self):
        master, slave = os.openpty()
        proc = self.start("tty", tty=slave)
        os.close(slave)
        seen = bytearray()

        def read_some():
            if select.select([master], [], [], 0.1)[0]:
                try:
                    seen.extend(os.read(master, 4096))
                except OSError:  # the child closed the terminal
                    pass
            return b"kelo: compiling: 1/2 steps" in seen

        wait_for(read_some, "a status line while the command is silent")
        open(os.path.join(self.dir, "go"), "w").close()
        self.assertEqual(proc.wait(timeout=60), 0)
        while True:  # the rest of what the terminal got; EIO once it is drained and closed
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen.extend(chunk)
        os.close(master)
        # The command's own output goes to standard error (pip shows it when the build fails); the
        # terminal gets the status lines only.
        self.assertIn("[1/2] Building CXX object a.o\n[2/2] Linking b.so\n", self.stderr())
        self.assertNotIn(b"Linking b.so", bytes(seen))
        self.assertNotIn("kelo: compiling", self.stderr())

    def captured(self):
        with open(os.path.join(self.dir, "captured"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_without_a_terminal_status_lines_go_to_the_frontends_standard_error(self):
        # pip keeps the backend's output: the status lines go to pip's own standard error (a log, a
        # pipe) while the build is silent, the build's lines to the captured stream.
        proc = self.start("capture")
        wait_for(lambda: "kelo: compiling: 1/2 steps" in self.stderr(), "a status line on pip's standard error")
        open(os.path.join(self.dir, "go"), "w").close()
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertIn("[1/2] Building CXX object a.o\n[2/2] Linking b.so\n", self.captured())
        self.assertNotIn("Linking b.so", self.stderr())
        self.assertNotIn("kelo: compiling", self.captured())

    def test_a_frontend_that_passes_standard_error_on_gets_the_lines_there(self):
        proc = self.start("inherit")
        wait_for(lambda: "kelo: compiling: 1/2 steps" in self.stderr(), "a status line on standard error")
        open(os.path.join(self.dir, "go"), "w").close()
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertIn("[2/2] Linking b.so\n", self.stderr())
        self.assertFalse(os.path.exists(os.path.join(self.dir, "captured")))

    def test_a_failed_command_fails_the_build(self):
        open(os.path.join(self.dir, "go"), "w").close()
        proc = self.start("inherit", code=3)
        self.assertEqual(proc.wait(timeout=60), 13)
        self.assertIn("kelo: compiling failed after", self.stderr())
        self.assertIn("(exit code 3)", self.stderr())


# The backend run as a program (scripts/test builds the tests so), its status lines every 0.2 s, around the
# same silent command; with "tty" it holds its standard input, a terminal, as its controlling terminal.
BY_HAND = textwrap.dedent("""\
    import fcntl, sys, termios
    if sys.argv[2] == "tty":
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    sys.path.insert(0, sys.argv[1])
    import kelo_build
    kelo_build._Progress.EVERY = 0.2
    sys.exit(kelo_build.main(sys.argv[3:]))
""")


class ByHand(unittest.TestCase):
    def test_status_lines_go_to_standard_error_with_and_without_a_terminal(self):
        for mode in ("none", "tty"):
            with self.subTest(mode), tempfile.TemporaryDirectory() as d:
                master, slave = os.openpty() if mode == "tty" else (None, None)
                with open(os.path.join(d, "stderr"), "wb") as err:
                    proc = subprocess.Popen([sys.executable, "-c", BY_HAND, BACKEND, mode, "compiling",
                                             sys.executable, "-c", STEP, "3"], cwd=d,
                                            stdin=slave if slave is not None else subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
                self.addCleanup(lambda: proc.poll() is None and proc.kill())
                if slave is not None:
                    os.close(slave)
                    self.addCleanup(os.close, master)

                def stderr():
                    with open(os.path.join(d, "stderr"), encoding="utf-8", errors="replace") as f:
                        return f.read()

                wait_for(lambda: "kelo: compiling: 1/2 steps, 0:0" in stderr(), "a status line while it is silent")
                open(os.path.join(d, "go"), "w").close()
                self.assertEqual(proc.wait(timeout=60), 3)
                self.assertIn("[1/2] Building CXX object a.o\n", stderr())
                self.assertIn("[2/2] Linking b.so\n", stderr())
                self.assertIn("kelo: compiling failed after 0:0", stderr())
                self.assertIn("(exit code 3); its output is above\n", stderr())
                if master is not None:  # nothing went to the terminal itself (EIO: closed, and empty)
                    try:
                        shown = os.read(master, 4096) if select.select([master], [], [], 0)[0] else b""
                    except OSError:
                        shown = b""
                    self.assertEqual(shown, b"")


class Metadata(unittest.TestCase):
    def test_metadata_hook_builds_nothing_and_matches_the_wheel(self):
        with tempfile.TemporaryDirectory() as d:
            name = kelo_build.prepare_metadata_for_build_wheel(d)
            self.assertEqual(name, "kelo_core-0.7.3.dist-info")
            files = sorted(os.listdir(os.path.join(d, name)))
            self.assertEqual(files, ["METADATA", "WHEEL", "entry_points.txt"])
            with open(os.path.join(d, name, "METADATA")) as f:
                self.assertIn("Name: kelo-core\nVersion: 0.7.3\n", f.read())
            with open(os.path.join(d, name, "entry_points.txt")) as f:
                self.assertEqual(f.read(), "[console_scripts]\nkelo = kelo.__main__:main\n")

    def test_wheel_carries_the_same_metadata(self):
        # The wheel is packed from an extension already built into a stand-in build directory.
        with tempfile.TemporaryDirectory() as d:
            staged = os.path.join(d, "python", "kelo")
            os.makedirs(staged)
            with open(os.path.join(staged, "_kelo_core.abi3.so"), "wb") as f:
                f.write(b"\x7fELF stand-in")
            real = kelo_build._build_extension
            kelo_build._build_extension = lambda: staged
            try:
                wheel = kelo_build.build_wheel(d)
            finally:
                kelo_build._build_extension = real
            meta = os.path.join(d, "meta")
            info = kelo_build.prepare_metadata_for_build_wheel(meta)
            with zipfile.ZipFile(os.path.join(d, wheel)) as zf:
                for fname in os.listdir(os.path.join(meta, info)):
                    with open(os.path.join(meta, info, fname), "rb") as f:
                        self.assertEqual(zf.read(f"{info}/{fname}"), f.read(), fname)
                self.assertIn("kelo/__main__.py", zf.namelist())
                self.assertEqual(zf.read("kelo/_kelo_core.abi3.so"), b"\x7fELF stand-in")


if __name__ == "__main__":
    unittest.main()
