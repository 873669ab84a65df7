"""Commands on a project whose log has grown long, beside the same commands on a fresh log.

A project holds a one-tool-step pipeline `t` and a pipeline `long` (an agent step `gather`, then a tool step
`report`). Its fresh log holds one real `kelo run t` and two `long` runs whose `gather` looped 800 and 20 times
(four events an iteration). The long log is the fresh one grown through SQLite itself: the streams of the
800-iteration run and of the `t` run are copied under new stream, event and correlation ids (each copy with its
own valid hash chain), one long run and ten short ones at a time, to about 100 thousand and then about 2 million
events.

Measured on each log (wall time of the whole command, median of REPEAT runs):
- `kelo run t` (a run start: one tool step);
- `kelo runs` (the default 50 lines);
- a fork: `kelo resume --from-step report` of the 800- and of the 20-iteration run; the difference over the
  difference in copied events is the cost of one copied event.
Goals: the run start on the long log within 1.3x of the fresh one; `kelo runs` at most 0.5 s and flat from
100 thousand to 2 million events; a fork at most 20 us per copied event.

    PYTHONPATH=build/python python3 bench/longlog/long_log.py [--events N] [--compare OTHER_PYTHONPATH]

`--compare` runs every command with a second build's package too, alternately on the same logs, so that two
builds are measured side by side under the same load.
"""

import argparse
import hashlib
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

REPEAT = 5
LONG_ITERATIONS = 800
SHORT_ITERATIONS = 20
SHORT_RUNS_PER_COPY = 10

SAY_TOOL = ("name: say\ndescription: d\nparameters: {}\n"
            "implementation: {kind: shell, command_template: 'echo said ${args.what}'}\n")


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_project(root):
    write(root, "project.yml",
          "name: bench\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
          "policy: {enabled: true, allow: ['echo *']}\n")
    write(root, "tools/say.yml", SAY_TOOL)
    write(root, "agents/worker.yml", "name: worker\ntools: [say]\n")
    write(root, "pipelines/t.yml", "name: t\nsteps:\n  - {id: s, tool: say, args: {what: hello}}\n")
    write(root, "pipelines/long.yml",
          "name: long\nsteps:\n  - {id: gather, agent: worker, task: G}\n"
          "  - {id: report, tool: say, args: {what: done}, depends_on: [gather]}\n")


def stamp():
    t = time.time_ns()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t // 10**9)) + ".%09dZ" % (t % 10**9)


class Rows:
    """Rows of the log written as the store writes them: data is the event's JSON, hash chained per stream."""

    def __init__(self, conn):
        self.conn = conn
        self.last = {}
        self.rows = []

    def add(self, stream, kind, payload, source, corr):
        event_id = str(uuid.uuid4())
        ts = stamp()
        sequence = self.last.get(stream, (0, ""))[0] + 1
        data = json.dumps({"id": event_id, "stream_id": stream, "sequence": sequence, "timestamp": ts,
                           "kind": {"type": kind, "data": payload}, "correlation_id": corr, "causation_id": None,
                           "source": source}, separators=(",", ":"))
        prev = self.last.get(stream, (0, ""))[1]
        digest = hashlib.sha256((event_id + data + prev).encode()).hexdigest()
        self.last[stream] = (sequence, digest)
        tag = "".join("_" + c.lower() if c.isupper() else c for c in kind).lstrip("_")
        self.rows.append((event_id, stream, sequence, ts, tag, data, corr, None, source, prev, digest))

    def flush(self):
        with self.conn:
            self.conn.executemany(
                "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id, "
                "causation_id, source, prev_hash, hash) VALUES (?,?,?,?,?,?,?,?,?,?,?)", self.rows)
        self.rows = []


