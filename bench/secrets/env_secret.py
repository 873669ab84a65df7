"""`kelo pipelines` on a project whose `.env` holds one long base64 value (a key, a certificate): wall
time and peak resident memory. Every value of `.env` is masked in what kelo shows, so the masker is
built from it before anything is listed. Goal for 4 MiB: a few seconds and under 200 MiB.

    PYTHONPATH=build/python python3 bench/secrets/env_secret.py [--mib 4 50]

`--smoke` runs one small value and judges no goal (the test suite's smoke run).
"""

import argparse
import base64
import os
import random
import subprocess
import sys
import tempfile
import time

GOAL_SECS = 5.0
GOAL_MIB = 200


def make_project(root, value_bytes):
    os.makedirs(root)
    subprocess.run([sys.executable, "-m", "kelo", "--no-venv", "init"], cwd=root, check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    raw = random.Random(1).randbytes(value_bytes * 3 // 4)
    with open(os.path.join(root, ".env"), "w") as f:
        f.write("BENCH_KEY=" + base64.b64encode(raw).decode() + "\n")


def measure(root):
    """Wall seconds and peak RSS (MiB) of `kelo pipelines` in `root`."""
    cmd = [sys.executable, "-m", "kelo", "--no-venv", "pipelines", "--dir", root]
    env = dict(os.environ)
    env.pop("BENCH_KEY", None)
    with open(os.devnull, "wb") as sink:
        started = time.perf_counter()
        child = subprocess.Popen(cmd, stdout=sink, stdin=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        secs = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(cmd)} failed with status {status}")
    return secs, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=float, nargs="+", default=[4.0], help="sizes of the value, in MiB")
    parser.add_argument("--smoke", action="store_true", help="one 64 KiB value, no goal judged")
    args = parser.parse_args()
    sizes = [1 / 16] if args.smoke else args.mib
    met = True
    with tempfile.TemporaryDirectory(prefix="kelo-env-secret-") as tmp:
        for mib in sizes:
            root = os.path.join(tmp, f"p{mib}")
            make_project(root, int(mib * 1024 * 1024))
            secs, rss = measure(root)
            print(f"kelo pipelines, {mib:g} MiB secret in .env: {secs:.2f} s, peak RSS {rss:.0f} MiB")
            if mib == 4.0 and not args.smoke:
                ok = secs <= GOAL_SECS and rss <= GOAL_MIB
                met = met and ok
                print(f"  goal (<= {GOAL_SECS:g} s, <= {GOAL_MIB} MiB): {'met' if ok else 'NOT met'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
