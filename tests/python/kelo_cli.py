"""How the command-line tests run this build's `kelo` and lay out its projects."""

import os
import re
import socket
import subprocess
import sys


def kelo_env(**extra):
    """This process's environment for a child `kelo`, plus `extra`. The mark of a re-exec into a venv is
    dropped, or the child would take itself for one."""
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    env.update(extra)
    return env


def kelo_argv(*args):
    return [sys.executable, "-m", "kelo", *args]


def kelo(*args, cwd, env=None, timeout=120, input=None, text=True, **options):
    """Runs `kelo args` in `cwd` to its end with its output captured; its standard input is `input`,
    or nothing at all."""
    return subprocess.run(kelo_argv(*args), cwd=cwd, env=kelo_env() if env is None else env, capture_output=True,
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


def path_without(program, directory):
    """A PATH made of `directory`, filled with links to every program of this process's PATH but `program`
    (the first of each name, as a lookup finds it)."""
    os.makedirs(directory, exist_ok=True)
    for entry in os.environ.get("PATH", "").split(os.pathsep):
        if not os.path.isdir(entry):
            continue
        for name in os.listdir(entry):
            if name != program and not os.path.lexists(os.path.join(directory, name)):
                os.symlink(os.path.join(entry, name), os.path.join(directory, name))
    return directory


# Where bwrap cannot make the session's walls (a chroot, user namespaces refused), kelo says so once on
# standard error, and the gate guards alone; indented lines after it belong to it.
WALLS_WARNING = re.compile(r"^warning: the shell sandbox is unavailable [^\n]*\n(?:  [^\n]*\n)*", re.M)


def walls_warning_removed(stderr):
    """`stderr` without the warning that the walls cannot stand here, for tests that expect nothing else."""
    return WALLS_WARNING.sub("", stderr)
