import os
import sys
import tempfile
import textwrap
import unittest

from kelo import Event, EventBus, Runtime, RunPipelineResult, StepResult

LLM = 'llm: {provider: openai, model: m, base_url: "http://127.0.0.1:9/v1"}\n'

RECORD = "import sys\nsys.kelo_discovery_order.append(__name__)\n"


def code(text):
    return textwrap.dedent(text)


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class ProjectCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        sys.kelo_discovery_order = []

    def tearDown(self):
        # Tool files stay in the module table under their stems; keep tests apart.
        for name, mod in list(sys.modules.items()):
            if (getattr(mod, "__file__", None) or "").startswith(self.root):
                del sys.modules[name]
        self.tmp.cleanup()

    def project(self, pipelines=(), llm=True):
        write(self.root, "project.yml", "name: p\n" + (LLM if llm else ""))
        for name, body in pipelines:
            write(self.root, f"pipelines/{name}.yml", f"name: {name}\n" + body)

    def tool_pipeline(self, name, tool, args=""):
        return (name, f"output: {{step: s}}\nsteps:\n  - id: s\n    tool: {tool}\n" + args)


class DiscoveryTest(ProjectCase):
    def test_order_filters_and_failing_files(self):
        for stem in ("b", "a", "C"):
            write(self.root, f"tools/{stem}.py", RECORD + code(f"""
                from kelo import tool

                @tool
                def from_{stem.lower()}(x: str) -> str:
                    return "{stem}:" + x
                """))
        for name in ("x.PY", ".py", "x.py.bak"):
            write(self.root, f"tools/{name}", RECORD)
        # Unreadable files fail alone: a directory, text that is not UTF-8, a NUL in the source.
        os.makedirs(os.path.join(self.root, "tools", "c_dir.py"))
        with open(os.path.join(self.root, "tools", "c_latin.py"), "wb") as f:
            f.write(RECORD.encode() + b"# caf\xe9\n")
        write(self.root, "tools/c_nul.py", RECORD + "\0\n")
        write(self.root, "tools/d_broken.py", RECORD + "def oops(:\n")
        write(self.root, "tools/e_badmark.py", RECORD + code("""
            from kelo import tool

            @tool
            def fine():
                return 1

            def marked():
                return 2
            marked._kelo_tool = 1
            """))
        # A file may import a tool file processed before it, by its module name.
        write(self.root, "tools/f_reuse.py", RECORD + code("""
            import a
            from kelo import tool

            @tool(name="renamed", description="Shout.")
            async def shout(text: str):
                return text.upper()
            """))
        self.project([
            self.tool_pipeline("use_a", "from_a", "    args: {x: hi}\n"),
            self.tool_pipeline("use_async", "renamed", "    args: {text: hey}\n"),
        ])
        rt = Runtime.for_project(self.root, approval="none")
        # Loading and building each run discovery once, files in byte order of their names.
        once = ["C", "a", "b", "e_badmark", "f_reuse"]  # d_broken fails to compile
        self.assertEqual(sys.kelo_discovery_order, once + once)
        result = rt.run_pipeline("use_a")
        self.assertTrue(result.success)
        self.assertEqual(result.final_output, "a:hi")
        self.assertEqual(rt.run_pipeline("use_async").final_output, "HEY")

    def test_imported_tool_is_listed_again_under_the_importing_file(self):
        write(self.root, "tools/a.py", "from kelo import tool\n\n@tool\ndef t():\n    return 1\n")
        write(self.root, "tools/b.py", "from a import t\n")
        self.project()
        with self.assertRaises(RuntimeError) as cm:
            Runtime.for_project(self.root, approval="none")
        self.assertIn(f"python tool 't' (from {self.root}/tools/b.py) collides", str(cm.exception))

    def test_importing_a_later_file_fails_that_file(self):
        write(self.root, "tools/a.py", RECORD + "from z import t\n")
        write(self.root, "tools/z.py", RECORD)
        self.project([("x", "steps:\n  - {id: s, tool: read_file}\n")])
        Runtime.for_project(self.root, approval="none")
        # The first pass fails a.py on its import; by the second, z is in the module table.
        self.assertEqual(sys.kelo_discovery_order, ["a", "z", "a", "z"])

    def test_tools_of_a_failing_file_are_unknown(self):
        write(self.root, "tools/e_badmark.py", code("""
            from kelo import tool

            @tool
            def fine():
                return 1

            def marked():
                return 2
            marked._kelo_tool = 1
            """))
        self.project([self.tool_pipeline("p", "fine")])
        with self.assertRaises(RuntimeError) as cm:
            Runtime.for_project(self.root, approval="none")
        self.assertIn("unknown tool `fine`", str(cm.exception))

    def test_no_tools_directory_or_a_file_named_tools(self):
        for make_file in (False, True):
            with self.subTest(make_file=make_file):
                if make_file:
                    write(self.root, "tools", "not a directory")
                self.project([("x", "steps:\n  - {id: s, tool: read_file}\n")])
                rt = Runtime.for_project(self.root, approval="none")
                self.assertEqual(rt.pipelines(), ["x"])


