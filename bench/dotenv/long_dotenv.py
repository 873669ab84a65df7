"""A command on a project whose `.env` has grown long: the cost of loading it and collecting its secrets.

A project holds a one-tool-step pipeline `t` (a `write_file`: a shell would not start with an environment of
160,000 variables, whose size passes the system's limit); its `.env` has N lines, ordinary settings (`BENCH_SETTING_i=…`)
with every SECRET_EVERY-th line a secret by its name (`BENCH_i_TOKEN=…`). `kelo run t` loads the `.env` into its
environment and collects the secret values for the masker before the run starts.

Measured for each size (wall time of the whole command, median of REPEAT runs): `kelo run t` on the project with
the long `.env`, beside the same command with an empty `.env`. Goal: the cost above the empty file grows
linearly, so 160,000 lines cost at most 12 times what 20,000 lines cost (8 times the lines, with room for
noise); a quadratic collection took 35 times and more.

    PYTHONPATH=build/python python3 bench/dotenv/long_dotenv.py [--sizes 20000,160000] [--compare OTHER_PYTHONPATH]

`--compare` runs every command with a second build's package too, alternately, so that two builds are measured
side by side under the same load.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPEAT = 3
SECRET_EVERY = 100

def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_project(root, lines):
    write(root, "project.yml",
          "name: bench\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
          "contracts: {file_write: {allowed_dirs: ['./output']}}\n")
    write(root, "pipelines/t.yml",
          "name: t\nsteps:\n  - {id: s, tool: write_file, args: {path: output/t.txt, content: hello}}\n")
    body = []
    for i in range(lines):
        if i % SECRET_EVERY == SECRET_EVERY - 1:
            body.append(f"BENCH_{i}_TOKEN=tok-{i:08d}-{i * 7919 % 1000003:07d}\n")
        else:
            body.append(f"BENCH_SETTING_{i}=value-{i}\n")
    write(root, ".env", "".join(body))


def timed(root, pythonpath):
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    env["PYTHONPATH"] = pythonpath
    start = time.perf_counter()
    r = subprocess.run([sys.executable, "-m", "kelo", "run", "t"], cwd=root, env=env, capture_output=True,
                       text=True, stdin=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"kelo run t failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="20000,160000")
    parser.add_argument("--compare", help="PYTHONPATH of a second build to measure alternately")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    builds = [("this", os.environ.get("PYTHONPATH", ""))]
    if args.compare:
        builds.append(("other", args.compare))

    with tempfile.TemporaryDirectory() as tmp:
        roots = {0: os.path.join(tmp, "empty")}
        make_project(roots[0], 0)
        for n in sizes:
            roots[n] = os.path.join(tmp, f"lines-{n}")
            make_project(roots[n], n)
        times = {(b, n): [] for b, _ in builds for n in roots}
        for _ in range(REPEAT):
            for n, root in roots.items():
                for b, path in builds:
                    times[(b, n)].append(timed(root, path))

    for b, _ in builds:
        base = statistics.median(times[(b, 0)])
        print(f"[{b}] empty .env: {base:.3f} s")
        extra = {}
        for n in sizes:
            t = statistics.median(times[(b, n)])
            extra[n] = max(t - base, 1e-3)
            print(f"[{b}] {n:>8} lines: {t:.3f} s ({extra[n]:.3f} s above the empty file, "
                  f"{extra[n] / n * 1e6:.2f} us a line)")
        if len(sizes) >= 2:
            lo, hi = sizes[0], sizes[-1]
            ratio = extra[hi] / extra[lo]
            goal = 1.5 * hi / lo
            print(f"[{b}] {hi} over {lo} lines: {ratio:.1f}x (goal at most {goal:.0f}x): "
                  f"{'met' if ratio <= goal else 'MISSED'}")


if __name__ == "__main__":
    main()
