"""Syncs to disk and wall time per iteration of an agent loop, on the disk of the temporary directory as it is.

A `kelo run` of one agent step against a local chat-completions server (tests/python/fake_chat.py) that asks
for one tool call per answer, N times, then answers. Two tools: `say`, a declarative shell tool (`echo`, in
the run's shell session), and `shout`, a Python tool. Per iteration the run records six events (the model
call and its answer, the tool call, the gate's two, the tool's result) and makes two effects outside the
process (the request to the model, the tool's run).

Measured for each tool:
  - syncs, under `strace -f` (every `fdatasync`/`fsync` of the process tree): per iteration, the syncs
    between one request to the model and the next. Two things add syncs of their own to the iteration
    they fall in, which is counted apart: SQLite's automatic checkpoint (every 1000 pages of the
    write-ahead log: a sync of the database file with the log's before it, and the sync of the log's
    new header when it is next written) and the start of the run's shell session (its start is on the
    disk before its first command, so in the first iteration of `say`, however early the shell itself
    was started).
    Goal: 2 or fewer in every other iteration (one before the model request, one before the tool's run);
  - time: the median wall time of REPEAT runs at N and at N = 0 (the model answers at once) without
    strace; per iteration = (T(N) - T(0)) / N.
With `--compare OTHER_PYTHONPATH`, a second build's package runs too, alternating with this one's run by
run on the same project, so that both are measured under the same load.

    PYTHONPATH=build/python python3 bench/pipeline/agent_loop_syncs.py [-n 50] [--repeat 5] [--compare P]

`--smoke` runs each tool once at N = 3 and judges the sync goal only when strace can trace here.

Measured at N = 50 on a shared 8-core machine (load 6 to 13, ext4 on a virtual disk, one fdatasync
1 to 3 ms), this build against its parent commit, interleaved run by run:
  syncs per iteration: 6.14 (say) / 6.12 (shout) before, 2.14 / 2.12 after: 6 and 2 in every plain
  iteration; SQLite's checkpoints add 0.12 either way;
  ms per iteration (say / shout), two series: 16.7 / 14.0 before, 11.6 / 11.7 after; 10.4 / 24.1
  before, 8.9 / 15.8 after. The time spent in fdatasync in one run of 50 iterations: 953 ms before
  (319 syncs), 124 ms after (114 syncs).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))

from fake_chat import ChatServer, tool_call  # noqa: E402

GOAL_SYNCS = 2

SAY_TOOL = ("name: say\ndescription: Say the text.\n"
            "parameters: {type: object, properties: {text: {type: string}}, required: [text]}\n"
            "implementation: {kind: shell, command_template: 'echo ${args.text}'}\n")
SHOUT_TOOL = ("from kelo import tool\n\n\n@tool\ndef shout(text: str) -> str:\n"
              "    \"\"\"Return the text in capitals.\"\"\"\n    return text.upper()\n")
TOOLS = ("say", "shout")

# One traced call: a sync (of which file), a send on a TCP connection (the model's; the sandbox's own
# sockets are local), a program started, a write (of the
# write-ahead log's 32-byte header, at its start, after a checkpoint).
TRACED = re.compile(r"^\d+\s+(fdatasync|fsync|sendto|execve|pwrite64)\((?:\d+<([^>]*)>|\"([^\"]*)\")(.*)")
WAL_HEADER = re.compile(r", 32, 0\)( = 32)?")


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_project(root, port):
    write(root, "project.yml",
          f"name: bench\nllm: {{provider: openai, model: m, base_url: 'http://127.0.0.1:{port}/v1', api_key: k}}\n"
          "policy: {enabled: true, allow: ['echo *']}\n")
    write(root, "tools/say.yml", SAY_TOOL)
    write(root, "tools/shout.py", SHOUT_TOOL)
    for tool in TOOLS:
        write(root, f"agents/{tool}er.yml", f"name: {tool}er\ndescription: d\ntools: [{tool}]\nmax_iterations: 1000\n")
        write(root, f"pipelines/{tool}.yml", f"name: {tool}\nsteps:\n  - {{id: s, agent: {tool}er, task: go}}\n")


def answers(tool, n):
    calls = [{"content": None, "tool_calls": [tool_call(f"c{i}", tool, {"text": "hi"})]} for i in range(n)]
    return calls + [{"content": "done"}]


def this_package():
    import kelo
    return os.path.dirname(os.path.dirname(os.path.abspath(kelo.__file__)))


class Build:
    def __init__(self, root, server, pythonpath, label):
        self.root = root
        self.server = server
        self.label = label
        self.env = dict(os.environ)
        self.env.pop("KELO_VENV_REEXEC", None)
        self.env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.env["PYTHONPATH"] = os.path.abspath(pythonpath)
        self.times = {}

    def run(self, tool, n, prefix=()):
        self.server.script(answers(tool, n))
        cmd = [*prefix, sys.executable, "-m", "kelo", "--no-venv", "run", tool]
        started = time.perf_counter()
        r = subprocess.run(cmd, cwd=self.root, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        secs = time.perf_counter() - started
        if r.returncode != 0:
            raise SystemExit(f"{self.label}: kelo run {tool} (N={n}) failed with status {r.returncode}:\n{r.stderr}")
        return secs

    def timed(self, tool, n):
        self.times.setdefault((tool, n), []).append(self.run(tool, n))

    def per_iteration_syncs(self, tool, n):
        """The syncs of each iteration (between two model requests) and whether a checkpoint or a
        program's start fell in it."""
        with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as trace:
            self.run(tool, n, ["strace", "-f", "-qq", "-yy", "-s", "0", "-e",
                               "trace=fdatasync,fsync,sendto,execve,pwrite64", "-o", trace.name])
            calls = [m.groups() for m in map(TRACED.match, trace) if m]
        iterations, current = [], None
        for call, path, _program, rest in calls:
            if call == "sendto" and path.startswith("TCP"):
                if current is not None:
                    iterations.append(current)
                current = [0, False]
            elif current is None:
                continue
            elif call == "execve":
                current[1] = True
            elif call == "pwrite64":
                current[1] = current[1] or (path.endswith("-wal") and WAL_HEADER.search(rest) is not None)
            elif call != "sendto":
                current[0] += 1
                current[1] = current[1] or path.endswith(".db")
        if tool == "say" and iterations:
            iterations[0][1] = True  # the session's first command: its start is recorded then
        return iterations  # the last interval (the answer, the run's end) is not an iteration

    def report(self, tool, n):
        t0 = statistics.median(self.times[(tool, 0)])
        tn = statistics.median(self.times[(tool, n)])
        print(f"{self.label}: {tool}: N={n}: {tn * 1000:.0f} ms, N=0: {t0 * 1000:.0f} ms; "
              f"per iteration {(tn - t0) / n * 1000:.2f} ms")


