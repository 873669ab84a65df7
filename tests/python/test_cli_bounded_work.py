"""Work on hostile sizes stays bounded through the real program: a render past its budget is one failed
delivery, a level of thousands of steps runs on a bounded pool of threads under an address-space limit,
and `kelo verify` sees edits to the columns that listings read."""

import hashlib
import json
import os
import resource
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kelo_cli
from kelo_cli import kelo_argv, kelo_env, write_file

# A generous address-space limit: the whole process (interpreter, extension, threads) fits in it.
ADDRESS_SPACE = 2 * 1024 * 1024 * 1024


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def kelo(*args, cwd, timeout=300, limited=False):
    return kelo_cli.kelo("--no-venv", *args, cwd=cwd, timeout=timeout,
                         preexec_fn=limit_address_space if limited else None)


def rows(project, sql, params=()):
    path = os.path.join(project, ".kelo", "events.db")
    if not os.path.exists(path):
        raise sqlite3.OperationalError("no log yet")
    db = sqlite3.connect(path, timeout=10)
    try:
        return db.execute(sql, params).fetchall()
    finally:
        db.close()


def sqlite3_tool(project, sql):
    subprocess.run(["sqlite3", os.path.join(project, ".kelo", "events.db"), sql], check=True, timeout=60)


class Project:
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.project = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, text):
        write_file(self.project, rel, text)


class RenderBudget(Project, unittest.TestCase):
    def test_a_render_past_its_budget_fails_one_delivery_and_the_output_goes_on(self):
        self.write("project.yml",
                   "name: p\n"
                   "llm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
                   "connectors:\n"
                   "  - {type: file_read, name: lines, path: in.txt}\n"
                   "outputs:\n"
                   "  - type: file_append\n"
                   "    name: log\n"
                   "    path: out.txt\n"
                   "    on: [UserMessageReceived]\n"
                   "    template: '{% if event.content == \"boom\" %}{{ (\"x\" * 100000) * 100000 }}"
                   "{% else %}{{ event.content }}{% endif %}'\n")
        self.write("pipelines/idle.yml", "name: idle\nsteps:\n  - {id: s, tool: read_file, args: {path: in.txt}}\n")
        self.write("in.txt", "boom\none\ntwo\nthree\n")
        serve = subprocess.Popen(kelo_argv("--no-venv", "serve", "--all"), cwd=self.project, env=kelo_env(),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 preexec_fn=limit_address_space)
        out, err = [], []
        readers = [threading.Thread(target=lambda s=s, b=b: b.extend(s), daemon=True)
                   for s, b in ((serve.stdout, out), (serve.stderr, err))]
        for r in readers:
            r.start()
        try:
            deadline = time.monotonic() + 120
            outcomes = []
            while time.monotonic() < deadline and len(outcomes) < 4 and serve.poll() is None:
                time.sleep(0.1)
                try:
                    outcomes = rows(self.project, "SELECT kind_tag, data FROM events WHERE kind_tag IN "
                                    "('outbound_dispatched', 'outbound_failed') ORDER BY id")
                except sqlite3.OperationalError:  # the log is not made yet
                    pass
            self.assertEqual(len(outcomes), 4, "".join(out) + "".join(err))
        finally:
            if serve.poll() is None:
                serve.send_signal(signal.SIGINT)
            code = serve.wait(60)
            for r in readers:
                r.join(10)
            serve.stdout.close()
            serve.stderr.close()
        self.assertEqual(code, 0, "".join(err))
        with open(os.path.join(self.project, "out.txt")) as f:
            self.assertEqual(f.read(), "one\ntwo\nthree\n")
        failed = [json.loads(data)["kind"]["data"] for tag, data in outcomes if tag == "outbound_failed"]
        self.assertEqual(len(failed), 1, outcomes)
        self.assertEqual(failed[0]["reason"],
                         "render budget exceeded: values built larger than 268435456 bytes (in body:1)")
        self.assertEqual([tag for tag, _ in outcomes].count("outbound_dispatched"), 3)
        self.assertNotIn("panicked", "".join(out) + "".join(err))


class ParallelSteps(Project, unittest.TestCase):
    def parallel_pipeline(self, n):
        self.write("project.yml", "name: p\n"
                   "llm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n")
        self.write("data.txt", "payload\n")
        self.write("pipelines/wide.yml", "name: wide\nsteps:\n" +
                   "".join(f"  - {{id: s{i}, tool: read_file, args: {{path: data.txt}}}}\n" for i in range(n)))

    def test_a_level_wider_than_the_pool_completes_under_an_address_space_limit(self):
        for n in (250, 10000):
            with self.subTest(steps=n):
                self.parallel_pipeline(n)
                r = kelo("run", "wide", cwd=self.project, timeout=900, limited=True)
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                self.assertIn("Pipeline completed successfully.", r.stdout)
                self.assertNotIn("panicked", r.stdout + r.stderr)
                self.assertEqual(r.stdout.count(" done (1 iterations)\n"), n)
                (stream,), = rows(self.project, "SELECT stream_id FROM events WHERE kind_tag = 'workflow_started' "
                                  "ORDER BY id DESC LIMIT 1")
                kinds = [k for k, in rows(self.project, "SELECT kind_tag FROM events WHERE stream_id = ? ORDER BY "
                                          "sequence", (stream,))]
                self.assertEqual(kinds.count("workflow_node_started"), n)
                self.assertEqual(kinds.count("workflow_node_completed"), n)
                results = rows(self.project, "SELECT data FROM events WHERE stream_id LIKE ? AND kind_tag = "
                               "'tool_call_completed'", (stream + ":step:%",))
                self.assertEqual(len(results), n)
                self.assertTrue(all(json.loads(d)["kind"]["data"]["result"] == "payload\n" for d, in results))


    def test_sixteen_python_threads_running_wide_pipelines_under_an_address_space_limit(self):
        self.parallel_pipeline(40)
        script = (
            "import threading\n"
            "from kelo import Runtime\n"
            f"rt = Runtime.for_project({self.project!r}, approval='none')\n"
            "results = []\n"
            "def go():\n"
            "    try:\n"
            "        results.append(rt.run_pipeline('wide').success)\n"
            "    except Exception as e:\n"
            "        results.append(repr(e))\n"
            "threads = [threading.Thread(target=go) for _ in range(16)]\n"
            "[t.start() for t in threads]\n"
            "[t.join() for t in threads]\n"
            "print('RESULTS', results)\n")
        r = subprocess.run([sys.executable, "-c", script], cwd=self.project, env=kelo_env(), capture_output=True,
                           text=True, timeout=600, stdin=subprocess.DEVNULL, preexec_fn=limit_address_space)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        self.assertIn("RESULTS " + repr([True] * 16) + "\n", r.stdout)
        self.assertNotIn("panicked", r.stdout + r.stderr)


