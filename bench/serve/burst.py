"""`kelo serve` under a burst of webhooks: how fast it completes them, and the latency at a rate it can keep.

A project with an `http_inbound` connector routing to a one-tool-step pipeline is served by `kelo serve`;
8 keep-alive clients on 127.0.0.1 post to it.

1. Capacity: the clients post as fast as answers come for CAPACITY_SECS. Reported: requests accepted and runs
   completed per second, and the completions per second over the last half of the phase (the capacity C).
2. Paced: the clients post at 75% of C, on a fixed schedule, for PACED_SECS (30 s). Reported: latency from
   the scheduled send to the run's PipelineCompleted in the log (p50, p99, max), and completions per second
   in 5-second windows. Goal: p99 under 2 s, every window within 20% of the offered rate.

Run with the staged package on the path (a build tree's `build/python`):

    PYTHONPATH=build/python python3 bench/serve/burst.py [--max-concurrent-runs N] [--capacity-secs S]

`--max-concurrent-runs 1000000` shows the serve without a bound (every request started at once).

`--requests N` replaces both phases with one burst of N requests (the clients post as fast as answered) and
reports completions per second from the first post to the last PipelineCompleted, and where a run's time
went, from its events: request to shell session started, session started to closed, closed to completion, and
request to completion (p50, p95, p99).
Goal for 640 requests at the default limit on 8 cores: at least 250 completions/s. With `--bursts K` the burst is
made K times, each once the one before has completed and `--pause` seconds later, and the phases of all bursts but
the first are reported (the first finds the serve just started); "run started to shell started" counts from the
run's WorkflowStarted, once it has its slot.
"""

import argparse
import http.client
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

