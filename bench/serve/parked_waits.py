"""`kelo serve` holding many runs parked on unanswered approvals (or on servers that do not answer yet):
the memory and threads they cost.

A project with an `http_inbound` connector routing to `ask`, a one-tool-step pipeline whose tool has
`requires_approval: true`, and to `plain`, a one-step pipeline that asks nothing, is served by
`kelo serve --all --approval terminal --max-concurrent-runs 8` with a standard input nobody writes to.
WAITS webhooks go to `ask` (1,000 by default); once the log holds their approval requests (or their
number stops growing for a while), the serve's own figures are read from /proc: threads, address space
(VmSize; of it, what the malloc arenas reserve, which glibc caps at 8 per core whatever the number of
threads, and the rest, mostly thread stacks), resident memory (VmRSS) and its peak (VmHWM). Then one webhook goes to `plain` and the time
until its PipelineCompleted is reported: a serve that parks its waits well still runs other work.

Run with the staged package on the path (a build tree's `build/python`):

    PYTHONPATH=build/python python3 bench/serve/parked_waits.py [--waits N] [--address-space GiB]

`--address-space` starts the serve under that limit of address space (RLIMIT_AS, as `ulimit -v` or
`prlimit --as` set it). `--wait mcp` makes `ask` a call to a stdio MCP server that answers only once
the run is measured, `--wait http` a request to an HTTP tool's server on 127.0.0.1 that does the same;
a wait then counts once the server has the call. `--smoke` parks 20 waits and fails when they do not
all park or the plain run does not complete.
"""