def judge_syncs(build, tool, n):
    iterations = build.per_iteration_syncs(tool, n)
    plain = [s for s, extra in iterations if not extra]
    with_extra = [s for s, extra in iterations if extra]
    if len(iterations) != n or not plain:
        print(f"{build.label}: {tool}: {len(iterations)} model requests traced of {n}: syncs not judged")
        return False
    mean = sum(s for s, _ in iterations) / n
    ok = max(plain) <= GOAL_SYNCS
    print(f"{build.label}: {tool}: syncs per iteration {mean:.2f} on average; {len(plain)} plain iterations: "
          f"{min(plain)}..{max(plain)}; {len(with_extra)} with a checkpoint or a session start: "
          f"{', '.join(str(v) for v in with_extra) or '-'}; "
          f"goal (<= {GOAL_SYNCS} in plain ones): {'met' if ok else 'NOT met'}")
    return ok


def strace_works():
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=50, help="iterations of the loop (tool calls)")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs of each tool at each size")
    parser.add_argument("--compare", metavar="PYTHONPATH", help="a second build's package, measured alternately")
    parser.add_argument("--smoke", action="store_true", help="one small run of each, the sync goal only")
    args = parser.parse_args()
    n = 3 if args.smoke else args.n
    repeat = 1 if args.smoke else args.repeat
    traced = strace_works()
    if not traced:
        print("strace cannot trace here: syncs are not counted")
    met = True
    with ChatServer() as server, tempfile.TemporaryDirectory(prefix="kelo-agent-loop-") as root:
        make_project(root, server.server_port)
        builds = [Build(root, server, this_package(), "this build")]
        if args.compare:
            builds.append(Build(root, server, args.compare, args.compare))
        for build in builds:  # the log made, caches warm
            for tool in TOOLS:
                build.run(tool, 1)
        for _ in range(repeat):
            for tool in TOOLS:
                for size in (0, n):
                    for build in builds:
                        build.timed(tool, size)
        for tool in TOOLS:
            for build in builds:
                build.report(tool, n)
                if traced:
                    ok = judge_syncs(build, tool, n)
                    if build is builds[0]:
                        met = met and ok
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
