import json
import os
import sqlite3
import tempfile
import threading
import unittest

from kelo import Event, EventStore

DONE = {"type": "WorkflowCompleted", "data": {"success": True}}


def done(stream="s1", source="me"):
    return Event(stream, dict(DONE), source)


class EventTest(unittest.TestCase):
    def test_new_event(self):
        ev = done()
        self.assertEqual(ev.sequence, 0)
        self.assertIsNone(ev.correlation_id)
        self.assertIsNone(ev.causation_id)
        self.assertEqual(ev.kind_tag, "workflow_completed")
        self.assertEqual(ev.kind, DONE)
        self.assertEqual(ev.stream_id, "s1")
        self.assertEqual(ev.source, "me")
        self.assertRegex(ev.id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertTrue(ev.timestamp.endswith("+00:00"))
        self.assertEqual(repr(ev), "Event(stream_id='s1', kind='workflow_completed', seq=0, source='me')")
        self.assertNotEqual(done(), done())
        with self.assertRaises(AttributeError):
            ev.sequence = 3

    def test_invalid_kinds(self):
        cases = [
            {"type": "user_message_received", "data": {}},
            {"type": "WorkflowCompleted", "data": {}},
            {"type": "WorkflowCompleted"},
        ]
        for kind in cases:
            with self.subTest(kind=kind):
                with self.assertRaises(ValueError) as cm:
                    Event("s", kind, "me")
                self.assertTrue(str(cm.exception).startswith("Invalid event kind: "), str(cm.exception))
        with self.assertRaises(ValueError) as cm:
            Event("s", {"type": "user_message_received", "data": {}}, "me")
        self.assertIn("unknown variant `user_message_received`", str(cm.exception))
        # json.dumps' own failure passes through unchanged.
        with self.assertRaises(TypeError) as cm:
            Event("s", {"type": "WorkflowCompleted", "data": {"success": object()}}, "me")
        self.assertIn("not JSON serializable", str(cm.exception))

    def test_ids_and_round_trip(self):
        ev = done()
        self.assertIsNone(ev.with_correlation("0123ABCD89ABCDEF0123456789ABCDEF"))
        ev.with_causation("{0123abcd-89ab-cdef-0123-456789abcdef}")
        with self.assertRaises(ValueError):
            ev.with_causation("nope")
        self.assertEqual(ev.causation_id, "0123abcd-89ab-cdef-0123-456789abcdef")
        text = ev.to_json()
        self.assertEqual(list(json.loads(text)), ["id", "stream_id", "sequence", "timestamp", "kind",
                                                  "correlation_id", "causation_id", "source"])
        self.assertTrue(json.loads(text)["timestamp"].endswith("Z"))
        back = Event.from_json(text)
        for attr in ("id", "stream_id", "sequence", "timestamp", "kind", "correlation_id", "causation_id", "source"):
            self.assertEqual(getattr(back, attr), getattr(ev, attr), attr)
        self.assertEqual(back.timestamp[:-6], json.loads(text)["timestamp"][:-1])

    def test_kind_dict_is_a_copy(self):
        ev = done()
        before = ev.to_json()
        ev.kind["data"]["success"] = False
        self.assertEqual(ev.to_json(), before)

    def test_from_json_errors(self):
        for text in ("", "{}", "[1]", done().to_json() + "x"):
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as cm:
                    Event.from_json(text)
                self.assertTrue(str(cm.exception).startswith("Invalid JSON: "))


class StoreTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "events.db")
        self.store = EventStore(self.path)

    def tearDown(self):
        del self.store
        self.dir.cleanup()

    def test_empty_stream(self):
        self.assertEqual(self.store.read_stream("none", 0), [])
        self.assertEqual(self.store.last_sequence("none"), 0)
        self.assertEqual(self.store.count("none"), 0)
        self.assertEqual(self.store.verify_chain("none"), 0)
        self.assertEqual(repr(self.store), "EventStore(sqlite)")

    def test_append_read_and_counts(self):
        a, b = done(), Event("s1", {"type": "ToolCallCompleted", "data": {
            "call_id": "c", "result": "r", "result_preview": "r", "is_error": False, "duration_ms": 1}}, "me")
        self.assertEqual(self.store.append(a), 1)
        self.assertEqual(self.store.append(b), 2)
        self.assertEqual((a.sequence, b.sequence), (0, 0))
        got = self.store.read_stream("s1", 0)
        self.assertEqual([(e.id, e.sequence) for e in got], [(a.id, 1), (b.id, 2)])
        self.assertEqual([e.id for e in self.store.read_stream("s1", 1)], [a.id, b.id])
        self.assertEqual([e.id for e in self.store.read_stream("s1", 2)], [b.id])
        self.assertEqual(self.store.last_sequence("s1"), 2)
        self.assertEqual(self.store.count("s1", "tool_call_completed"), 1)
        self.assertEqual(self.store.count("s1", kind_tag="ToolCallCompleted"), 0)
        self.assertEqual(self.store.count("s1"), 2)
        self.assertEqual(self.store.verify_chain("s1"), 2)
        with self.assertRaises(RuntimeError) as cm:
            self.store.append(a)
        self.assertTrue(str(cm.exception).startswith(("connection error: ", "serialization error: ")))
        self.assertEqual(self.store.count("s1"), 2)
        # A second handle over the same file sees the same log.
        self.assertEqual(EventStore(self.path).last_sequence("s1"), 2)

    def test_read_all_pages(self):
        ids = []
        for i in range(5):
            ev = done(stream=f"s{i % 2}")
            self.store.append(ev)
            ids.append(ev.id)
        self.assertEqual([e.id for e in self.store.read_all(0, 2)], ids[:2])
        self.assertEqual([e.id for e in self.store.read_all(2, 10)], ids[2:])
        self.assertEqual(self.store.read_all(5, 10), [])

    def test_broken_and_legacy_chains(self):
        ev = done()
        self.store.append(ev)
        self.store.append(done())
        con = sqlite3.connect(self.path)
        cols = [r[1] for r in con.execute("PRAGMA table_info(events)")]
        hash_col = next(c for c in cols if c in ("hash", "event_hash"))
        con.execute(f"UPDATE events SET {hash_col} = 'bad' WHERE event_id = ?", (ev.id,))
        con.commit()
        with self.assertRaises(RuntimeError) as cm:
            self.store.verify_chain("s1")
        self.assertTrue(str(cm.exception).startswith("connection error: Hash chain broken at event "), str(cm.exception))
        # Legacy rows (no hashes at all) verify as zero checked events.
        self.store.append(done(stream="old"))
        blank = ", ".join(f"{c} = ''" for c in cols if "hash" in c)
        con.execute(f"UPDATE events SET {blank} WHERE stream_id = 'old'")
        con.commit()
        con.close()
        self.assertEqual(self.store.verify_chain("old"), 0)

    def test_open_failure_is_oserror(self):
        with self.assertRaises(OSError) as cm:
            EventStore(os.path.join(self.dir.name, "missing", "events.db"))
        self.assertTrue(str(cm.exception).startswith("connection error: "), str(cm.exception))

    def test_append_releases_gil_and_holds_event_exclusively(self):
        import time

        self.store.append(done())
        blocker = sqlite3.connect(self.path, isolation_level=None)
        blocker.execute("BEGIN EXCLUSIVE")
        ev = done()
        results = []
        t = threading.Thread(target=lambda: results.append(self.store.append(ev)))
        t.start()
        seen = None
        for _ in range(300):  # the appending thread waits for SQLite's lock without the GIL
            try:
                ev.stream_id
            except RuntimeError as e:
                seen = str(e)
                break
            time.sleep(0.01)
        blocker.execute("COMMIT")
        blocker.close()
        t.join(30)
        self.assertEqual(seen, "Already mutably borrowed")
        self.assertEqual(results, [2])
        self.assertEqual(ev.sequence, 0)


if __name__ == "__main__":
    unittest.main()
