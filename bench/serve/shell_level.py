"""`kelo serve` running many runs of a wide level of shell steps at once: threads and address space.

A project with an `http_inbound` connector routing to `wide`, a pipeline of one level of STEPS
`kind: shell` steps (17 by default), is served by `kelo serve --all --max-concurrent-runs RUNS`
(32 by default), optionally under a limit of address space (RLIMIT_AS, as `prlimit --as` sets it).
RUNS webhooks are posted at once; while the runs go, the serve's threads and address space (VmSize)
are sampled from /proc, and their peaks reported with how many runs succeeded and how long all took.

Run with the staged package on the path (a build tree's `build/python`):

    PYTHONPATH=build/python python3 bench/serve/shell_level.py [--runs N] [--steps N] [--address-space GiB]

`--smoke` runs 4 runs of 17 steps under 2 GiB and fails unless all succeed.
"""

import argparse
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from parked_waits import Serve, arena_kib, count, free_port, post, write  # noqa: E402


def make_project(root, port, steps):
    write(root, "project.yml",
          "name: bench\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
          "policy:\n  enabled: true\n  allow: ['*']\n"
          "connectors:\n"
          f"  - {{type: http_inbound, name: hook, port: {port}, pipeline: wide,\n"
          "     extract: {stream_id: '$.id', content: '$.text'}}\n")
    write(root, "tools/say.yml", "name: say\ndescription: s\nparameters: {}\n"
                                 "implementation: {kind: shell, command_template: 'printf said'}\n")
    body = "".join(f"  - {{id: s{i}, tool: say}}\n" for i in range(steps))
    write(root, "pipelines/wide.yml", "name: wide\nsteps:\n" + body)


class Sampler:
    """The peaks of the serve's Threads, VmSize (KiB) and Arenas (KiB its malloc arenas reserve), sampled
    every 20 ms until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = {"Threads": 0, "VmSize": 0, "Arenas": 0}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.done.is_set():
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        name, _, value = line.partition(":")
                        if name in ("Threads", "VmSize"):
                            self.peak[name] = max(self.peak[name], int(value.split()[0]))
                self.peak["Arenas"] = max(self.peak["Arenas"], arena_kib(self.pid))
            except OSError:
                return
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=32)
    parser.add_argument("--steps", type=int, default=17)
    parser.add_argument("--address-space", type=float, help="GiB of address space the serve may use")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        args.runs, args.steps, args.address_space = 4, 17, 2
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "proj")
        port = free_port()
        make_project(root, port, args.steps)
        serve = Serve(root, args.address_space, ["--max-concurrent-runs", str(args.runs)])
        db_path = os.path.join(root, ".kelo", "events.db")
        try:
            idle = serve.figures()
            sampler = Sampler(serve.proc.pid)
            start = time.monotonic()
            posts = [threading.Thread(target=post_quietly, args=(port, f"wide-{i}")) for i in range(args.runs)]
            for t in posts:
                t.start()
            for t in posts:
                t.join()
            finished = 0
            while time.monotonic() - start < 600 and serve.proc.poll() is None:
                finished = count(db_path, "pipeline_completed")
                if finished >= args.runs:
                    break
                time.sleep(0.1)
            took = time.monotonic() - start
            peak = sampler.stop()
            alive = serve.proc.poll() is None
            succeeded = count_succeeded(db_path)
        finally:
            serve.stop()
    limit = f", address space limited to {args.address_space:g} GiB" if args.address_space else ""
    print(f"{args.runs} webhooks into a level of {args.steps} shell steps{limit}: {succeeded} succeeded, "
          f"{finished} completed in {took:.1f} s; the serve {'stayed up' if alive else 'ENDED'}")
    runs = max(args.runs, 1)
    print(f"  Threads idle {idle['Threads']}, peak {peak['Threads']} "
          f"({(peak['Threads'] - idle['Threads']) / runs:.2f} a run)")
    print(f"  VmSize  idle {idle['VmSize'] / 1024:.1f} MiB, peak {peak['VmSize'] / 1024:.1f} MiB "
          f"({(peak['VmSize'] - idle['VmSize']) / 1024 / runs:.1f} MiB a run); of it malloc arenas: idle "
          f"{idle['Arenas'] / 1024:.0f} MiB, peak {peak['Arenas'] / 1024:.0f} MiB")
    said = [line for line in serve.lines if "failed" in line or "no thread" in line]
    for line in said[:5] + serve.errors[-5:]:
        print(f"  console: {line.rstrip()}")
    if len(said) > 5:
        print(f"  console: … and {len(said) - 5} more such lines")
    if args.smoke:
        return 0 if alive and succeeded == args.runs else 1
    return 0


def post_quietly(port, stream):
    try:
        post(port, stream)
    except OSError:
        pass  # a serve that ended refuses the rest: the figures say so


def count_succeeded(db_path):
    import json
    import sqlite3

    db = sqlite3.connect(db_path, timeout=30)
    try:
        rows = db.execute("SELECT data FROM events WHERE kind_tag = 'pipeline_completed'").fetchall()
    finally:
        db.close()
    return sum(1 for (data,) in rows if json.loads(data)["kind"]["data"]["success"])


if __name__ == "__main__":
    sys.exit(main())