def add_long_run(rows, iterations):
    """A finished `long` run whose gather step looped `iterations` times; returns its stream id."""
    stream = f"pipeline-long-{uuid.uuid4()}"
    sub = stream + ":step:gather"
    corr = str(uuid.uuid4())
    rows.add(stream, "PipelineRequested", {"pipeline": "long", "inputs": {}}, "engine", corr)
    rows.add(stream, "WorkflowStarted", {"user_message": "pipeline: long", "node_count": 2}, "engine", corr)
    rows.add(stream, "WorkflowNodeStarted", {"node_id": "gather", "description": "agent=worker, task=\"G\""},
             "engine", corr)
    for i in range(iterations):
        call = f"call_{i}"
        args = json.dumps({"what": f"page {i}"})
        rows.add(sub, "LlmCallStarted", {"iteration": i + 1, "message_count": 2 * i + 2,
                                         "approx_context_chars": 400 * (i + 1)}, "agent", corr)
        rows.add(sub, "LlmCallCompleted", {
            "response_message": {"Assistant": {"content": None, "tool_calls": [
                {"id": call, "name": "say", "arguments": args}]}},
            "has_tool_calls": True,
            "usage": {"input_tokens": 400 * (i + 1), "output_tokens": 20, "cached_input_tokens": 0,
                      "cache_creation_tokens": 0},
            "content_preview": None}, "agent", corr)
        rows.add(sub, "ToolCallRequested", {"tool_name": "say", "arguments": args, "call_id": call}, "agent", corr)
        rows.add(sub, "ToolCallCompleted", {"call_id": call, "result": "said " + "r" * 300, "result_preview": "said r",
                                            "is_error": False, "duration_ms": 3, "replayed": False}, "tool:say", corr)
    rows.add(sub, "LlmCallStarted", {"iteration": iterations + 1, "message_count": 2 * iterations + 2,
                                     "approx_context_chars": 400 * iterations}, "agent", corr)
    rows.add(sub, "LlmCallCompleted", {"response_message": {"Assistant": {"content": "gathered", "tool_calls": []}},
                                       "has_tool_calls": False, "usage": None, "content_preview": "gathered"},
             "agent", corr)
    rows.add(stream, "WorkflowNodeCompleted", {"node_id": "gather", "success": True}, "engine", corr)
    rows.add(stream, "WorkflowNodeStarted", {"node_id": "report", "description": "tool=say"}, "engine", corr)
    rows.add(stream, "WorkflowNodeCompleted", {"node_id": "report", "success": True}, "engine", corr)
    rows.add(stream, "WorkflowCompleted", {"success": True}, "engine", corr)
    rows.add(stream, "PipelineCompleted", {"pipeline": "long", "success": True, "final_output": "said done",
                                           "error": None}, "engine", corr)
    return stream


