"""`kelo mcp serve` driven by the official MCP TypeScript SDK client from npm.

The SDK version is pinned in tests/mcp_sdk/package.json (with its lock file). The test installs it
once into the build tree (KELO_BUILD_DIR/mcp_sdk) with `npm ci`, copies the driver script there
and runs it with node. Without node and npm, or without a reachable npm registry, the tests are
skipped with a message carrying SKIP_MARK, which CTest reports as a skip.
"""

import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_SOURCE = os.path.normpath(os.path.join(HERE, "..", "mcp_sdk"))
PEER_FILES = ("package.json", "package-lock.json")
DRIVER = "client.mjs"
SKIP_MARK = "KELO-MCP-SDK-PEER-UNAVAILABLE"
# What npm says when the registry cannot be reached, or cannot be trusted: behind a network that
# re-signs TLS with its own authority the chain ends in a certificate this machine does not know.
NETWORK_FAILURE = re.compile(r"\b(ENOTFOUND|ECONNREFUSED|ECONNRESET|ETIMEDOUT|EAI_AGAIN|ENETUNREACH|EHOSTUNREACH|"
                             r"ERR_SOCKET_TIMEOUT|EPROTO|SELF_SIGNED_CERT_IN_CHAIN|DEPTH_ZERO_SELF_SIGNED_CERT|"
                             r"UNABLE_TO_GET_ISSUER_CERT(?:_LOCALLY)?|UNABLE_TO_VERIFY_LEAF_SIGNATURE|"
                             r"CERT_[A-Z_]+|ERR_TLS_[A-Z_]+|ERR_SSL_[A-Z_]+)\b|npm (?:error|ERR!) network")

IO_KEY = "io.modelcontextprotocol/related-task"
DOTTED_KEY = "modelcontextprotocol.io/related-task"
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
LINE_LIMIT = 64 << 20

FILES = {
    "project.yml": "name: sdkpeer\nllm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\"}\n"
                   "policy: {enabled: true, allow: [\"printf *\", \"sleep *\"]}\n",
    "tools/greet.yml": "name: greet\ndescription: d\nparameters: {}\n"
                       "implementation: {kind: shell, command_template: \"printf 'hi %s' ${args.who}\"}\n",
    "tools/nap.yml": "name: nap\ndescription: d\nparameters: {}\n"
                     "implementation: {kind: shell, command_template: \"sleep 3; printf napped\"}\n",
    "tools/measure.py": (
        "import hashlib\n"
        "from kelo import tool\n\n"
        "@tool\n"
        "def measure(text: str) -> str:\n"
        "    return f\"{len(text)} {hashlib.sha256(text.encode('utf-8')).hexdigest()}\"\n"),
    "pipelines/greet.yml": "name: greet\nexpose: {mcp: {}}\ninputs:\n  - {name: who, type: string, required: true}\n"
                           "steps:\n  - id: s\n    tool: greet\n    args: {who: \"${inputs.who}\"}\noutput: {step: s}\n",
    "pipelines/nap.yml": "name: nap\nexpose: {mcp: {}}\nsteps:\n  - {id: s, tool: nap}\noutput: {step: s}\n",
    "pipelines/measure.yml": "name: measure\nexpose: {mcp: {}}\ninputs:\n  - {name: text, type: string, required: true}\n"
                             "steps:\n  - id: s\n    tool: measure\n    args: {text: \"${inputs.text}\"}\n"
                             "output: {step: s}\n",
}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def skip_on_network_failure(r):
    """A skip with npm's reason when the failed npm run `r` could not reach or trust the registry."""
    reason = [line for line in (r.stderr + r.stdout).splitlines() if NETWORK_FAILURE.search(line)]
    if reason:
        raise unittest.SkipTest(f"{SKIP_MARK}: the npm registry is unreachable or not trusted: {reason[0]}")


