import gc
import os
import tempfile
import threading
import time
import unittest

from kelo import Event, EventBus, EventStore, Subscription

CORR = "0123abcd-89ab-cdef-0123-456789abcdef"


def done(stream="s"):
    return Event(stream, {"type": "WorkflowCompleted", "data": {"success": True}}, "me")


class BusTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.store = EventStore(os.path.join(self.dir.name, "events.db"))
        self.bus = EventBus(self.store)

    def tearDown(self):
        del self.bus, self.store
        gc.collect()
        self.dir.cleanup()

    def test_reprs(self):
        sub = self.bus.subscribe()
        self.assertEqual(repr(self.bus), "EventBus()")
        self.assertEqual(repr(sub), "Subscription()")
        self.assertIsInstance(sub, Subscription)
        self.assertIs(iter(sub), sub)

    def test_publish_delivers_after_store_and_only_to_earlier_subscribers(self):
        before = self.bus.subscribe()
        ev = done()
        self.assertIsNone(self.bus.publish(ev))
        after = self.bus.subscribe()
        got = before.recv(5)
        self.assertEqual(got.id, ev.id)
        self.assertIsNot(got, ev)
        self.assertEqual(ev.sequence, 0)
        # The delivered copy carries the sequence the store assigned.
        self.assertEqual(got.sequence, 1)
        self.assertEqual(self.store.read_stream("s", 0)[0].id, ev.id)
        self.assertIsNone(after.try_recv())
        self.assertIsNone(before.try_recv())
        with self.assertRaises(RuntimeError):
            self.bus.publish(ev)  # the log keeps each id once
        self.assertIsNone(before.recv(0))
        self.assertEqual(self.store.count("s"), 1)

    def test_timeouts(self):
        sub = self.bus.subscribe()
        self.assertIsNone(sub.recv(0))
        start = time.monotonic()
        self.assertIsNone(sub.recv(timeout_secs=0.25))
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        self.bus.publish(done())
        self.assertIsNotNone(sub.recv(0))  # a queued event wins over a zero time-out
        self.bus.publish(done())
        self.assertIsNotNone(sub.recv(True))  # bool and int go through float()
        for bad in (-1, float("nan"), float("inf"), 2.0 ** 64):
            with self.subTest(bad=bad):
                self.bus.publish(done())
                with self.assertRaises(ValueError):
                    sub.recv(bad)
                self.assertIsNotNone(sub.try_recv())  # nothing was taken
        with self.assertRaises(TypeError) as cm:
            sub.recv("1")
        self.assertEqual(str(cm.exception), "argument 'timeout_secs': 'str' object cannot be converted to 'float'")

    def test_bus_collected_closes_subscriptions(self):
        bus = EventBus(self.store)
        sub = bus.subscribe()
        bus.publish(done())
        del bus
        gc.collect()
        self.assertIsNotNone(sub.recv(5))  # what was queued is still received
        self.assertIsNone(sub.recv())
        self.assertIsNone(sub.try_recv())
        self.assertEqual(list(sub), [])
        self.assertIsNone(EventBus(self.store).subscribe().recv())

    def test_iteration_across_threads(self):
        sub = self.bus.subscribe()
        published = []

        def producer():
            for _ in range(20):
                ev = done()
                self.bus.publish(ev)
                published.append(ev.id)

        t = threading.Thread(target=producer)
        t.start()
        received = []
        for ev in sub:
            received.append(ev.id)
            if len(received) == 20:
                break
        t.join(30)
        self.assertEqual(received, published)

    def test_no_event_lost_for_a_slow_subscriber(self):
        sub = self.bus.subscribe()
        corr_sub = self.bus.subscribe_correlation(CORR)
        ids = []
        for i in range(300):
            ev = done()
            if i % 2 == 0:
                ev.with_correlation(CORR)
            self.bus.publish(ev)
            ids.append(ev.id)
        got = [sub.recv(5).id for _ in range(300)]
        self.assertEqual(got, ids)
        self.assertIsNone(sub.try_recv())
        corr = []
        while (ev := corr_sub.try_recv()) is not None:
            corr.append(ev.id)
        self.assertEqual(corr, ids[::2])

    def test_correlation_filter_and_uuid_forms(self):
        other = self.bus.subscribe_correlation("ffffffff-ffff-ffff-ffff-ffffffffffff")
        forms = [CORR.upper(), CORR.replace("-", ""), "{" + CORR + "}", "urn:uuid:" + CORR]
        subs = [self.bus.subscribe_correlation(f) for f in forms]
        plain = done()
        tagged = done()
        tagged.with_correlation(CORR)
        self.bus.publish(plain)
        self.bus.publish(tagged)
        for s in subs:
            self.assertEqual(s.recv(5).id, tagged.id)
            self.assertIsNone(s.try_recv())
        self.assertIsNone(other.try_recv())
        for text, reason in (("not-a-uuid", "invalid character: found `n` at 1"),
                             ("", "invalid length: expected length 32 for simple format, found 0")):
            with self.assertRaises(ValueError) as cm:
                self.bus.subscribe_correlation(text)
            self.assertEqual(str(cm.exception), "Invalid UUID: " + reason)

    def test_two_receivers_share_one_subscription(self):
        sub = self.bus.subscribe()
        got = []
        lock = threading.Lock()

        def receiver():
            ev = sub.recv(10)
            with lock:
                got.append(ev.id if ev else None)

        threads = [threading.Thread(target=receiver) for _ in range(2)]
        for t in threads:
            t.start()
        ids = []
        for _ in range(3):
            ev = done()
            self.bus.publish(ev)
            ids.append(ev.id)
        for t in threads:
            t.join(30)
        third = sub.recv(5)
        self.assertEqual(sorted(got + [third.id]), sorted(ids))

    def test_try_recv_does_not_wait_for_a_blocked_receiver(self):
        sub = self.bus.subscribe()
        t = threading.Thread(target=lambda: sub.recv(2))
        t.start()
        time.sleep(0.1)
        start = time.monotonic()
        self.assertIsNone(sub.try_recv())
        self.assertLess(time.monotonic() - start, 1.0)
        self.bus.publish(done())
        t.join(30)

    def test_wrong_argument_types(self):
        with self.assertRaises(TypeError) as cm:
            self.bus.publish("event")
        self.assertEqual(str(cm.exception), "argument 'event': 'str' object cannot be converted to 'Event'")
        with self.assertRaises(TypeError) as cm:
            self.bus.subscribe_correlation(5)
        self.assertEqual(str(cm.exception), "argument 'correlation_id': 'int' object cannot be converted to 'str'")


if __name__ == "__main__":
    unittest.main()