import argparse
import http.client
import http.server
import json
import os
import resource
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ASK_TOOL = ("name: ask\ndescription: a\nparameters: {}\nrequires_approval: true\n"
            "implementation: {kind: shell, command_template: 'printf granted'}\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# A stdio MCP server whose one tool, `wait`, notes each call (a line in the file `calls`) and answers
# none until the file `go` appears; it ends with its input.
SLOW_MCP = r'''
import json, os, select, sys
calls, pending, buf = open("calls", "a"), [], b""
def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()
while True:
    if pending and os.path.exists("go"):
        for i in pending:
            send({"jsonrpc": "2.0", "id": i, "result": {"content": [{"type": "text", "text": "waited"}]}})
        pending = []
    if not select.select([sys.stdin], [], [], 0.05)[0]:
        continue
    chunk = os.read(sys.stdin.fileno(), 65536)
    if not chunk:
        break
    buf += chunk
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        msg = json.loads(line)
        if "id" not in msg:
            continue
        if msg["method"] == "initialize":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": "2024-11-05", "capabilities": {},
                                                                 "serverInfo": {"name": "slow", "version": "1"}}})
        elif msg["method"] == "tools/list":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [
                {"name": "wait", "description": "w", "inputSchema": {"type": "object"}}]}})
        elif msg["method"] == "tools/call":
            calls.write("call\n")
            calls.flush()
            pending.append(msg["id"])
'''


class HeldServer(http.server.ThreadingHTTPServer):
    """The HTTP tool's server: counts requests and answers none until `release` is set."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), HeldHandler)
        self.received = 0
        self.lock = threading.Lock()
        self.release = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()


class HeldHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with self.server.lock:
            self.server.received += 1
        self.server.release.wait(3600)
        try:
            self.send_response(200)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"done")
        except OSError:
            pass

    def log_message(self, *args):
        pass


def make_project(root, ask_port, plain_port, wait="approval", held=None):
    write(root, "project.yml",
          "name: bench\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
          "runtime: {}\nconnectors:\n"
          f"  - {{type: http_inbound, name: gate, port: {ask_port}, pipeline: ask,\n"
          "     extract: {stream_id: '$.id', content: '$.text'}}\n"
          f"  - {{type: http_inbound, name: plain, port: {plain_port}, pipeline: plain,\n"
          "     extract: {stream_id: '$.id', content: '$.text'}}\n")
    if wait == "mcp":
        write(root, "slow_mcp.py", SLOW_MCP)
        with open(os.path.join(root, "project.yml"), "a") as f:
            f.write(f"mcp_servers:\n  - {{name: srv, command: [{json.dumps(sys.executable)}, slow_mcp.py], "
                    "allow: [wait], call_timeout_secs: 3600}\n")
        write(root, "pipelines/ask.yml", "name: ask\nsteps:\n  - {id: s, tool: mcp__srv__wait}\n")
    elif wait == "http":
        write(root, "tools/ask.yml", "name: ask\ndescription: a\nparameters: {type: object, properties: {}}\n"
                                     "implementation: {kind: http, method: GET, "
                                     f"url: 'http://127.0.0.1:{held.server_port}/'}}\n")
        write(root, "pipelines/ask.yml", "name: ask\nsteps:\n  - {id: s, tool: ask}\n")
    else:
        write(root, "tools/ask.yml", ASK_TOOL)
        write(root, "pipelines/ask.yml", "name: ask\nsteps:\n  - {id: s, tool: ask}\n")
    write(root, "pipelines/plain.yml", "name: plain\nsteps:\n  - {id: s, tool: read_file, args: {path: data.txt}}\n")
    write(root, "data.txt", "payload\n")


class Serve:
    def __init__(self, root, address_space, options=("--approval", "terminal", "--max-concurrent-runs", "8")):
        import kelo  # the package this script was given, found again by the child from its own directory

        env = dict(os.environ)
        env.pop("KELO_VENV_REEXEC", None)
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(os.path.abspath(kelo.__file__))),
                                             env.get("PYTHONPATH", "")])
        limit = None
        if address_space:
            size = int(address_space * 1024 ** 3)
            limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (size, size))
        argv = [sys.executable, "-m", "kelo", "serve", "--all", *options]
        self.proc = subprocess.Popen(argv, cwd=root, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, preexec_fn=limit)
        self.lines = []
        for line in self.proc.stdout:
            self.lines.append(line)
            if "press Ctrl+C to stop" in line:
                break
        if not self.lines or "press Ctrl+C to stop" not in self.lines[-1]:
            raise SystemExit(f"kelo serve did not start (exit {self.proc.wait()}): {self.proc.stderr.read()}")
        threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True).start()
        self.errors = []
        threading.Thread(target=lambda: self.errors.extend(self.proc.stderr), daemon=True).start()

    def figures(self):
        """Threads, VmSize, VmRSS and VmHWM (KiB) of the serve now, and Arenas: the address space its
        malloc arenas reserve (KiB), which glibc caps at 8 per core whatever the threads."""
        out = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("Threads", "VmSize", "VmRSS", "VmHWM"):
                    out[name] = int(value.split()[0])
        out["Arenas"] = arena_kib(self.proc.pid)
        return out

    def stop(self):
        self.proc.send_signal(2)
        try:
            self.proc.wait(120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


ARENA = 64 * 1024 * 1024  # what glibc reserves for each malloc arena but the first, aligned to its size


def arena_kib(pid):
    """The address space of the process's malloc arenas: runs of anonymous mappings that start on a
    64 MiB boundary and add up to exactly 64 MiB."""
    regions = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            regions.append((start, end, len(fields) < 6))
    total = 0
    for i, (start, end, anonymous) in enumerate(regions):
        if not anonymous or start % ARENA:
            continue
        j, reach = i, end
        while reach - start < ARENA and j + 1 < len(regions) and regions[j + 1][2] and regions[j + 1][0] == reach:
            j += 1
            reach = regions[j][1]
        if reach - start == ARENA:
            total += ARENA
    return total // 1024


def post(port, stream):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("POST", "/", json.dumps({"id": stream, "text": stream}), {"Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        return resp.status
    finally:
        conn.close()


def count(db_path, kind, stream=None):
    db = sqlite3.connect(db_path, timeout=30)
    try:
        if stream is None:
            return db.execute("SELECT COUNT(*) FROM events WHERE kind_tag = ?", (kind,)).fetchone()[0]
        return db.execute("SELECT COUNT(*) FROM events WHERE kind_tag = ? AND stream_id = ?", (kind, stream)).fetchone()[0]
    finally:
        db.close()


def wait_parked(waiting, waits, settle_secs, limit_secs):
    """The waits there are (`waiting()`) once there are `waits`, or once their number has not grown for
    `settle_secs` (runs past what the serve can park do not ask)."""
    deadline = time.monotonic() + limit_secs
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        n = waiting()
        if n >= waits:
            return n
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since > settle_secs:
            return n
        time.sleep(0.2)
    return waiting()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--waits", type=int, default=1000)
    parser.add_argument("--address-space", type=float, help="GiB of address space the serve may use")
    parser.add_argument("--wait", choices=("approval", "mcp", "http"), default="approval")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    waits = 20 if args.smoke else args.waits
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "proj")
        ask_port, plain_port = free_port(), free_port()
        slow = HeldServer() if args.wait == "http" else None
        make_project(root, ask_port, plain_port, args.wait, slow)
        serve = Serve(root, args.address_space)
        db_path = os.path.join(root, ".kelo", "events.db")

        def waiting():
            if slow is not None:
                return slow.received
            if args.wait == "mcp":
                try:
                    with open(os.path.join(root, "calls")) as f:
                        return len(f.readlines())
                except FileNotFoundError:
                    return 0
            return count(db_path, "approval_requested")

        try:
            idle = serve.figures()
            start = time.monotonic()
            refused = sum(1 for i in range(waits) if post(ask_port, f"ask-{i}") != 200)
            parked = wait_parked(waiting, waits, 20, 600)
            took = time.monotonic() - start
            held = serve.figures()
            start = time.monotonic()
            post(plain_port, "plain-1")
            done = False
            while time.monotonic() - start < 600 and not done:
                done = count(db_path, "pipeline_completed", "plain-1") > 0
                time.sleep(0.05)
            plain = time.monotonic() - start
        finally:
            if slow is not None:
                slow.release.set()
            open(os.path.join(root, "go"), "w").close()
            serve.stop()
    limit = f", address space limited to {args.address_space:g} GiB" if args.address_space else ""
    what = {"approval": "asks", "mcp": "calls a slow MCP server", "http": "calls a slow HTTP server"}[args.wait]
    print(f"{waits} webhooks into a pipeline that {what}{limit}: {parked} parked ({refused} refused) in {took:.1f} s")
    idle["Rest"], held["Rest"] = idle["VmSize"] - idle["Arenas"], held["VmSize"] - held["Arenas"]
    for name, unit in (("Threads", ""), ("VmSize", " MiB"), ("Arenas", " MiB"), ("Rest", " MiB"), ("VmRSS", " MiB"),
                       ("VmHWM", " MiB")):
        scale = 1 if not unit else 1024
        per = (held[name] - idle[name]) / scale / max(parked, 1)
        print(f"  {name:8} idle {idle[name] / scale:9.1f}{unit}, parked {held[name] / scale:9.1f}{unit}"
              f" ({per:.3f}{unit} a wait)")
    print(f"  a plain run posted then: {'completed' if done else 'NOT completed'} in {plain:.2f} s")
    stalls = [line for line in serve.lines if "for a free slot" in line or "no thread can be started" in line]
    for line in stalls:
        print(f"  console: {line.rstrip()}")
    if args.smoke:
        return 0 if parked == waits and done and refused == 0 else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
