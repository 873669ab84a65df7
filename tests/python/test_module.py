import subprocess
import sys
import unittest


class ModuleTest(unittest.TestCase):
    def test_import_and_docstring(self):
        from kelo import _kelo_core

        self.assertEqual(_kelo_core.__name__.rsplit(".", 1)[-1], "_kelo_core")
        self.assertEqual(
            _kelo_core.__doc__,
            "The native Python module. Importable as `from kelo import _kelo_core`.",
        )
        self.assertTrue(_kelo_core.__file__.endswith("_kelo_core.abi3.so"))

    def test_stable_abi_only(self):
        # The module must not need symbols outside the limited API: importing it in a fresh
        # interpreter is the real check; here also make sure it is not linked to libpython.
        from kelo import _kelo_core

        out = subprocess.run(["ldd", _kelo_core.__file__], capture_output=True, text=True).stdout
        self.assertNotIn("libpython", out)


if __name__ == "__main__":
    unittest.main()
