"""A `.env` line that cannot be read, through the real program: loading stops there, a warning names
the file and the line once, and the hint for a variable then missing names that line too."""

import os
import unittest

from test_cli_causes import Project, kelo

LLM = "llm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\", api_key: ${env.KELO_T_LATER_KEY}}\n"
NOT_SET = ("hint: `${env.KELO_T_LATER_KEY}` at line 2 reads the environment variable KELO_T_LATER_KEY, which is not "
           "set: set it in the project's `.env` file or in the environment")


class UnreadableLine(unittest.TestCase):
    def test_each_kind_of_line_is_named_once_and_by_the_hint(self):
        for bad in ("NOEQUALS", "KEY=\"unclosed", "KEY: value"):
            with self.subTest(bad=bad):
                p = Project(self)
                p.write("project.yml", "name: proj\n" + LLM)
                # The variable the project needs comes after the bad line (line 3), so it is never set.
                p.write(".env", "# keys\nFIRST_KEY=first-value\n" + bad + "\nKELO_T_LATER_KEY=k\nAFTER=1\n")
                # `-d .` and the working directory name the same file twice: it is read and said once.
                r = kelo("run", "ask", "-d", ".", cwd=p.root)
                self.assertEqual(r.returncode, 1, r.stderr)
                warning = "warning: ./.env line 3: cannot be read as KEY=VALUE; the rest of the file is skipped"
                self.assertEqual([line for line in r.stderr.splitlines() if line.startswith("warning: ")],
                                 [warning], r.stderr)
                self.assertEqual(r.stderr.splitlines()[-1], NOT_SET + " (note: ./.env line 3 cannot be read as "
                                 "KEY=VALUE, so the lines after it were skipped)")

    def test_a_file_read_to_its_end_adds_nothing(self):
        p = Project(self)
        p.write("project.yml", "name: proj\n" + LLM)
        p.write(".env", "FIRST_KEY=first-value\nOTHER=\"two\nlines\"\n")
        r = kelo("run", "ask", cwd=p.root)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertNotIn("warning: ", r.stderr)
        self.assertEqual(r.stderr.splitlines()[-1], NOT_SET)


if __name__ == "__main__":
    unittest.main()