def npm_ci(npm, cache, env=None):
    """`npm ci` in `cache`; a registry that cannot be reached or trusted is a skip with npm's reason."""
    # One request without retries finds out first: npm's own retries of every package take minutes
    # before they give up. A registry that answers the ping in any way is left to `npm ci`.
    probe = subprocess.run([npm, "ping", "--fetch-retries=0", "--fetch-timeout=8000"], cwd=cache, env=env,
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    if probe.returncode != 0:
        skip_on_network_failure(probe)
    r = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts"], cwd=cache, env=env,
                       capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        skip_on_network_failure(r)
        raise AssertionError(f"npm ci failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")


def install_peer():
    """The directory holding the pinned SDK and the driver, installed on first use."""
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        raise unittest.SkipTest(f"{SKIP_MARK}: node or npm is not on PATH")
    version = subprocess.run([node, "--version"], capture_output=True, text=True, timeout=60).stdout.strip()
    if not re.match(r"^v(1[89]|[2-9]\d)\.", version):
        raise unittest.SkipTest(f"{SKIP_MARK}: the SDK needs node 18 or later, found {version or 'nothing'}")
    build = os.environ.get("KELO_BUILD_DIR")
    if not build:
        raise unittest.SkipTest(f"{SKIP_MARK}: KELO_BUILD_DIR is not set (run the test through ctest)")
    cache = os.path.join(build, "mcp_sdk")
    os.makedirs(cache, exist_ok=True)
    wanted = b"".join(read_bytes(os.path.join(PEER_SOURCE, f)) for f in PEER_FILES)
    stamp = os.path.join(cache, ".installed")
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # two runs of the suite may share the build tree
        installed = os.path.exists(stamp) and read_bytes(stamp) == wanted and os.path.exists(
            os.path.join(cache, "node_modules", "@modelcontextprotocol", "sdk", "package.json"))
        if not installed:
            for f in PEER_FILES:
                shutil.copyfile(os.path.join(PEER_SOURCE, f), os.path.join(cache, f))
            npm_ci(npm, cache)
            with open(stamp, "wb") as f:
                f.write(wanted)
        shutil.copyfile(os.path.join(PEER_SOURCE, DRIVER), os.path.join(cache, DRIVER))
    return node, cache


class SdkClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node, cls.peer = install_peer()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        for rel, text in FILES.items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def tearDown(self):
        self.dir.cleanup()

    def drive(self, scenario, **fields):
        env = dict(os.environ)
        env.pop("KELO_VENV_REEXEC", None)
        config = {"command": sys.executable, "args": ["-m", "kelo", "mcp", "serve"], "cwd": self.root, "env": env,
                  **fields}
        r = subprocess.run([self.node, os.path.join(self.peer, DRIVER), scenario, json.dumps(config)],
                           capture_output=True, text=True, timeout=900, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = json.loads(r.stdout)
        self.assertNotIn("fatal", out, r.stderr)
        # Every line kelo wrote parsed as a JSON-RPC message of the SDK's own schemas.
        self.assertEqual(out["errors"], [], r.stderr)
        self.assertEqual(out["server"], {"name": "kelo", "version": "0.7.3"})
        self.assertIn("tasks", out["capabilities"])
        return out

    def assert_related(self, result, task_id):
        self.assertEqual(result["_meta"][IO_KEY], {"taskId": task_id})
        self.assertEqual(result["_meta"][DOTTED_KEY], {"taskId": task_id})

    def test_task_flow_create_poll_result_cancel_list(self):
        out = self.drive("tasks")

        stream = out["completed"]
        self.assertEqual(stream[0]["type"], "taskCreated", stream)
        created = stream[0]["task"]
        task_id = created["taskId"]
        self.assertRegex(task_id, UUID_V4)
        self.assertEqual((created["ttl"], created["pollInterval"]), (60000, 1000))
        self.assertIn(created["status"], ("working", "completed"))
        self.assertTrue(created["createdAt"].endswith("+00:00"), created)
        polls = stream[1:-1]
        self.assertTrue(polls and all(m["type"] == "taskStatus" for m in polls), stream)
        self.assertEqual(polls[-1]["task"]["status"], "completed")
        self.assertEqual({m["task"]["taskId"] for m in polls}, {task_id})
        self.assertEqual(stream[-1]["type"], "result", stream)
        result = stream[-1]["result"]
        self.assertEqual((result["content"], result["isError"]), ([{"type": "text", "text": "hi sdk"}], False))
        self.assert_related(result, task_id)

        cancel = out["cancel"]
        nap_id = cancel["created"]["task"]["taskId"]
        self.assertRegex(nap_id, UUID_V4)
        self.assertNotEqual(nap_id, task_id)
        self.assertEqual(cancel["created"]["task"]["status"], "working")
        self.assert_related(cancel["created"], nap_id)
        cancelled = cancel["cancelled"]
        self.assertEqual((cancelled["taskId"], cancelled["status"], cancelled["statusMessage"], cancelled["ttl"]),
                         (nap_id, "cancelled", "cancelled by requestor", 5000))
        self.assert_related(cancelled, nap_id)
        self.assertEqual((cancel["got"]["status"], cancel["got"]["lastUpdatedAt"]),
                         ("cancelled", cancelled["lastUpdatedAt"]))
        self.assertNotIn("result", cancel)
        self.assertEqual(cancel["result_error"],
                         {"code": -32602, "message": f"MCP error -32602: task `{nap_id}` is not completed (status: cancelled)"})

        self.assertEqual([(t["taskId"], t["status"]) for t in out["list"]["tasks"]],
                         [(task_id, "completed"), (nap_id, "cancelled")])
        created_notes = [n for n in out["notifications"] if n["method"] == "notifications/tasks/created"]
        self.assertEqual([n["params"]["_meta"] for n in created_notes],
                         [{IO_KEY: {"taskId": t}, DOTTED_KEY: {"taskId": t}} for t in (task_id, nap_id)])

    def test_large_argument_and_a_line_past_the_limit(self):
        pattern = "kelo é 漢字 🚀 \"q\" \\ \n\t"
        count = 10_000_000 // len(pattern.encode("utf-8")) + 1
        text = pattern * count
        self.assertGreater(len(text.encode("utf-8")), 10_000_000)
        out = self.drive("large", pattern=pattern, count=count, too_long_bytes=LINE_LIMIT + 1)

        want = f"{len(text)} {hashlib.sha256(text.encode('utf-8')).hexdigest()}"
        self.assertEqual(out["large"], {"content": [{"type": "text", "text": want}], "isError": False})
        # The SDK writes the id as the line's last member; the refusal still reaches its caller.
        self.assertEqual(out["too_long"], {"error": {"code": -32700,
                                                     "message": "MCP error -32700: invalid json: line too long"}})
        self.assertEqual(out["ping"], {})


if __name__ == "__main__":
    unittest.main()
