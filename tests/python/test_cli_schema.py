"""`kelo schema`: documents, the --all object, and the usage errors."""

import json
import os
import subprocess
import sys
import unittest

import jsonschema


def kelo(*args):
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    return subprocess.run([sys.executable, "-m", "kelo", *args], env=env, capture_output=True, text=True, timeout=60)


class Schema(unittest.TestCase):
    def test_documents_and_all(self):
        docs = {}
        for kind in ["project", "agent", "pipeline", "tool"]:
            r = kelo("schema", kind)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertTrue(r.stdout.endswith("}\n") and not r.stdout.endswith("\n\n"))
            doc = json.loads(r.stdout)
            jsonschema.Draft7Validator.check_schema(doc)
            self.assertEqual(r.stdout, json.dumps(doc, indent=2, ensure_ascii=False, sort_keys=True) + "\n")
            self.assertEqual(doc["$schema"], "http://json-schema.org/draft-07/schema#")
            docs[kind] = doc
        self.assertIn("ImplementationConfig", docs["tool"]["definitions"])
        self.assertNotIn("ImplementationConfig", docs["agent"].get("definitions", {}))
        r = kelo("schema", "tool", "--all")
        self.assertEqual(r.returncode, 0)
        everything = json.loads(r.stdout)
        self.assertEqual(list(everything), ["agent", "pipeline", "project", "tool"])
        self.assertEqual(everything, docs)
        self.assertEqual(kelo("schema", "--all").stdout, r.stdout)

    def test_errors(self):
        r = kelo("schema")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "", "error: specify a config kind (project, agent, pipeline, tool), or use --all\n"))
        for kind in ["Tool", "tools", ""]:
            r = kelo("schema", kind)
            self.assertEqual(r.stderr, f"error: unknown config kind '{kind}'; expected one of: project, agent, "
                                       "pipeline, tool\n")
            self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    unittest.main()
