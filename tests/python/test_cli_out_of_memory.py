"""A command that runs out of memory says so and exits 1 instead of aborting."""

import os
import resource
import subprocess
import sys
import tempfile
import unittest


def limit_memory():
    limit = 700 * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


class OutOfMemory(unittest.TestCase):
    def test_a_pipeline_file_too_large_to_load(self):
        with tempfile.TemporaryDirectory() as project:
            os.mkdir(os.path.join(project, "pipelines"))
            with open(os.path.join(project, "project.yml"), "w") as f:
                f.write("name: p\n")
            ids = [f"s{i}" for i in range(2000)]
            depends = "[" + ",".join(ids[:1500]) + "]"
            with open(os.path.join(project, "pipelines", "big.yml"), "w") as f:
                f.write("name: big\nsteps:\n")
                for i in ids:
                    f.write(f"  - id: {i}\n    tool: read_file\n    args: {{path: x}}\n    depends_on: {depends}\n")
            env = dict(os.environ)
            env.pop("KELO_VENV_REEXEC", None)
            r = subprocess.run([sys.executable, "-m", "kelo", "--no-venv", "pipelines", "--dir", project], env=env,
                               capture_output=True, text=True, timeout=120, preexec_fn=limit_memory)
            self.assertEqual(r.returncode, 1, r.stderr[-2000:])
            self.assertEqual(r.stderr.strip().splitlines()[-1], "error: out of memory")


if __name__ == "__main__":
    unittest.main()
