import asyncio
import json
import unittest
from typing import Dict, List, Optional, Union

from kelo import ToolRegistry


class RegistryTest(unittest.TestCase):
    def setUp(self):
        self.reg = ToolRegistry()

    def test_bare_decorator_infers_everything(self):
        def f(x: int):
            """First line.

            More text."""
            return x

        self.assertIs(self.reg.tool(f), f)
        d = self.reg.get("f")
        self.assertEqual(list(d), ["name", "description", "parameters"])
        self.assertEqual(d["name"], "f")
        self.assertEqual(d["description"], "First line.")
        self.assertEqual(list(d["parameters"]), ["properties", "required", "type"])
        self.assertEqual(d["parameters"], {"properties": {"x": {"type": "integer"}}, "required": ["x"], "type": "object"})
        self.assertIsNot(self.reg.get("f")["parameters"], d["parameters"])
        self.assertIsNone(self.reg.get("g"))

    def test_decorator_factory_and_overrides(self):
        dec = self.reg.tool()
        self.assertEqual(type(dec).__name__, "_ToolDecorator")
        self.assertEqual(type(dec).__doc__.splitlines()[0],
                         "Internal decorator returned by `ToolRegistry.tool(description=..., ...)`.")

        def a():
            pass

        def b():
            pass

        self.assertIs(dec(a), a)
        self.assertIs(dec(func=b), b)
        self.assertEqual(set(self.reg.names()), {"a", "b"})
        self.reg.tool(description="D", name="renamed", intention="web_search")(a)
        self.assertEqual(self.reg.get("renamed")["description"], "D")
        self.assertEqual(self.reg.get("a")["description"], "")
        self.reg.tool(b, name="direct")
        self.assertIn("direct", self.reg)
        self.assertEqual(len(self.reg), 4)
        with self.assertRaises(TypeError):
            self.reg.tool(a, name=3)

    def test_register_and_replace(self):
        self.reg.register("t", "first", {"b": 1, "a": {"d": 1, "c": 2}}, lambda: 1)
        self.reg.register("t", "second", {"b": 1, "a": {"d": 1, "c": 2}}, lambda: 2)
        self.assertEqual(len(self.reg), 1)
        self.assertEqual(self.reg.call("t", "{}"), "2")
        params = self.reg.definitions()[0]["parameters"]
        self.assertEqual(list(params), ["a", "b"])
        self.assertEqual(list(params["a"]), ["c", "d"])
        with self.assertRaises(ValueError) as cm:
            self.reg.register("n", "", {"x": float("nan")}, len)
        self.assertTrue(str(cm.exception).startswith("Invalid JSON: "))
        with self.assertRaises(TypeError) as cm:
            self.reg.register("n", "", [1], len)
        self.assertEqual(str(cm.exception), "argument 'parameters': 'list' object cannot be converted to 'dict'")
        with self.assertRaises(TypeError):
            self.reg.register("n", "", {"x": object()}, len)  # json.dumps' own error
        self.assertNotIn("n", self.reg)

    def test_call_results_and_errors(self):
        self.reg.register("answer", "", {}, lambda: 42)
        self.reg.register("none", "", {}, lambda: None)
        self.reg.register("echo", "", {}, lambda **kw: json.dumps(kw, sort_keys=True))

        def boom():
            raise LookupError("inner")

        self.reg.register("boom", "", {}, boom)
        self.assertEqual(self.reg.call("answer", "{}"), "42")
        self.assertEqual(self.reg.call("none", "{}"), "None")
        self.assertEqual(self.reg.call("echo", '{"b": [1, 2], "a": "x"}'), '{"a": "x", "b": [1, 2]}')
        cases = [
            (("missing", "not json"), KeyError, "'Unknown tool: missing'"),
            (("echo", "not json"), ValueError, None),
            (("echo", "[1]"), TypeError, "Expected dict: 'list' object cannot be converted to 'dict'"),
            (("answer", '{"x": 1}'), TypeError, None),
            (("boom", "{}"), LookupError, "inner"),
        ]
        for args, exc, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    self.reg.call(*args)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
        with self.assertRaises(ValueError) as cm:
            self.reg.call("echo", "{")
        self.assertTrue(str(cm.exception).startswith("Invalid JSON arguments: "))

    def test_async_tools_with_and_without_a_running_loop(self):
        @self.reg.tool
        async def add(a: int, b: int = 1):
            await asyncio.sleep(0)
            return a + b

        raised = ValueError("from coroutine")

        @self.reg.tool
        async def fails():
            raise raised

        @self.reg.tool
        async def cancelled():
            raise asyncio.CancelledError()

        self.assertEqual(self.reg.call("add", '{"a": 2}'), "3")
        with self.assertRaises(ValueError):
            self.reg.call("fails", "{}")

        async def outer():
            # Inside a running loop the coroutine runs on a new thread with its own loop.
            value = self.reg.call("add", '{"a": 5, "b": 5}')
            try:
                self.reg.call("fails", "{}")
            except ValueError as e:
                err = e
            return value, err, self.reg.call("cancelled", "{}")

        import sys
        old_hook = __import__("threading").excepthook
        __import__("threading").excepthook = lambda args: None  # the cancellation ends its thread
        try:
            value, err, cancelled_result = asyncio.run(outer())
        finally:
            __import__("threading").excepthook = old_hook
        self.assertEqual(value, "10")
        self.assertIs(err, raised)  # the very object, also across the helper thread
        self.assertEqual(cancelled_result, "None")
        main = sys.modules["__main__"]
        self.assertTrue(callable(getattr(main, "_kelo_run_coro")))

    def test_to_intention(self):
        def t():
            pass

        for name, tag in (("sh", "execute_shell_command"), ("wf", "write_file"), ("rf", "read_file"),
                          ("ws", "web_search"), ("sc", "web_scrape"), ("wm", "write_memory"),
                          ("sa", "spawn_sub_agent"), ("odd", "Web_Search")):
            self.reg.tool(t, name=name, intention=tag)
        self.reg.tool(t, name="plain")
        cases = [
            ("sh", '{"command": "ls", "timeout_secs": 30}',
             {"type": "ExecuteShellCommand", "data": {"command": "ls", "timeout_secs": 30}}),
            ("sh", '{"command": "ls", "timeout_secs": -1}',
             {"type": "ExecuteShellCommand", "data": {"command": "ls", "timeout_secs": None}}),
            ("sh", '{"command": "ls", "timeout_secs": "30"}',
             {"type": "ExecuteShellCommand", "data": {"command": "ls", "timeout_secs": None}}),
            ("wf", '{"path": "p", "content": "c", "extra": 1}', {"type": "WriteFile", "data": {"path": "p", "content": "c"}}),
            ("rf", '{"path": "p"}', {"type": "ReadFile", "data": {"path": "p"}}),
            ("ws", '{"query": "q"}', {"type": "WebSearch", "data": {"query": "q"}}),
            ("sc", '{"url": "u"}', {"type": "WebScrape", "data": {"url": "u"}}),
            ("wm", '{"key": "k", "content": "c"}', {"type": "WriteMemory", "data": {"key": "k", "content": "c"}}),
            ("sa", '{"name": "n", "task": "t"}', {"type": "SpawnSubAgent", "data": {"name": "n", "task": "t"}}),
            ("plain", "not json", {"type": "CallCustomTool", "data": {"tool_name": "plain", "arguments": "not json"}}),
            ("odd", '{"query": 1}', {"type": "CallCustomTool", "data": {"tool_name": "odd", "arguments": '{"query": 1}'}}),
        ]
        for name, args, want in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(json.loads(self.reg.to_intention(name, args)), want)
        errors = [
            ("wf", '{"path": "p"}', "Missing or non-string field 'content' in arguments for intention 'wf'"),
            ("ws", "[1]", "Missing or non-string field 'query' in arguments for intention 'ws'"),
            ("sa", '{"name": 1, "task": "t"}', "Missing or non-string field 'name' in arguments for intention 'sa'"),
        ]
        for name, args, text in errors:
            with self.subTest(name=name, args=args):
                with self.assertRaises(ValueError) as cm:
                    self.reg.to_intention(name, args)
                self.assertEqual(str(cm.exception), text)
        with self.assertRaises(ValueError) as cm:
            self.reg.to_intention("ws", "{")
        self.assertTrue(str(cm.exception).startswith("Invalid JSON arguments for intention 'ws': "))
        with self.assertRaises(KeyError):
            self.reg.to_intention("nope", "{}")

    def test_repr_len_contains(self):
        self.assertEqual(repr(self.reg), "ToolRegistry(tools=[])")
        self.reg.register("a", "", {}, len)
        self.assertEqual(repr(self.reg), 'ToolRegistry(tools=["a"])')
        self.reg.register('q"\n', "", {}, len)
        self.assertIn('"q\\"\\n"', repr(self.reg))
        self.assertEqual(len(self.reg), 2)
        with self.assertRaises(TypeError) as cm:
            1 in self.reg
        self.assertEqual(str(cm.exception), "argument 'name': 'int' object cannot be converted to 'str'")


