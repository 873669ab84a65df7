import inspect
import threading
import unittest

from kelo import _kelo_core as k


class ModuleTableTest(unittest.TestCase):
    def test_all_order_and_hidden_decorator(self):
        self.assertEqual(
            k.__all__,
            ["Event", "EventStore", "EventBus", "Subscription", "ToolRegistry", "Runtime",
             "RunPipelineResult", "StepResult", "cli_main"],
        )
        self.assertFalse(hasattr(k, "_ToolDecorator"))

    def test_text_signatures_and_docstrings(self):
        cases = [
            (k.Event, "(stream_id, kind, source)", "Python wrapper for the core `Event` type."),
            (k.EventStore, "(path)", "Python wrapper for the event store interface."),
            (k.EventBus, "(store)", "Python wrapper for the in-process event bus."),
            (k.ToolRegistry, "()", "Registry of Python tools."),
        ]
        for cls, sig, doc in cases:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__text_signature__, sig)
                self.assertEqual(str(inspect.signature(cls)), sig)
                self.assertTrue(cls.__doc__.startswith(doc), cls.__doc__)
        self.assertEqual(
            k.EventBus.__doc__,
            "Python wrapper for the in-process event bus.\n\n"
            "Persists events to the store (source of truth), then fans out to subscribers.",
        )
        self.assertEqual(k.RunPipelineResult.__doc__, "Python-visible result of a full pipeline run.")
        self.assertEqual(k.StepResult.__doc__, "Python-visible result of a single pipeline step.")
        self.assertIsNone(k.Subscription.__text_signature__)

    def test_method_signatures(self):
        cases = [
            (k.Runtime.for_project, "(path, approval='terminal')"),
            (k.Runtime.run_pipeline, "(self, /, name, inputs=None)"),
            (k.Runtime.bus, "(self, /)"),
            (k.ToolRegistry.tool, "(self, func=None, /, *, description=None, name=None, intention=None)"),
            (k.Subscription.recv, "(self, /, timeout_secs=None)"),
            (k.EventStore.count, "(self, /, stream_id, kind_tag=None)"),
            (k.Event.from_json, "(json)"),
        ]
        for fn, sig in cases:
            with self.subTest(fn=fn.__name__):
                self.assertEqual(str(inspect.signature(fn)), sig)
        self.assertEqual(k.Event.to_json.__doc__, "Serialize the full event to JSON.")

    def test_classes_without_constructor(self):
        for cls in (k.Runtime, k.Subscription, k.RunPipelineResult, k.StepResult):
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(TypeError) as cm:
                    cls()
                self.assertEqual(str(cm.exception), f"No constructor defined for {cls.__name__}")


