"""`kelo serve`'s webhook, spoken to over a raw socket on 127.0.0.1: requests pipelined on one connection
are each answered, in order, and each accepted one is run."""

import json
import os
import socket
import tempfile
import unittest

from test_cli_serve import NO_LLM, SAY_TOOL, Serve, free_port, kelo, wait_until


def post(path, payload):
    return post_bytes(path, json.dumps(payload).encode())


def post_bytes(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def read_responses(sock, count):
    """`count` responses (status, body), framed by Content-Length."""
    data, out = b"", []
    while len(out) < count:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode()
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(data) >= head_end + 4 + length:
                out.append((int(head.split()[1]), data[head_end + 4:head_end + 4 + length]))
                data = data[head_end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return out


class ServePipeliningTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.project = os.path.join(self.tmp.name, "proj")
        self.port = free_port()
        files = {
            "project.yml": "name: p\n" + NO_LLM + "policy: {enabled: true, allow: ['echo *']}\nconnectors:\n"
                           f"  - {{type: http_inbound, name: hook, port: {self.port}, path: /in, pipeline: triage,\n"
                           "     extract: {stream_id: '$.id', content: '$.text'}}\n",
            "tools/say.yml": SAY_TOOL,
            "pipelines/triage.yml": "name: triage\nsteps:\n  - {id: s, tool: say, args: {what: '${inputs.message}'}}\n",
        }
        for rel, text in files.items():
            path = os.path.join(self.project, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        self.serve = Serve(self.project, "triage")

    def tearDown(self):
        self.serve.kill()
        self.tmp.cleanup()

    def test_pipelined_requests_are_answered_in_order_and_run(self):
        self.serve.wait_out("press Ctrl+C to stop\n", 60)
        burst = (post("/in", {"id": "w-1", "text": "one"}) + post("/in", {"text": "no id"}) +
                 post("/elsewhere", {"id": "w-x", "text": "x"}) + post("/in", {"id": "w-2", "text": "two"}) +
                 post("/in", {"id": "w-3", "text": "three"}))
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as sock:
            sock.sendall(burst)
            answers = read_responses(sock, 5)
        self.assertEqual([status for status, _ in answers], [200, 400, 404, 200, 200], answers)
        self.assertEqual(json.loads(answers[1][1])["error"], "extract_failed")
        wanted = {"w-1": "said one", "w-2": "said two", "w-3": "said three"}

        def outputs():
            r = kelo("runs", "--raw", cwd=self.project)
            runs = {run["stream_id"]: run for run in map(json.loads, r.stdout.splitlines())}
            return runs if all(runs.get(s, {}).get("status") == "ok" for s in wanted) else None

        runs = wait_until(outputs, 60, "the three runs")
        self.assertEqual(sorted(runs), sorted(wanted))
        r = kelo("events", "--raw", "--kind", "pipeline_completed", cwd=self.project)
        done = {e["stream_id"]: e["kind"]["data"]["final_output"] for e in map(json.loads, r.stdout.splitlines())}
        self.assertEqual(done, wanted)
        received = [line for line in self.serve.out if "received PipelineRequested" in line]
        self.assertEqual([line.rsplit("stream=", 1)[1] for line in received], ["w-1)\n", "w-2)\n", "w-3)\n"])

    def test_ambiguous_framing_is_refused_and_nothing_after_it_is_run(self):
        """Request A framed two ways, then B whose body is a whole request C, all in one write: A is answered
        400, the connection closes, and neither C nor anything else of that write becomes a run."""
        self.serve.wait_out("press Ctrl+C to stop\n", 60)
        a_body = json.dumps({"id": "w-a", "text": "a"}).encode()
        head = b"POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        size = b"%x" % len(a_body)
        b = post_bytes("/in", post("/in", {"id": "w-c", "text": "smuggled"}))
        framings = {
            "two lengths": head + b"Content-Length: 90\r\nContent-Length: %d\r\n\r\n" % len(a_body) + a_body,
            "a trailer ended by bare LF": head + b"Transfer-Encoding: chunked\r\n\r\n" + size + b"\r\n" + a_body +
                                          b"\r\n0\r\nX-T: 1\n\r\n",
            "a head of bare LF lines": b"POST /in HTTP/1.1\nHost: h\nContent-Length: %d\n\n" % len(a_body) + a_body,
        }
        for what, a in framings.items():
            with self.subTest(what), socket.create_connection(("127.0.0.1", self.port), timeout=60) as sock:
                sock.sendall(a + b)
                data = b""
                while chunk := sock.recv(65536):  # until the server closes (the socket's time-out bounds it)
                    data += chunk
                self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data)
                self.assertEqual(data.count(b"HTTP/1.1 "), 1, data)
        # A well-framed request afterwards is run; it is the only request ever recorded.
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as sock:
            sock.sendall(post("/in", {"id": "w-ok", "text": "ok"}))
            self.assertEqual([status for status, _ in read_responses(sock, 1)], [200])
        wait_until(lambda: any("stream=w-ok)" in line for line in self.serve.out), 60, "the request w-ok")
        r = kelo("events", "--raw", "--kind", "pipeline_requested", cwd=self.project)
        self.assertEqual([e["stream_id"] for e in map(json.loads, r.stdout.splitlines())], ["w-ok"], r.stdout)


if __name__ == "__main__":
    unittest.main()