class PackageDecoratorTest(unittest.TestCase):
    def test_marks_and_keeps_the_function(self):
        from kelo import tool

        def f(a: int) -> int:
            return a + 1

        self.assertIs(tool(f), f)
        self.assertIs(f._kelo_tool, True)
        self.assertIsNone(f._kelo_tool_name)
        self.assertEqual(f(1), 2)

        @tool(name="n", description="d", intention="web_search", requires_approval=True, no_resume=False)
        def g():
            return "g"

        self.assertEqual(g(), "g")
        self.assertEqual((g._kelo_tool_name, g._kelo_tool_description, g._kelo_tool_intention,
                          g._kelo_tool_requires_approval, g._kelo_tool_no_resume), ("n", "d", "web_search", True, False))


class SchemaTest(unittest.TestCase):
    def schema(self, fn):
        reg = ToolRegistry()
        reg.tool(fn)
        return reg.get(fn.__name__)

    def test_annotations(self):
        class Custom:
            pass

        cases = [
            (str, {"type": "string"}), (int, {"type": "integer"}), (float, {"type": "number"}),
            (bool, {"type": "boolean"}), (Optional[int], {"type": "integer"}),
            (Union[int, str], {"type": "integer"}), (List[str], {"type": "array", "items": {"type": "string"}}),
            (list[str], {"type": "array", "items": {"type": "string"}}), (List, {"type": "array", "items": {}}),
            (Dict[str, int], {"type": "object"}), (dict[str, int], {"type": "object"}),
            (list, {"type": "array"}), (dict, {"type": "object"}), (tuple[int], {"type": "string"}),
            (Custom, {"type": "string"}), (int | None, {"type": "string"}),
            (Optional[list[int]], {"type": "array", "items": {"type": "integer"}}),
        ]
        for ann, want in cases:
            with self.subTest(ann=ann):
                def f(x):
                    pass
                f.__annotations__ = {"x": ann}
                self.assertEqual(self.schema(f)["parameters"]["properties"]["x"], want)

    def test_parameters_and_docstrings(self):
        def g(b: int, a: str = "x"):
            """  padded  """

        d = self.schema(g)
        self.assertEqual(json.dumps(d["parameters"]),
                         '{"properties": {"a": {"type": "string"}, "b": {"type": "integer"}}, '
                         '"required": ["b"], "type": "object"}')
        self.assertEqual(d["description"], "padded")

        def star(*args, **kwargs):
            """
            Starts with a line break."""

        d = self.schema(star)
        self.assertEqual(d["parameters"]["properties"], {"args": {"type": "string"}, "kwargs": {"type": "string"}})
        self.assertEqual(d["parameters"]["required"], ["args", "kwargs"])
        self.assertEqual(d["description"], "")

    def test_introspection_failures_register_nothing(self):
        reg = ToolRegistry()

        def bad(x: "Undefined"):  # noqa: F821
            pass

        with self.assertRaises(NameError):
            reg.tool(bad)

        class NoName:
            def __call__(self):
                pass

        with self.assertRaises(AttributeError):
            reg.tool(NoName())
        self.assertEqual(len(reg), 0)


if __name__ == "__main__":
    unittest.main()
