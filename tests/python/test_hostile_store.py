"""The listings over an event log edited by hand: rows sharing a sequence are all shown, however long the stream."""

import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import uuid


def kelo(*args):
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    return subprocess.run([sys.executable, "-m", "kelo", *args], env=env, capture_output=True, text=True,
                          timeout=60)


SCHEMA = """CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE,
 stream_id TEXT NOT NULL, sequence INTEGER NOT NULL, timestamp TEXT NOT NULL, kind_tag TEXT NOT NULL,
 data TEXT NOT NULL, correlation_id TEXT, causation_id TEXT, source TEXT NOT NULL,
 prev_hash TEXT NOT NULL DEFAULT '', hash TEXT NOT NULL DEFAULT '');
CREATE INDEX idx_events_stream_seq ON events(stream_id, sequence);"""


def write_stream(db, stream, kinds):
    """Appends the events (type, data) to `stream` as the store would, hash chain included."""
    conn = sqlite3.connect(db, isolation_level=None)
    conn.executescript("PRAGMA journal_mode=WAL;" + SCHEMA)
    prev = ""
    for seq, (kind, data) in enumerate(kinds, 1):
        eid = str(uuid.uuid4())
        text = json.dumps({"id": eid, "stream_id": stream, "sequence": 0, "timestamp": "2025-01-02T03:04:05Z",
                           "kind": {"type": kind, "data": data}, "correlation_id": None, "causation_id": None,
                           "source": "t"}, separators=(",", ":"))
        digest = hashlib.sha256((eid + text + prev).encode()).hexdigest()
        tag = "".join("_" + c.lower() if c.isupper() else c for c in kind).lstrip("_")
        conn.execute("INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source,"
                     " prev_hash, hash) VALUES (?, ?, ?, '2025-01-02T03:04:05+00:00', ?, ?, 't', ?, ?)",
                     (eid, stream, seq, tag, text, prev, digest))
        prev = digest
    return conn


class DuplicateSequences(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        os.mkdir(os.path.join(self.dir.name, ".kelo"))
        self.db = os.path.join(self.dir.name, ".kelo", "events.db")

    def tearDown(self):
        self.dir.cleanup()

    def test_events_of_one_stream_all_listed(self):
        conn = write_stream(self.db, "s", [("WorkflowCompleted", {"success": True})] * 600)
        # Two rows numbered 256 and two numbered 512: the listing reads the stream a page at a time.
        conn.execute("UPDATE events SET sequence = sequence - 1 WHERE sequence IN (257, 513)")
        conn.close()
        r = kelo("events", "-s", "s", "--raw", "-l", "1000", "--dir", self.dir.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        ids = [json.loads(line)["id"] for line in r.stdout.splitlines()]
        self.assertEqual(len(ids), 600)
        self.assertEqual(len(set(ids)), 600)

    def test_run_completion_sharing_a_sequence_is_found(self):
        kinds = [("PipelineRequested", {"pipeline": "p", "inputs": {}})]
        kinds += [("WorkflowCompleted", {"success": True})] * 600
        kinds += [("PipelineCompleted", {"pipeline": "p", "success": True, "final_output": None, "error": None})]
        conn = write_stream(self.db, "run-1", kinds)
        conn.execute("UPDATE events SET sequence = 512 WHERE sequence = 602")
        conn.close()
        r = kelo("runs", "--raw", "--dir", self.dir.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([(run["stream_id"], run["status"]) for run in runs], [("run-1", "ok")])


if __name__ == "__main__":
    unittest.main()
