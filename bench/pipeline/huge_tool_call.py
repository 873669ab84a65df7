"""`kelo run` of one agent step whose model answers a single huge `execute_shell_command` call: the arguments
hold `"command": "echo x"` beside a large array. Reported: the wall time of the run, and where it went, from
the events' own timestamps (each event against the one before it), and the CPU time of the kelo process.
Goal for a 53 MB array: under 15 s.

    PYTHONPATH=build/python python3 bench/pipeline/huge_tool_call.py [--mb 53] [--secrets]

`--secrets` gives the project a `.env` with a few secret values, so every logged and handed-on text is
masked (the masker has work to do). `--smoke` runs a 1 MB array and judges no goal (the test suite's smoke
run). The model is tests/python/fake_chat.py on 127.0.0.1; its own time (encoding the answer, decoding the
second request) is counted in the run's wall time, as a real endpoint's would be.
"""

import argparse
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "python"))
from fake_chat import ChatServer, tool_call  # noqa: E402

GOAL_SECS = 15.0
GOAL_MB = 53


def huge_arguments(mb):
    """`{"command": "echo x", "rows": [...]}` of about `mb` MB as JSON: short strings, which the wire escapes."""
    row = '"row-0000000"'
    count = int(mb * 1_000_000) // (len(row) + 1)
    rows = [f"row-{i:07d}" for i in range(count)]
    return {"command": "echo x", "rows": rows}


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_project(root, port, secrets):
    write(root, "project.yml", "name: huge\nllm:\n  provider: openai\n  model: m\n  api_key: k\n"
                               f"  base_url: http://127.0.0.1:{port}/v1\n"
                               "policy:\n  enabled: true\n  allow: [\"echo *\"]\n")
    write(root, "agents/worker.yml", "name: worker\nsystem_prompt: Work.\ntools: [execute_shell_command]\n")
    write(root, "pipelines/main.yml", "name: main\nsteps:\n  - id: work\n    agent: worker\n    task: go\n")
    if secrets:
        write(root, ".env", "BENCH_API_KEY=sk-bench-0123456789abcdef\nBENCH_TOKEN=tok-bench-77c2d0aa\n"
                            "BENCH_PASSWORD=hunter2-bench-pass\n")


def stages(root):
    """(kind, seconds since the event before, size of its stored data) for every event of the run."""
    with sqlite3.connect(os.path.join(root, ".kelo", "events.db")) as db:
        rows = db.execute("SELECT kind_tag, timestamp, length(data) FROM events ORDER BY id").fetchall()
    out = []
    before = None
    for tag, stamp, size in rows:
        at = datetime.fromisoformat(stamp.replace("Z", "+00:00"))
        out.append((tag, 0.0 if before is None else (at - before).total_seconds(), size))
        before = at
    return out


def run_once(mb, secrets):
    args = huge_arguments(mb)
    call = tool_call("c1", "execute_shell_command", args)
    size = len(call["function"]["arguments"])
    with tempfile.TemporaryDirectory(prefix="kelo-huge-call-") as root, \
            ChatServer([{"content": None, "tool_calls": [call]}], then={"content": "done"}) as model:
        make_project(root, model.server_port, secrets)
        env = dict(os.environ)
        env.pop("KELO_VENV_REEXEC", None)
        cmd = [sys.executable, "-m", "kelo", "--no-venv", "run", "main"]
        started = time.perf_counter()
        with tempfile.TemporaryFile() as err:
            child = subprocess.Popen(cmd, cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=err)
            _, status, usage = os.wait4(child.pid, 0)
            secs = time.perf_counter() - started
            if os.waitstatus_to_exitcode(status) != 0:
                err.seek(0)
                raise SystemExit(f"kelo run failed with status {status}: {err.read().decode(errors='replace')[-2000:]}")
        return size, secs, usage, stages(root)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=float, nargs="+", default=[GOAL_MB], help="sizes of the array, in MB")
    parser.add_argument("--secrets", action="store_true", help="a .env with secret values: masking has work")
    parser.add_argument("--smoke", action="store_true", help="one 1 MB array, no goal judged")
    args = parser.parse_args()
    met = True
    for mb in ([1.0] if args.smoke else args.mb):
        size, secs, usage, events = run_once(mb, args.secrets)
        print(f"arguments of {size / 1e6:.1f} MB{' (masked)' if args.secrets else ''}: "
              f"kelo run {secs:.2f} s, {secs / (size / 1e6) * 1000:.0f} ms per MB; its CPU {usage.ru_utime:.2f} s "
              f"user + {usage.ru_stime:.2f} s system, peak RSS {usage.ru_maxrss / 1024:.0f} MiB")
        for tag, delta, stored in events:
            print(f"  {delta:+8.2f} s  {tag:<24} {stored / 1e6:9.2f} MB stored")
        if not args.smoke and mb >= GOAL_MB and secs >= GOAL_SECS:
            print(f"  goal missed: {secs:.1f} s, goal under {GOAL_SECS:g} s")
            met = False
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