CLIENTS = 8
PACED_SECS = 30
SAY_TOOL = ("name: say\ndescription: d\nparameters: {}\n"
            "implementation: {kind: shell, command_template: 'echo said ${args.what}'}\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_project(root, port):
    write(root, "project.yml",
          "name: bench\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
          "runtime: {}\npolicy: {enabled: true, allow: ['echo *']}\nconnectors:\n"
          f"  - {{type: http_inbound, name: hook, port: {port}, pipeline: triage,\n"
          "     extract: {stream_id: '$.id', content: '$.text'}}\n")
    write(root, "tools/say.yml", SAY_TOOL)
    write(root, "pipelines/triage.yml",
          "name: triage\nsteps:\n  - {id: s, tool: say, args: {what: '${inputs.message}'}}\n")


class Serve:
    def __init__(self, root, extra):
        import kelo  # the package this script was given, found again by the child from its own directory

        env = dict(os.environ)
        env.pop("KELO_VENV_REEXEC", None)
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(os.path.abspath(kelo.__file__))),
                                             env.get("PYTHONPATH", "")])
        self.proc = subprocess.Popen([sys.executable, "-m", "kelo", "serve", "triage", *extra], cwd=root, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.banner = []
        for line in self.proc.stdout:
            self.banner.append(line)
            if "press Ctrl+C to stop" in line:
                break
        if not self.banner or "press Ctrl+C to stop" not in self.banner[-1]:
            raise SystemExit(f"kelo serve did not start (exit {self.proc.wait()})")
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def stop(self):
        self.proc.send_signal(2)
        try:
            self.proc.wait(120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def post_loop(port, next_request, accepted, stop):
    """One keep-alive client: posts what `next_request` gives until it gives None or `stop` is set."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    while not stop.is_set():
        item = next_request()
        if item is None:
            break
        stream, due = item
        if due is not None:
            delay = due - time.time()
            if delay > 0:
                time.sleep(delay)
        body = json.dumps({"id": stream, "text": stream})
        try:
            conn.request("POST", "/", body, {"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            if resp.status == 200:
                accepted.append((stream, time.time()))
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.close()


def completions(db_path):
    """stream -> completion time (epoch seconds) of every PipelineCompleted in the log."""
    db = sqlite3.connect(db_path, timeout=30)
    try:
        rows = db.execute("SELECT stream_id, timestamp FROM events WHERE kind_tag = 'pipeline_completed'").fetchall()
    finally:
        db.close()
    out = {}
    for stream, stamp in rows:
        out[stream] = parse_time(stamp)
    return out


def parse_time(text):
    # RFC 3339 with up to 9 fraction digits; datetime takes 6.
    text = text.replace("Z", "+00:00")
    main, _, zone = text.partition("+")
    if "." in main:
        head, frac = main.split(".")
        main = f"{head}.{frac[:6]}"
    return datetime.fromisoformat(f"{main}+{zone or '00:00'}").timestamp()


def wait_for_completions(db_path, streams, limit_secs):
    deadline = time.time() + limit_secs
    while time.time() < deadline:
        done = completions(db_path)
        if all(s in done for s in streams):
            return done
        time.sleep(0.5)
    return completions(db_path)


def per_second(times, start, secs):
    buckets = [0] * secs
    for t in times:
        i = int(t - start)
        if 0 <= i < secs:
            buckets[i] += 1
    return buckets


def capacity_phase(port, db_path, secs):
    counter = iter(range(10**9))
    lock = threading.Lock()

    def next_request():
        with lock:
            return f"cap-{next(counter)}", None

    accepted, stop = [], threading.Event()
    start = time.time()
    clients = [threading.Thread(target=post_loop, args=(port, next_request, accepted, stop)) for _ in range(CLIENTS)]
    for c in clients:
        c.start()
    time.sleep(secs)
    stop.set()
    for c in clients:
        c.join()
    streams = [s for s, _ in accepted]
    done = wait_for_completions(db_path, streams, 600)
    acc = per_second([t for _, t in accepted], start, secs)
    comp = per_second([done[s] for s in streams if s in done], start, secs)
    half = comp[secs // 2:]
    capacity = sum(half) / len(half)
    print(f"capacity phase ({secs} s, {CLIENTS} clients posting as fast as answered):")
    print(f"  accepted per second:  {acc}")
    print(f"  completed per second: {comp}")
    print(f"  accepted {len(accepted)}, completed {sum(1 for s in streams if s in done)}; "
          f"capacity C = {capacity:.1f} completions/s (mean of the last {len(half)} s)")
    lat = sorted(done[s] - t for s, t in accepted if s in done)
    if lat:
        print(f"  accepted-to-completed latency: p50 {percentile(lat, 50):.3f} s, p99 {percentile(lat, 99):.3f} s")
    return capacity


def run_phases(db_path, streams):
    """Per run, seconds from PipelineRequested to ShellSessionStarted, from there to ShellSessionClosed, and from
    there to PipelineCompleted (the first of each kind in the run's stream), from the request to the completion,
    and from WorkflowStarted (the run has its slot) to ShellSessionStarted."""
    wanted = ("pipeline_requested", "shell_session_started", "shell_session_closed", "pipeline_completed",
              "workflow_started")
    db = sqlite3.connect(db_path, timeout=30)
    try:
        rows = db.execute("SELECT stream_id, kind_tag, timestamp, data FROM events WHERE kind_tag IN (?,?,?,?,?) "
                          "ORDER BY id", wanted).fetchall()
    finally:
        db.close()
    first = {}
    for stream, kind, stamp, data in rows:
        if kind.startswith("shell_session"):
            stream = json.loads(data)["kind"]["data"]["stream_id"]
        first.setdefault((stream, kind), parse_time(stamp))
    phases = [[], [], [], [], []]
    for s in streams:
        t = [first.get((s, k)) for k in wanted]
        if None in t:
            continue
        for i in range(3):
            phases[i].append(t[i + 1] - t[i])
        phases[3].append(t[3] - t[0])
        phases[4].append(t[1] - t[4])
    return [sorted(p) for p in phases]


PHASES = ["request to shell started", "shell started to closed", "shell closed to completion",
          "request to completion", "run started to shell started"]


def print_phases(db_path, streams):
    for name, values in zip(PHASES, run_phases(db_path, streams)):
        if values:
            print(f"  {name}: p50 {percentile(values, 50) * 1000:.1f} ms, p95 {percentile(values, 95) * 1000:.1f} ms, "
                  f"p99 {percentile(values, 99) * 1000:.1f} ms")


def burst_phase(port, db_path, requests, prefix="burst", quiet=False):
    counter = iter(range(requests))
    lock = threading.Lock()

    def next_request():
        with lock:
            n = next(counter, None)
            return None if n is None else (f"{prefix}-{n}", None)

    accepted, stop = [], threading.Event()
    start = time.time()
    clients = [threading.Thread(target=post_loop, args=(port, next_request, accepted, stop)) for _ in range(CLIENTS)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    streams = [s for s, _ in accepted]
    done = wait_for_completions(db_path, streams, 600)
    ends = [done[s] for s in streams if s in done]
    took = max(ends) - start if ends else float("inf")
    rate = len(ends) / took
    if not quiet:
        print(f"burst of {requests} requests from {CLIENTS} clients: accepted {len(accepted)}, completed {len(ends)} "
              f"in {took:.2f} s: {rate:.1f} completions/s (goal >= 250)")
        print_phases(db_path, streams)
    return rate >= 250, streams


def bursts_phase(port, db_path, requests, count, pause):
    """`count` bursts of `requests`, each once the one before has completed and `pause` seconds have passed (the
    load a serve sees from a batch job); the phases of all but the first."""
    streams = []
    for n in range(count):
        _, done = burst_phase(port, db_path, requests, prefix=f"b{n}", quiet=True)
        if n:
            streams += done
        time.sleep(pause)
    print(f"{count} bursts of {requests} requests, {pause} s apart; the runs of all but the first:")
    print_phases(db_path, streams)


def percentile(sorted_values, p):
    k = (len(sorted_values) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


def paced_phase(port, db_path, rate):
    total = int(rate * PACED_SECS)
    start = time.time() + 0.5
    schedule = [(f"paced-{i}", start + i / rate) for i in range(total)]
    lock = threading.Lock()
    position = iter(schedule)

    def next_request():
        with lock:
            return next(position, None)

    accepted, stop = [], threading.Event()
    clients = [threading.Thread(target=post_loop, args=(port, next_request, accepted, stop)) for _ in range(CLIENTS)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    due = dict(schedule)
    done = wait_for_completions(db_path, [s for s, _ in schedule], 600)
    lat = sorted(done[s] - due[s] for s, _ in schedule if s in done)
    comp = per_second([done[s] for s, _ in schedule if s in done], start, PACED_SECS)
    windows = [sum(comp[i:i + 5]) / 5 for i in range(0, PACED_SECS, 5)]
    p99 = percentile(lat, 99) if lat else float("inf")
    worst = max(abs(w - rate) / rate for w in windows)
    print(f"paced phase ({PACED_SECS} s at {rate:.1f} requests/s, {total} requests):")
    print(f"  accepted {len(accepted)}, completed {len(lat)}")
    print(f"  latency from scheduled send to PipelineCompleted: p50 {percentile(lat, 50):.3f} s, "
          f"p99 {p99:.3f} s, max {lat[-1]:.3f} s")
    print(f"  completions/s in 5 s windows: {', '.join(f'{w:.1f}' for w in windows)} "
          f"(worst {worst * 100:.0f}% off the offered rate)")
    ok = len(lat) == total and p99 < 2.0 and worst <= 0.20
    print(f"  goal (p99 < 2 s, every window within 20%): {'met' if ok else 'NOT met'}")
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-concurrent-runs", type=int)
    parser.add_argument("--capacity-secs", type=int, default=20)
    parser.add_argument("--rate", type=float, help="paced rate; default 75%% of the measured capacity")
    parser.add_argument("--requests", type=int, help="one burst of this many requests instead of the two phases")
    parser.add_argument("--bursts", type=int, help="with --requests: this many bursts, one after the other")
    parser.add_argument("--pause", type=float, default=2.0, help="seconds between two bursts")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "proj")
        port = free_port()
        make_project(root, port)
        extra = [] if args.max_concurrent_runs is None else ["--max-concurrent-runs", str(args.max_concurrent_runs)]
        serve = Serve(root, extra)
        print("".join(serve.banner), end="")
        db_path = os.path.join(root, ".kelo", "events.db")
        try:
            if args.requests and args.bursts:
                bursts_phase(port, db_path, args.requests, args.bursts, args.pause)
                return 0
            if args.requests:
                return 0 if burst_phase(port, db_path, args.requests)[0] else 1
            capacity = capacity_phase(port, db_path, args.capacity_secs)
            ok = paced_phase(port, db_path, args.rate or max(capacity * 0.75, 1.0))
        finally:
            serve.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