class VerifyColumns(Project, unittest.TestCase):
    def run_once(self):
        self.write("project.yml", "name: p\n"
                   "llm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n")
        self.write("data.txt", "payload\n")
        self.write("pipelines/one.yml", "name: one\nsteps:\n  - {id: s, tool: read_file, args: {path: data.txt}}\n")
        r = kelo("run", "one", cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        (stream,), = rows(self.project, "SELECT DISTINCT stream_id FROM events WHERE kind_tag = 'workflow_started'")
        return stream

    def last_row(self, stream):
        (event_id, sequence, corr), = rows(self.project, "SELECT event_id, sequence, correlation_id FROM events "
                                           "WHERE stream_id = ? ORDER BY sequence DESC LIMIT 1", (stream,))
        return event_id, sequence, corr

    def test_edited_columns_and_a_hashless_row_after_the_chain_break_it(self):
        other = "00000000-0000-4000-8000-000000000000"
        cases = [
            ("kind tag", "UPDATE events SET kind_tag = 'workflow_started' WHERE event_id = '{id}'",
             "kind_tag mismatch (expected 'pipeline_completed', got 'workflow_started')"),
            ("correlation", f"UPDATE events SET correlation_id = '{other}' WHERE event_id = '{{id}}'",
             f"correlation_id mismatch (expected '{{corr}}', got '{other}')"),
            ("correlation cleared", "UPDATE events SET correlation_id = NULL WHERE event_id = '{id}'",
             "correlation_id mismatch (expected '{corr}', got null)"),
            ("payload rewritten without a hash",
             "UPDATE events SET hash = '', prev_hash = '', data = replace(data, '\"success\":true', "
             "'\"success\":false') WHERE event_id = '{id}'",
             "hash missing after hashed events"),
        ]
        for what, edit, why in cases:
            with self.subTest(what):
                stream = self.run_once()
                event_id, _, corr = self.last_row(stream)
                self.assertEqual(kelo("verify", cwd=self.project).returncode, 0)
                sqlite3_tool(self.project, edit.format(id=event_id))
                r = kelo("verify", cwd=self.project)
                self.assertEqual(r.returncode, 1, r.stdout)
                broken = f"Hash chain broken at event {event_id}: {why.format(corr=corr)}"
                self.assertIn(f"  {stream}: FAILED \u2014 connection error: {broken}\n", r.stdout)
                self.assertNotIn("verified successfully", r.stdout)
                self.assertEqual(r.stderr, "error: hash chain verification failed for one or more streams\n")
                r = kelo("verify", "-s", stream, cwd=self.project)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertEqual(r.stderr,
                                 f"error: stream '{stream}': hash chain BROKEN \u2014 connection error: {broken}\n")
                self.tearDown()
                self.setUp()

    def test_a_row_moved_to_another_stream_breaks_both(self):
        stream = self.run_once()
        (event_id,), = rows(self.project, "SELECT event_id FROM events WHERE stream_id = ? AND sequence = 1", (stream,))
        sqlite3_tool(self.project, f"UPDATE events SET stream_id = 'elsewhere' WHERE event_id = '{event_id}'")
        r = kelo("verify", cwd=self.project)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"  elsewhere: FAILED \u2014 connection error: Hash chain broken at event {event_id}: "
                      f"stream_id mismatch (expected '{stream}', got 'elsewhere')\n", r.stdout)
        self.assertIn(f"  {stream}: FAILED \u2014 connection error: Hash chain broken at event ", r.stdout)

    def test_legacy_rows_before_the_chain_stay_exempt(self):
        stream = self.run_once()
        chain = rows(self.project, "SELECT id, event_id, data FROM events WHERE stream_id = ? ORDER BY sequence",
                     (stream,))
        # The first row as stored before hashes existed; the chain then begins after it.
        sql = [f"UPDATE events SET hash = '', prev_hash = '' WHERE id = {chain[0][0]};"]
        prev = ""
        for row_id, event_id, data in chain[1:]:
            digest = hashlib.sha256((event_id + data + prev).encode()).hexdigest()
            sql.append(f"UPDATE events SET prev_hash = '{prev}', hash = '{digest}' WHERE id = {row_id};")
            prev = digest
        sqlite3_tool(self.project, "".join(sql))
        r = kelo("verify", "-s", stream, cwd=self.project)
        self.assertEqual((r.returncode, r.stdout),
                         (0, f"Stream '{stream}': {len(chain) - 1} event(s) verified, hash chain intact "
                             "(1 legacy event(s) exempt).\n"), r.stderr)


if __name__ == "__main__":
    unittest.main()