class BindingTest(unittest.TestCase):
    def setUp(self):
        self.reg = k.ToolRegistry()
        self.event = k.Event("s", {"type": "WorkflowCompleted", "data": {"success": True}}, "me")

    def test_call_shape_errors(self):
        cases = [
            (lambda: self.reg.get(), "ToolRegistry.get() missing 1 required positional argument: 'name'"),
            (lambda: self.reg.get(name="a", zz=1), "ToolRegistry.get() got an unexpected keyword argument 'zz'"),
            (lambda: self.reg.call("a", "{}", name="b"), "ToolRegistry.call() got multiple values for argument 'name'"),
            (lambda: self.reg.call("a", "{}", "x"), "ToolRegistry.call() takes 2 positional arguments but 3 were given"),
            (lambda: k.Event("s"), "Event() missing 2 required positional arguments: 'kind' and 'source'"),
            (lambda: self.reg.tool(func=len),
             "ToolRegistry.tool() got some positional-only arguments passed as keyword arguments: 'func'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), message)

    def test_conversion_errors(self):
        store = k.EventStore(":memory:")
        cases = [
            (lambda: self.reg.get(1), TypeError, "argument 'name': 'int' object cannot be converted to 'str'"),
            (lambda: k.Event("s", '{"type": "x"}', "me"), TypeError,
             "argument 'kind': 'str' object cannot be converted to 'dict'"),
            (lambda: k.EventBus(self.event), TypeError,
             "argument 'store': 'Event' object cannot be converted to 'EventStore'"),
            (lambda: store.append(store), TypeError,
             "argument 'event': 'EventStore' object cannot be converted to 'Event'"),
            (lambda: store.read_stream("s", "0"), TypeError,
             "argument 'from_seq': 'str' object cannot be converted to 'int'"),
            (lambda: store.count("s", 5), TypeError, "argument 'kind_tag': 'int' object cannot be converted to 'str'"),
            (lambda: store.read_all(-1, 10), OverflowError, None),
            (lambda: store.read_all(0, 2 ** 64), OverflowError, None),
        ]
        for call, exc, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(exc) as cm:
                    call()
                if message is not None:
                    self.assertEqual(str(cm.exception), message)
        # None for a None default is the same as leaving it out.
        self.assertEqual(store.count("s", None), 0)


class UuidTextTest(unittest.TestCase):
    def test_reasons(self):
        ev = k.Event("s", {"type": "WorkflowCompleted", "data": {"success": True}}, "me")
        cases = [
            ("not-a-uuid", "invalid character: found `n` at 1"),
            ("", "invalid length: expected length 32 for simple format, found 0"),
            ("abc", "invalid length: expected length 32 for simple format, found 3"),
            ("0123456789abcdef-0123456789abcdef", "invalid group count: expected 5, found 2"),
            ("01234567-89ab-cdef-0123-456789abcde", "invalid group length in group 4: expected 12, found 11"),
            ("urn:uuid:0123456z-89ab-cdef-0123-456789abcdef", "invalid character: found `z` at 17"),
        ]
        for text, reason in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as cm:
                    ev.with_correlation(text)
                self.assertEqual(str(cm.exception), "Invalid UUID: " + reason)
        self.assertIsNone(ev.correlation_id)

    def test_accepted_forms_read_back_canonical(self):
        canonical = "0123abcd-89ab-cdef-0123-456789abcdef"
        ev = k.Event("s", {"type": "WorkflowCompleted", "data": {"success": True}}, "me")
        for text in (canonical.upper(), canonical.replace("-", ""), "{" + canonical + "}", "urn:uuid:" + canonical):
            with self.subTest(text=text):
                ev.with_causation(text)
                self.assertEqual(ev.causation_id, canonical)


class PanicTest(unittest.TestCase):
    def test_panic_is_not_an_exception(self):
        reg = k.ToolRegistry()

        def sneaky():
            # Registering through a decorator while the registry is in use breaks its invariant.
            reg.tool(lambda: None)
            return "unreachable"

        reg.register("sneaky", "", {}, sneaky)
        caught = None
        try:
            try:
                reg.call("sneaky", "{}")
            except Exception as e:  # must not catch the panic
                self.fail(f"caught as Exception: {e!r}")
        except BaseException as e:
            caught = e
        self.assertIsNotNone(caught)
        self.assertIs(type(caught).__base__, BaseException)
        self.assertEqual(caught.args, ("Already borrowed",))
        # The plain method says the same with a RuntimeError.
        reg.register("reenter", "", {}, lambda: reg.register("x", "", {}, len))
        with self.assertRaises(RuntimeError) as cm:
            reg.call("reenter", "{}")
        self.assertEqual(str(cm.exception), "Already borrowed")
        self.assertNotIn("x", reg)


class ConcurrentFirstUseTest(unittest.TestCase):
    def test_waiting_methods_from_many_threads(self):
        store = k.EventStore(":memory:")
        errors = []

        def work(i):
            try:
                ev = k.Event(f"s{i}", {"type": "WorkflowCompleted", "data": {"success": True}}, "t")
                self.assertEqual(store.append(ev), 1)
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(errors, [])
        self.assertEqual(len(store.read_all(0, 100)), 8)


if __name__ == "__main__":
    unittest.main()
