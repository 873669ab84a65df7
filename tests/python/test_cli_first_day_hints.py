"""Mistakes of a first day, through the real program: each message keeps its text and is followed by
what to do."""

import unittest

from fake_chat import ChatServer
from test_cli_causes import Project, kelo


def hints(stderr):
    return [line for line in stderr.splitlines() if line.startswith("hint: ")]


class EventFilters(unittest.TestCase):
    def test_a_kind_or_stream_that_matches_nothing_points_at_the_stored_form(self):
        p = Project(self)
        self.assertEqual(kelo("run", "save", cwd=p.root).returncode, 0)
        cases = [
            # (arguments, the message, the hint)
            (["-k", "ResponseReady"], "No events of kind 'ResponseReady' in the store.\n",
             "hint: kinds are written as stored: `-k response_ready`"),
            (["-k", "respons_ready"], "No events of kind 'respons_ready' in the store.\n",
             "hint: `respons_ready` is no kind of event; did you mean `response_ready`? (kinds are written as stored, "
             "as `kelo events --raw` shows them)"),
            (["-s", "save"], "No events found in stream 'save'.\n",
             "hint: run streams are named `pipeline-<name>-<id>`; `kelo runs -p save` lists the runs of pipeline "
             "`save` with their stream ids"),
        ]
        for args, message, hint in cases:
            with self.subTest(args=args):
                r = kelo("events", *args, cwd=p.root)
                self.assertEqual((r.returncode, r.stdout, hints(r.stderr)), (0, message, [hint]))
        # A kind as stored and a whole stream id need no hint.
        r = kelo("events", "-k", "workflow_started", cwd=p.root)
        self.assertEqual((r.returncode, hints(r.stderr)), (0, []))
        self.assertIn("workflow_started", r.stdout)

    def test_the_runs_hint_is_true(self):
        p = Project(self)
        self.assertEqual(kelo("run", "save", cwd=p.root).returncode, 0)
        r = kelo("runs", "-p", "save", "--raw", cwd=p.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"stream_id":"pipeline-save-', r.stdout)


class CommandLine(unittest.TestCase):
    def test_an_input_without_its_equals_sign_shows_the_form(self):
        p = Project(self)
        p.write("pipelines/hello.yml", "name: hello\ninputs: [{name: topic}]\nsteps:\n"
                                       "  - {id: s, tool: write_file, args: {path: output/x.txt, content: x}}\n")
        for option in ("-i", "--input"):
            with self.subTest(option=option):
                r = kelo("run", "hello", option, "topic", "kelo", cwd=p.root)
                self.assertEqual(r.returncode, 2)
                self.assertIn("error: unexpected argument 'kelo' found\n", r.stderr)
                self.assertIn(f"  tip: {option} takes KEY=VALUE: `{option} topic=kelo`\n", r.stderr)


class ModelEndpoint(unittest.TestCase):
    def test_a_404_names_the_model_or_the_url_and_the_base_url_setting(self):
        unknown_model = "[a] the endpoint does not know the model `m`: check `llm.model` in project.yml\n"
        rows = [
            # (the body of the 404, the hint): a wrong path, where "m" is in no word of its own
            ("404 page not found", "[a] the model endpoint answered 404 Not Found at {base}/chat/completions: check "
                                   "`llm.base_url` in project.yml (OpenAI-style servers usually end in `/v1`)\n"),
            ('{"error": {"message": "The model `m` does not exist or you do not have access to it.", "type": '
             '"invalid_request_error", "code": "model_not_found"}}', unknown_model),
            ('{"error": "model \\"m\\" not found, try pulling it first"}', unknown_model),
            ('{"error": {"code": "model_not_found"}}', unknown_model),
        ]
        with ChatServer() as server:
            base = f"http://127.0.0.1:{server.server_address[1]}"
            p = Project(self, base)
            for body, hint in rows:
                with self.subTest(body=body):
                    server.script([], {"status": 404, "body": body})
                    r = kelo("run", "ask", cwd=p.root)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(f"API error (status 404): {body}", r.stderr)
                    self.assertIn(hint.format(base=base), r.stderr)
                    self.assertNotIn("llm.base_url" if hint == unknown_model else "llm.model", r.stderr)


class ProjectFiles(unittest.TestCase):
    def load_error(self, p):
        r = kelo("run", "save", cwd=p.root)
        self.assertEqual(r.returncode, 1, r.stderr)
        return r.stderr.splitlines()

    def test_a_missing_python_package_points_at_pyproject_and_fetch(self):
        p = Project(self)
        p.write("tools/fetcher.py", "import kelo_no_such_package_here.sub\nfrom kelo import tool\n")
        r = kelo("run", "save", cwd=p.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("hint: add `kelo_no_such_package_here` to the dependencies of pyproject.toml and run "
                      "`kelo fetch` (or install it into the Python that runs kelo)\n", r.stderr)

    def test_a_misspelt_tool_argument_is_named_with_the_ones_it_takes(self):
        p = Project(self)
        p.write("tools/lookup.yml", "name: lookup\ndescription: d\nparameters:\n  type: object\n  properties:\n"
                                    "    query: {type: string}\n    limit: {type: integer}\n"
                                    "implementation: {kind: shell, command_template: \"echo ${args.query}\"}\n")
        p.write("tools/shout.py", "from kelo import tool\n\n\n@tool\ndef shout(text: str) -> str:\n"
                                  "    \"\"\"Shout.\"\"\"\n    return text.upper()\n")
        p.write("pipelines/q.yml", "name: q\nsteps:\n  - {id: l, tool: lookup, args: {qurey: x, limit: 2}}\n"
                                   "  - {id: s, tool: shout, args: {txet: y}}\n")
        r = kelo("run", "save", cwd=p.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("warning: pipeline `q`: step `l` passes argument `qurey`, which tool `lookup` does not take; "
                      "did you mean `query`? (it takes: limit, query)\n", r.stderr)
        self.assertIn("warning: pipeline `q`: step `s` passes argument `txet`, which tool `shout` does not take; "
                      "did you mean `text`? (it takes: text)\n", r.stderr)
        self.assertNotIn("argument `limit`", r.stderr)

    def test_hints_never_suggest_the_rejected_name_and_read_names_as_written(self):
        p = Project(self)
        p.write("project.yml", "name: proj\nllm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\", "
                               "api_key: k}\nmcp_servers:\n  - {name: files, command: [/bin/false]}\n")
        p.write("agents/default.yml", "name: default\ntools: [files]\n")
        lines = self.load_error(p)
        self.assertIn("references unknown tool `files`", lines[-2])
        self.assertTrue(lines[-1].startswith("hint: `files` is an MCP server, not a tool: name its tools as "
                                             "`mcp__files__<tool>`"), lines[-1])
        self.assertNotIn("did you mean `files`", lines[-1])

        for text, way_on in [
            ("x: \"${env. HOME}\"\n", "`${env. HOME}` at line 4: a variable's name holds no space; write `${env.HOME}`"),
            ("x: \"${project.version}\"\n",
             "`${project.version}` at line 4: project.yml sets no `version:`; add one (`version: \"0.1.0\"`) or "
             "drop the placeholder"),
        ]:
            with self.subTest(text=text):
                p = Project(self)
                p.write("pipelines/v.yml", "name: v\nsteps:\n  - {id: s, tool: write_file, args: {path: output/v, "
                                           "content: c}}\n" + text)
                lines = self.load_error(p)
                self.assertEqual(lines[-1], "hint: " + way_on)

    def test_the_when_grammar_hint_uses_the_grammars_own_notation(self):
        p = Project(self)
        p.write("pipelines/w.yml", "name: w\nsteps:\n  - {id: a, tool: write_file, args: {path: output/a, content: x}}\n"
                                   "  - {id: b, tool: write_file, depends_on: [a], when: \"${steps.a.output} ~ x\", "
                                   "args: {path: output/b, content: y}}\n")
        hint = self.load_error(p)[-1]
        self.assertTrue(hint.startswith("hint: grammar: VALUE OP VALUE, joined by `&&` or `||`"), hint)
        self.assertNotIn("\\|", hint)
        self.assertNotIn("ADR", hint)
        self.assertEqual(hint.count("("), hint.count(")"))


if __name__ == "__main__":
    unittest.main()
