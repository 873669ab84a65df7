"""Peak resident memory of `kelo events --raw` on a log of 1,000 and of 100,000 events.

The listing prints as it reads, so the larger log must stay within twice the memory of the smaller
one. Run with the staged package on the path:

    PYTHONPATH=build/python python3 bench/events/raw_listing_rss.py

The logs are made from one event appended by the store, copied in SQL (the listing reads the data
column and the sequence; hashes play no part in it).
"""

import os
import sqlite3
import subprocess
import sys
import tempfile

from kelo import Event, EventStore

RESULT = "-rw-r--r-- 1 kelo staff 4096 Dec 15 05:31 report.md\n" * 4


def make_log(project: str, count: int) -> None:
    db = os.path.join(project, ".kelo", "events.db")
    os.makedirs(os.path.dirname(db))
    store = EventStore(db)
    store.append(Event("run-1:step:s", {"type": "ToolCallCompleted", "data": {
        "call_id": "c", "result": RESULT, "result_preview": RESULT[:40], "is_error": False,
        "duration_ms": 3}}, "bench"))
    del store
    conn = sqlite3.connect(db)
    with conn:
        conn.execute(
            """WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
               INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id,
                                   causation_id, source, prev_hash, hash)
               SELECT printf('copy-%d', i), stream_id, i, timestamp, kind_tag, data, correlation_id,
                      causation_id, source, prev_hash, hash
               FROM events, n WHERE events.id = 1""", (count,))
    conn.close()


def peak_rss_kib(project: str, count: int) -> int:
    cmd = [sys.executable, "-m", "kelo", "--no-venv", "events", "--raw", "--limit", str(count), "--dir", project]
    with open(os.devnull, "wb") as sink:
        child = subprocess.Popen(cmd, stdout=sink)
        _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(cmd)} failed with status {status}")
    return usage.ru_maxrss


def main() -> int:
    peaks = {}
    with tempfile.TemporaryDirectory() as tmp:
        for count in (1000, 100000):
            project = os.path.join(tmp, f"p{count}")
            make_log(project, count)
            peaks[count] = peak_rss_kib(project, count)
            print(f"kelo events --raw, {count:>7} events: peak RSS {peaks[count] / 1024:.1f} MiB")
    ratio = peaks[100000] / peaks[1000]
    print(f"ratio {ratio:.2f} (goal: at most 2)")
    return 0 if ratio <= 2 else 1


if __name__ == "__main__":
    sys.exit(main())