class ToolStepTest(ProjectCase):
    def test_tool_errors_become_step_errors(self):
        write(self.root, "tools/t.py", code("""
            from kelo import tool

            @tool
            def raises(x: str = ""):
                raise ValueError("bad " + x)

            class Unprintable:
                def __str__(self):
                    raise RuntimeError("no text")

            @tool
            def unprintable(**kwargs):
                return Unprintable()
            """))
        self.project([
            self.tool_pipeline("r", "raises", "    args: {x: y}\n"),
            self.tool_pipeline("u", "unprintable", "    args: {x: y}\n"),
        ])
        rt = Runtime.for_project(self.root, approval="none")
        for name, text in (("r", "python tool 'raises' raised: ValueError: bad y"),
                           ("u", "python tool 'unprintable' str(): RuntimeError: no text")):
            with self.subTest(name=name):
                # A failed tool step ends the run.
                with self.assertRaises(RuntimeError) as cm:
                    rt.run_pipeline(name)
                self.assertTrue(str(cm.exception).startswith("pipeline run failed: "))
                self.assertIn(text, str(cm.exception))


    def test_concurrent_runs_call_python_tools(self):
        import threading

        write(self.root, "tools/t.py", code("""
            import threading
            from kelo import tool

            @tool
            def who(tag: str):
                return tag + ":" + threading.current_thread().name
            """))
        self.project([self.tool_pipeline("p", "who", "    args: {tag: \"${inputs.tag}\"}\n")])
        rt = Runtime.for_project(self.root, approval="none")
        outputs = {}

        def run(tag):
            outputs[tag] = rt.run_pipeline("p", {"tag": tag}).final_output

        threads = [threading.Thread(target=run, args=(f"r{i}",)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(sorted(outputs), ["r0", "r1", "r2", "r3"])
        for tag, out in outputs.items():
            self.assertTrue(out.startswith(tag + ":"), out)


class RuntimeTest(ProjectCase):
    def test_for_project_errors_in_order(self):
        missing = os.path.join(self.root, "missing-dir")
        with self.assertRaises(RuntimeError) as cm:
            Runtime.for_project(missing, approval="Terminal")
        self.assertEqual(str(cm.exception), f"no project.yml found in {missing}. Run `kelo init` first.")
        write(self.root, "project.yml", "name: [\n")
        with self.assertRaises(RuntimeError) as cm:
            Runtime.for_project(self.root, approval="Terminal")
        self.assertTrue(str(cm.exception).startswith("failed to load project: "))
        self.project()
        with self.assertRaises(ValueError) as cm:
            Runtime.for_project(self.root, approval="Terminal")
        self.assertEqual(str(cm.exception), 'unknown approval handler "Terminal" \u2014 expected "terminal" or "none"')
        with self.assertRaises(TypeError):
            Runtime.for_project(self.root, approval=None)
        with self.assertRaises(TypeError) as cm:
            Runtime.for_project(__import__("pathlib").Path(self.root))
        self.assertTrue(str(cm.exception).startswith("argument 'path': 'PosixPath' object cannot be converted to"))
        self.project(llm=False)
        with self.assertRaises(RuntimeError) as cm:
            Runtime.for_project(self.root, approval="none")
        self.assertTrue(str(cm.exception).startswith("failed to build runtime: "), str(cm.exception))

    def test_accessors_and_results(self):
        write(self.root, "note.txt", "hello")
        steps = "output: {step: a}\nsteps:\n  - {id: a, tool: read_file, args: {path: note.txt}}\n"
        self.project([("b", steps), ("a", steps), ('c"q', steps)])
        rt = Runtime.for_project(self.root, approval="none")
        self.assertEqual(rt.pipelines(), ["a", "b", 'c"q'])
        self.assertEqual(repr(rt), f'Runtime(project_root="{self.root}", pipelines=3)')
        self.assertEqual(rt.project_root(), self.root)
        with self.assertRaises(RuntimeError) as cm:
            rt.run_pipeline("nope")
        self.assertTrue(str(cm.exception).startswith("pipeline run failed: "))
        for bad in ({"x": 3}, {3: "x"}, ["x"]):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    rt.run_pipeline("a", bad)
                self.assertTrue(str(cm.exception).startswith("argument 'inputs': "))
        result = rt.run_pipeline('c"q', None)
        self.assertIsInstance(result, RunPipelineResult)
        self.assertTrue(result.success)
        self.assertEqual(result.final_output, "hello")
        self.assertEqual(result.pipeline_name, 'c"q')
        self.assertEqual(repr(result), 'RunPipelineResult(pipeline="c\\"q", success=true, steps=1)')
        self.assertIsNone(result.step("zz"))
        steps_map = result.step_results()
        self.assertEqual(list(steps_map), ["a"])
        step = steps_map["a"]
        self.assertIsNot(step, result.step("a"))
        self.assertEqual(step.step_id, "a")
        self.assertEqual((step.agent_name, step.output, step.success), ("tool:read_file", "hello", True))
        self.assertEqual(repr(step), f'StepResult(step_id="a", success=true, iterations={step.iterations})')

    def test_terminal_approval_runtime_starts_and_stops(self):
        # The default approval mode starts the terminal channel; releasing the runtime stops it.
        import subprocess

        self.project([("x", "steps:\n  - {id: s, tool: read_file}\n")])
        script = ("import gc\nfrom kelo import Runtime\n"
                  f"rt = Runtime.for_project({self.root!r})\nprint(repr(rt), flush=True)\n"
                  "del rt\ngc.collect()\nprint('released', flush=True)\n")
        out = subprocess.run([sys.executable, "-c", script], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines(), [f'Runtime(project_root="{self.root}", pipelines=1)', "released"])

    def test_bus_and_store_share_the_runtime_parts(self):
        self.project()
        os.chdir(self.root)
        try:
            rt = Runtime.for_project(".", approval="none")
            self.assertEqual(rt.project_root(), ".")
        finally:
            os.chdir("/")
        bus1, bus2 = rt.bus(), rt.bus()
        self.assertIsNot(bus1, bus2)
        sub = bus2.subscribe()
        ev = Event("py", {"type": "WorkflowCompleted", "data": {"success": True}}, "test")
        bus1.publish(ev)
        self.assertEqual(sub.recv(5).id, ev.id)
        store = rt.store()
        self.assertEqual(store.read_stream("py", 0)[0].id, ev.id)
        # A bus built over the runtime's store is a separate bus.
        EventBus(store).publish(Event("py", {"type": "WorkflowCompleted", "data": {"success": True}}, "test"))
        self.assertIsNone(sub.recv(0.2))
        self.assertEqual(store.count("py"), 2)


if __name__ == "__main__":
    unittest.main()
