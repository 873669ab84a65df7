"""In-tree PEP 517 backend: builds the extension with CMake and packs the wheel.

It needs nothing from a package index, so `pip install .` works offline.
"""

import base64
import hashlib
import os
import re
import select
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile

NAME = "kelo_core"
DIST_NAME = "kelo-core"
VERSION = "0.7.3"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENTRY_POINTS = "[console_scripts]\nkelo = kelo.__main__:main\n"


def _tag():
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"cp311-abi3-{plat}"


def _metadata():
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {DIST_NAME}\n"
        f"Version: {VERSION}\n"
        "Summary: An event-sourced runtime for pipelines of LLM agents and tools\n"
        "Requires-Python: >=3.11\n"
    )


def _frontend_stderr():
    """The standard error of the process that runs this backend, when it is not ours.

    pip reads a backend's output through a pipe and keeps it to itself; its own standard error is
    where the person (or the log) running pip looks. Where the frontend passes its standard error
    on unchanged (python -m build), our own lines already get there and this gives None.
    """
    try:
        theirs = os.stat(f"/proc/{os.getppid()}/fd/2")
        ours = os.fstat(2)
        if (theirs.st_dev, theirs.st_ino) == (ours.st_dev, ours.st_ino):
            return None
        return open(f"/proc/{os.getppid()}/fd/2", "w", encoding="utf-8", errors="replace")
    except OSError:  # not Linux, another user's process, a socket
        return None


class _Progress:
    """Progress of the native build, where the person running pip sees it.

    pip keeps a build backend's output to itself unless it runs verbose (it shows it when the
    build fails), so the build's own lines stay on the captured standard error, and a short
    status line goes every few seconds to the controlling terminal, or without one to pip's own
    standard error (a log file, a pipe).
    """

    EVERY = 10.0  # seconds between two status lines

    def __init__(self, stream=None):
        """`stream`, when given, takes every status line (a build run by hand, whose standard error
        is where its person or its log looks) and is left open."""
        self.start = time.monotonic()
        self.last = None
        self.first = True
        self.plain = stream  # pip's standard error, when there is no terminal
        self.owned = stream is None
        # Where the failed command's output is, for its failure's line.
        self.output_shown = "pip shows its output" if stream is None else "its output is above"
        self.tty = None
        if stream is not None:
            return
        try:
            self.tty = open("/dev/tty", "w", encoding="utf-8", errors="replace")
        except OSError:  # no controlling terminal: CI, a service, setsid
            self.tty = None
            self.plain = _frontend_stderr()
        if self.tty is not None:
            # pip writes its "Building wheel … ..." line unflushed and flushes it when it reads our
            # first line of output: give it that line and a moment, so that our status lines come
            # below its line instead of being overwritten by it.
            sys.stderr.write("kelo: status lines of the native build go to the terminal\n")
            sys.stderr.flush()
            time.sleep(0.3)

    def say(self, text, end="\n"):
        self.last = time.monotonic()
        if self.plain is not None:
            try:
                self.plain.write(f"kelo: {text}\n")
                self.plain.flush()
                return
            except OSError:
                self.plain = None
        if self.tty is None:
            sys.stderr.write(f"kelo: {text}\n")
            sys.stderr.flush()
            return
        # pip's spinner shares the terminal: start on a line of our own, and at column 0 so that
        # the spinner's last character is overwritten.
        lead = "\n" if self.first else "\r"
        self.first = False
        try:
            self.tty.write(f"{lead}    kelo: {text}{end}")
            self.tty.flush()
        except OSError:
            self.tty = None

    def due(self):
        return self.last is None or time.monotonic() - self.last >= self.EVERY

    def elapsed(self):
        s = int(time.monotonic() - self.start)
        return f"{s // 60}:{s % 60:02d}"

    def close(self):
        for stream in (self.tty, self.plain if self.owned else None):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass


_NINJA_STEP = re.compile(rb"^\[(\d+)/(\d+)\] ")


def _run(cmd, progress, what, env):
    """Runs one build command, its output passed on to standard error, with status lines."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env)
    step = None
    pending = b""
    with proc.stdout:
        fd = proc.stdout.fileno()
        while True:
            ready, _, _ = select.select([fd], [], [], 1.0)
            if ready:
                data = os.read(fd, 65536)
                if not data:
                    if pending:
                        os.write(2, pending)
                    break
                pending += data
                *lines, pending = pending.split(b"\n")
                # Whole lines only: a status line written to the same stream never cuts one.
                if lines:
                    os.write(2, b"\n".join(lines) + b"\n")
                for line in lines:
                    m = _NINJA_STEP.match(line)
                    if m:
                        step = (int(m.group(1)), int(m.group(2)))
            if progress.due():
                where = f"{step[0]}/{step[1]} steps, " if step else ""
                progress.say(f"{what}: {where}{progress.elapsed()}")
    code = proc.wait()
    if code != 0:
        progress.say(f"{what} failed after {progress.elapsed()} (exit code {code}); {progress.output_shown}")
        raise subprocess.CalledProcessError(code, cmd)


def main(argv):
    """`kelo_build.py WHAT COMMAND…`: runs COMMAND (a build) as the wheel's build runs its own: its
    output on standard error, and every ten seconds "kelo: WHAT: 120/295 steps, 0:40" there too, so
    that a long compile is not a silence, on a terminal or in a log. The command's exit code."""
    if len(argv) < 2:
        sys.stderr.write("usage: kelo_build.py WHAT COMMAND...\n")
        return 2
    progress = _Progress(sys.stderr)
    try:
        _run(argv[1:], progress, argv[0], dict(os.environ, NINJA_STATUS="[%f/%t] "))
    except subprocess.CalledProcessError as e:
        return e.returncode
    except OSError as e:  # the command could not be started
        progress.say(f"{argv[0]}: cannot run {argv[1]}: {e.strerror}")
        return 127
    finally:
        progress.close()
    return 0