class Kelo:
    def __init__(self, pythonpath, label):
        self.label = label
        self.env = dict(os.environ)
        self.env.pop("KELO_VENV_REEXEC", None)
        self.env["PYTHONPATH"] = os.path.abspath(pythonpath)

    def timed(self, root, *args):
        start = time.perf_counter()
        r = subprocess.run([sys.executable, "-m", "kelo", *args, "--no-venv"], cwd=root, env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        took = time.perf_counter() - start
        if r.returncode != 0:
            raise SystemExit(f"{self.label}: kelo {' '.join(args)} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        return took


def this_package():
    import kelo
    return os.path.dirname(os.path.dirname(os.path.abspath(kelo.__file__)))


class Log:
    def __init__(self, root, builds):
        self.root = root
        self.db = os.path.join(root, ".kelo", "events.db")
        self.builds = builds
        builds[0].timed(root, "run", "t")  # creates the log the store's way, and a real short run
        conn = sqlite3.connect(self.db)
        self.conn = conn
        self.short = conn.execute("SELECT stream_id FROM events WHERE kind_tag = 'pipeline_requested'").fetchone()[0]
        rows = Rows(conn)
        self.long = add_long_run(rows, LONG_ITERATIONS)
        self.short_agent = add_long_run(rows, SHORT_ITERATIONS)
        rows.flush()
        self.copies = 0
        conn.create_function("kelo_hash", 3, lambda i, d, p: hashlib.sha256((i + d + p).encode()).hexdigest(),
                             deterministic=True)

    def events(self):
        return self.conn.execute("SELECT MAX(id) FROM events").fetchone()[0]

    def _templates(self):
        """The template runs' rows, kept aside once: the streams of the run and of its steps."""
        c = self.conn
        c.execute("""CREATE TEMP TABLE tpl AS SELECT e.*, t.run AS run FROM events e,
                         (SELECT ?1 AS run UNION ALL SELECT ?2) t
                     WHERE e.stream_id = t.run OR (e.stream_id > t.run || ':' AND e.stream_id < t.run || ';')""",
                  (self.long, self.short))
        c.execute("CREATE TEMP TABLE batch (k INTEGER PRIMARY KEY, run TEXT, new TEXT, oc TEXT, nc TEXT)")
        c.execute("""CREATE TEMP TABLE copy (id INTEGER, k INTEGER, sequence, timestamp, kind_tag, causation_id,
                     source, event_id, stream_id, correlation_id, data)""")
        c.execute("CREATE INDEX temp.copy_seq ON copy(stream_id, sequence)")

    def _copy_batch(self, runs):
        """Copies of the template runs named in `runs`, through SQLite: rows with new stream, event and
        correlation ids written into a scratch table, their hash chains walked in sequence order by a
        recursive query, then appended copy by copy in the templates' order."""
        c = self.conn
        batch = []
        for run in runs:
            self.copies += 1
            corr = c.execute("SELECT correlation_id FROM tpl WHERE stream_id = ? LIMIT 1", (run,)).fetchone()[0]
            batch.append((self.copies, run, f"{run}-c{self.copies}", corr, str(uuid.uuid4())))
        c.execute("DELETE FROM batch")
        c.execute("DELETE FROM copy")
        c.executemany("INSERT INTO batch VALUES (?,?,?,?,?)", batch)
        # New event ids keep the UUID form: the copy number and the template row's id in the last two groups.
        c.execute("""INSERT INTO copy
                     SELECT e.id, b.k, e.sequence, e.timestamp, e.kind_tag, e.causation_id, e.source, e.new_id,
                            replace(e.stream_id, b.run, b.new),
                            CASE WHEN e.correlation_id IS NULL THEN NULL ELSE b.nc END,
                            replace(replace(replace(e.data, e.event_id, e.new_id), b.run, b.new), b.oc, b.nc)
                     FROM batch b JOIN (SELECT *, substr(event_id, 1, 19) ||
                                        printf('%04x-%012x', 0, id) AS new_id FROM tpl) e ON e.run = b.run""")
        c.execute("UPDATE copy SET event_id = substr(event_id, 1, 19) || printf('%04x-%012x', k % 65536, "
                  "k * 16777216 + id)")
        c.execute("""INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id,
                                         causation_id, source, prev_hash, hash)
                     WITH RECURSIVE chain(stream_id, sequence, prev, hash) AS (
                         SELECT stream_id, sequence, '', kelo_hash(event_id, data, '') FROM copy WHERE sequence = 1
                         UNION ALL
                         SELECT r.stream_id, r.sequence, ch.hash, kelo_hash(r.event_id, r.data, ch.hash)
                         FROM chain ch JOIN copy r ON r.stream_id = ch.stream_id AND r.sequence = ch.sequence + 1)
                     SELECT r.event_id, r.stream_id, r.sequence, r.timestamp, r.kind_tag, r.data, r.correlation_id,
                            r.causation_id, r.source, ch.prev, ch.hash
                     FROM copy r JOIN chain ch ON ch.stream_id = r.stream_id AND ch.sequence = r.sequence
                     ORDER BY r.k, r.id""")

    def grow_to(self, target):
        if self.copies == 0:
            self._templates()
        per_copy = self.conn.execute("SELECT COUNT(*) FROM tpl WHERE run = ?", (self.long,)).fetchone()[0]
        while self.events() < target:
            longs = max(1, min(20, (target - self.events()) // per_copy))
            with self.conn:
                self._copy_batch([self.long, *[self.short] * SHORT_RUNS_PER_COPY] * longs)
        self.conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def median_of(build, root, *args):
    return statistics.median(build.timed(root, *args) for _ in range(REPEAT))


def measure(log, label, results):
    n = log.events()
    for build in log.builds:
        row = results.setdefault((label, build.label), {"events": n})
        row["run"] = median_of(build, log.root, "run", "t")
        row["runs"] = median_of(build, log.root, "runs")
        row["fork800"] = median_of(build, log.root, "resume", log.long, "--from-step", "report")
        row["fork20"] = median_of(build, log.root, "resume", log.short_agent, "--from-step", "report")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=2_000_000)
    parser.add_argument("--compare", help="PYTHONPATH of a second build, measured alternately")
    parser.add_argument("--keep", help="make the projects in this (new) directory and leave them there")
    parser.add_argument("--no-measure", action="store_true", help="only make the logs (with --keep)")
    args = parser.parse_args()
    builds = [Kelo(this_package(), "this")]
    if args.compare:
        builds.append(Kelo(args.compare, "other"))
    copied = 4 * (LONG_ITERATIONS - SHORT_ITERATIONS)
    results = {}
    if args.keep:
        os.makedirs(args.keep)
    with tempfile.TemporaryDirectory(prefix="kelo-longlog-") as scratch:
        tmp = args.keep or scratch
        fresh = os.path.join(tmp, "fresh")
        grown = os.path.join(tmp, "grown")
        for root in (fresh, grown):
            make_project(root)
        fresh_log = Log(fresh, builds)
        if not args.no_measure:
            measure(fresh_log, "fresh", results)
        log = Log(grown, builds)
        started = time.perf_counter()
        log.grow_to(100_000)
        if not args.no_measure:
            measure(log, "100k", results)
        log.grow_to(args.events)
        print(f"long log: {log.events()} events made in {time.perf_counter() - started:.1f} s", flush=True)
        if args.no_measure:
            print(f"fresh: {fresh}\nlong: {grown} (800-iteration run {log.long}, 20-iteration run {log.short_agent})")
            return 0
        measure(log, "long", results)
    print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'log':>6} {'build':>6} {'events':>9} {'run t':>8} {'runs':>8} {'fork 800':>9} {'fork 20':>8} "
          f"{'us/copied':>9}")
    for (label, build), r in results.items():
        per = (r["fork800"] - r["fork20"]) / copied * 1e6
        print(f"{label:>6} {build:>6} {r['events']:>9} {r['run']:8.3f} {r['runs']:8.3f} {r['fork800']:9.3f} "
              f"{r['fork20']:8.3f} {per:9.1f}")
    for build in builds:
        f, g, h = results[("fresh", build.label)], results[("long", build.label)], results[("100k", build.label)]
        print(f"{build.label}: run start long/fresh {g['run'] / f['run']:.2f}x (goal <= 1.3x); kelo runs "
              f"{h['runs']:.3f} s at {h['events']} and {g['runs']:.3f} s at {g['events']} events (goal <= 0.5 s, flat)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
