"""How the command-line tests run this build's `kelo` and lay out its projects."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile


def kelo_env(**extra):
    """This process's environment for a child `kelo`, plus `extra`. The mark of a re-exec into a venv is
    dropped, or the child would take itself for one."""
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    env.update(extra)
    return env


def kelo_argv(*args):
    return [sys.executable, "-m", "kelo", *args]


def unprivileged(test):
    """How to run kelo as uid 65534 from a test run as root: setpriv's command line, and the environment whose
    PYTHONPATH (also its HOME, unless the test gives one) is a copy of the package that user may read, wherever the
    build tree lies (a checkout in a directory only root enters). The copy goes with the test."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        test.skipTest("setpriv (util-linux) is not installed")
    import kelo as kelo_package
    copy = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, copy)
    shutil.copytree(os.path.dirname(kelo_package.__file__), os.path.join(copy, "kelo"))
    for d, _, files in os.walk(copy):
        os.chmod(d, 0o755)
        for f in files:
            os.chmod(os.path.join(d, f), 0o644)
    return (setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"), {"PYTHONPATH": copy, "HOME": copy}


def kelo(*args, cwd, env=None, timeout=120, input=None, text=True, prefix=(), **options):
    """Runs `kelo args` in `cwd` to its end with its output captured; its standard input is `input`,
    or nothing at all. `prefix` comes before the program (see `without_walls`)."""
    return subprocess.run([*prefix, *kelo_argv(*args)], cwd=cwd, env=kelo_env() if env is None else env,
                          capture_output=True,
                          text=text, timeout=timeout, input=input,
                          stdin=subprocess.DEVNULL if input is None else None, **options)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_file(root, rel, text):
    """Writes `text` to `root`/`rel`, making the directories on the way."""
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# Where kelo takes bwrap from (the build's default).
SYSTEM_BWRAP = ("/usr/bin/bwrap", "/bin/bwrap")
REFUSING_MESSAGE = "bwrap: Creating new namespace failed: Operation not permitted"


def without_walls(directory, stand_in="none", message=None, script=None):
    """The start of a command line that runs a program on this machine as on one whose system bwrap is `stand_in`:
    "none" (no regular file there), "refusing" (a program that refuses as bwrap does, with `message` or, by
    default, as where namespaces are denied, made in `directory`) or "script" (the shell script `script`). A kelo
    started so cannot make the session's walls, and nothing a command inside them does changes that. Empty where
    bwrap does not run here at all: the walls are unavailable already."""
    real = next((p for p in SYSTEM_BWRAP if os.path.isfile(p)), None)
    if real is None or subprocess.run([real, "--dev-bind", "/", "/", "true"], capture_output=True,
                                      timeout=60).returncode != 0:
        return []
    source = "/dev/null"
    if stand_in in ("refusing", "script"):
        text = script if stand_in == "script" else "#!/bin/sh\necho '%s' >&2\nexit 1\n" % (message or REFUSING_MESSAGE)
        source = os.path.join(directory, "bwrap-" + hashlib.sha256(text.encode()).hexdigest()[:12])
        with open(source, "w") as f:
            f.write(text)
        os.chmod(source, 0o755)
    args = [real, "--dev-bind", "/", "/"]
    for target in SYSTEM_BWRAP:
        if os.path.exists(target):
            args += ["--ro-bind", source, target]
    return args + ["--"]


def without_walls_cause(stand_in, message=None):
    """bwrap's or kelo's own words for the walls under `without_walls(…, stand_in, message)`."""
    if stand_in == "none":
        return SYSTEM_BWRAP[0] + " is not a regular file"
    if os.geteuid() == 0:
        return message or REFUSING_MESSAGE
    # An unprivileged user's sandbox sees root's files as nobody's.
    return SYSTEM_BWRAP[0] + " is not owned by root (only a bwrap that only root may change is used)"


# Where bwrap cannot make the session's walls (a chroot, user namespaces refused), kelo says so once on
# standard error, with a hint of the way out on the next line, and the gate guards alone.
WALLS_WARNING = re.compile(r"^warning: the shell sandbox is unavailable [^\n]*\n(?:hint: [^\n]*\n)?", re.M)


def walls_warning_removed(stderr):
    """`stderr` without the warning that the walls cannot stand here, for tests that expect nothing else."""
    return WALLS_WARNING.sub("", stderr)