def _interpreter():
    """The interpreter the build is configured with: the one `scripts/test` passes too.

    pip runs the backend in the virtual environment; its base interpreter is the `python3` the
    environment was made from, which has the headers, and naming it as `scripts/test` does keeps
    the shared build tree's configuration unchanged between the two.
    """
    base = getattr(sys, "_base_executable", None)
    return base if base and os.path.exists(base) else sys.executable


def _build_extension():
    # The tree and the configuration of `scripts/test` (build/, its default build type, tests
    # configured): the extension compiled here is the one the tests then use, and the test command
    # after an install compiles only the tests.
    build = os.environ.get("KELO_WHEEL_BUILD_DIR", os.path.join(ROOT, "build"))
    cmake_args = [
        "cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
        f"-DPython3_EXECUTABLE={_interpreter()}",
    ]
    # CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of jobs (cmake reads it when -j is absent).
    level = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL")
    try:
        cores = len(os.sched_getaffinity(0))  # the CPUs this process may run on
    except (AttributeError, OSError):
        cores = os.cpu_count() or 2
    jobs = [] if level else ["-j", str(cores)]
    env = dict(os.environ, NINJA_STATUS="[%f/%t] ")
    progress = _Progress()
    try:
        progress.say(f"configuring the native build in {build}")
        _run(cmake_args, progress, "configuring", env)
        progress.say(f"compiling the extension with {level or jobs[1]} jobs (a few minutes)")
        _run(["cmake", "--build", build, "--target", "_kelo_core", *jobs], progress, "compiling", env)
        progress.say(f"extension built in {progress.elapsed()}")
    finally:
        progress.close()
    return os.path.join(build, "python", "kelo")


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _dist_info_files():
    return {
        "METADATA": _metadata().encode(),
        "WHEEL": (
            "Wheel-Version: 1.0\nGenerator: kelo_build\nRoot-Is-Purelib: false\n" f"Tag: {_tag()}\n"
        ).encode(),
        "entry_points.txt": ENTRY_POINTS.encode(),
    }


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    # Without this hook pip would build the whole extension just to read the metadata.
    dist_info = f"{NAME}-{VERSION}.dist-info"
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    for name, data in _dist_info_files().items():
        with open(os.path.join(metadata_directory, dist_info, name), "wb") as f:
            f.write(data)
    return dist_info


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    staged = _build_extension()
    files = []
    for fname in sorted(os.listdir(os.path.join(ROOT, "python", "kelo"))):
        if fname.endswith(".py"):
            files.append((f"kelo/{fname}", os.path.join(ROOT, "python", "kelo", fname)))
    library = _stripped(os.path.join(staged, "_kelo_core.abi3.so"), wheel_directory)
    files.append(("kelo/_kelo_core.abi3.so", library))

    dist_info = f"{NAME}-{VERSION}.dist-info"
    wheel_name = f"{NAME}-{VERSION}-{_tag()}.whl"
    extra = {f"{dist_info}/{name}": data for name, data in _dist_info_files().items()}
    record = []
    path = os.path.join(wheel_directory, wheel_name)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for arcname, src in files:
            with open(src, "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if arcname.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
            record.append(_record_line(arcname, data))
        for arcname, data in extra.items():
            zf.writestr(zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0)), data)
            record.append(_record_line(arcname, data))
        record.append(f"{dist_info}/RECORD,,")
        zf.writestr(zipfile.ZipInfo(f"{dist_info}/RECORD", date_time=(2020, 1, 1, 0, 0, 0)),
                    ("\n".join(record) + "\n").encode())
    if library != os.path.join(staged, "_kelo_core.abi3.so"):
        os.unlink(library)
    return wheel_name


def _stripped(library, scratch):
    """A copy of the extension without its debug information (the shared tree builds with -g), or
    the extension itself when `strip` is not there."""
    strip = shutil.which("strip")
    if strip is None:
        return library
    out = os.path.join(scratch, ".kelo_core.stripped.so")
    r = subprocess.run([strip, "--strip-debug", "-o", out, library], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(f"kelo: strip failed, the wheel keeps the debug information: {r.stderr}")
        return library
    return out


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{VERSION}"
    path = os.path.join(sdist_directory, f"{base}.tar.gz")
    skip = {".git", "build", "dist", ".venv", "__pycache__"}

    def keep(info):
        parts = info.name.split("/")
        return None if any(p in skip or p.startswith("build") and i == 1 for i, p in enumerate(parts)) else info

    with tarfile.open(path, "w:gz") as tf:
        for entry in sorted(os.listdir(ROOT)):
            if entry in skip or entry.startswith("build") and entry != "build_backend":
                continue
            tf.add(os.path.join(ROOT, entry), arcname=f"{base}/{entry}", filter=keep)
        pkg = os.path.join(tempfile.mkdtemp(), "PKG-INFO")
        with open(pkg, "w") as f:
            f.write(_metadata())
        tf.add(pkg, arcname=f"{base}/PKG-INFO")
        shutil.rmtree(os.path.dirname(pkg))
    return os.path.basename(path)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
