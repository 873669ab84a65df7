"""The documentation pages that the scaffold, AGENTS.md and the `serve` banner point to exist, with the
anchors they name, and the links between the pages hold."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOCS = os.path.join(ROOT, "docs")

# `docs/page.md` or `docs/page.md#anchor`, as the templates and the banner write them.
POINTER = re.compile(r"docs/([A-Za-z0-9_.-]+\.md)(?:#([A-Za-z0-9_-]+))?")
MD_LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def kelo(*args, cwd):
    env = dict(os.environ)
    env.pop("KELO_VENV_REEXEC", None)
    return subprocess.run([sys.executable, "-m", "kelo", *args], cwd=cwd, env=env, capture_output=True,
                          timeout=60)


def github_anchors(markdown):
    """The anchors GitHub gives the headings of a page: lower case, punctuation dropped, blanks to '-',
    a repeated anchor suffixed -1, -2, …"""
    anchors, seen, fenced = set(), {}, False
    for line in markdown.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        m = None if fenced else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", m.group(1))
        slug = re.sub(r"[^\w\- ]", "", text.strip().lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        anchors.add(slug if n == 0 else f"{slug}-{n}")
    return anchors


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def missing_targets(pointers):
    """The pointers (page, anchor, where) whose page or anchor does not exist, as texts."""
    faults = []
    for page, anchor, where in sorted(pointers, key=lambda p: (p[0], p[1] or "", p[2])):
        path = os.path.join(DOCS, page)
        if not os.path.isfile(path):
            faults.append(f"{where}: docs/{page} does not exist")
        elif anchor and anchor not in github_anchors(read(path)):
            faults.append(f"{where}: docs/{page} has no heading for #{anchor}")
    return faults


class AnchorRule(unittest.TestCase):
    def test_github_anchor_forms(self):
        page = "# Tools\n## HTTP\n## http_inbound\n```\n## not a heading\n```\n## Tool steps\n## Tool steps\n" \
               "## Replay: `kelo resume`\n## [Python](x.md)\n"
        self.assertEqual(github_anchors(page),
                         {"tools", "http", "http_inbound", "tool-steps", "tool-steps-1", "replay-kelo-resume",
                          "python"})


class ScaffoldPointers(unittest.TestCase):
    def scaffold_pointers(self):
        """Every docs/ pointer in the files `kelo init` writes (both variants)."""
        pointers = set()
        for args in [(), ("--example", "telegram")]:
            with tempfile.TemporaryDirectory() as d:
                r = kelo("init", *args, cwd=d)
                self.assertEqual(r.returncode, 0, r.stderr)
                for base, _, files in os.walk(d):
                    for name in files:
                        path = os.path.join(base, name)
                        rel = os.path.relpath(path, d)
                        text = read(path)
                        for m in POINTER.finditer(text):
                            pointers.add((m.group(1), m.group(2), f"kelo init {' '.join(args)}: {rel}".strip()))
                        for target in MD_LINK.findall(text):
                            host = re.match(r"https?://([^/]+)", target)
                            # example.com/.org/.net are reserved names: a link there leads nowhere.
                            self.assertFalse(host and re.search(r"(^|\.)example\.(com|org|net)$", host.group(1)),
                                             f"{rel}: link to a placeholder site: {target}")
        return pointers

    def test_every_page_and_anchor_the_scaffold_names_exists(self):
        pointers = self.scaffold_pointers()
        pages = {p for p, _, _ in pointers}
        # The task table of AGENTS.md and the context comment of project.yml.
        for page in ["context.md", "agents.md", "pipelines.md", "tools.md", "connectors.md", "approvals.md",
                     "store-backends.md", "events-and-replay.md", "cli.md"]:
            self.assertIn(page, pages)
        self.assertIn(("connectors.md", "http_inbound"), {(p, a) for p, a, _ in pointers})
        self.assertEqual(missing_targets(pointers), [])

    def test_every_page_and_anchor_the_cli_sources_name_exists(self):
        # The `serve` banner and anything else the command line prints comes from src/cli.
        pointers = set()
        for base, _, files in os.walk(os.path.join(ROOT, "src", "cli")):
            for name in files:
                if name.endswith((".cpp", ".hpp")):
                    path = os.path.join(base, name)
                    for m in POINTER.finditer(read(path)):
                        pointers.add((m.group(1), m.group(2), os.path.relpath(path, ROOT)))
        self.assertIn("src/cli/serve.cpp", {w for _, _, w in pointers})
        self.assertEqual(missing_targets(pointers), [])


class DocsLinks(unittest.TestCase):
    def test_links_between_pages_hold(self):
        pointers = set()
        pages = sorted(f for f in os.listdir(DOCS) if f.endswith(".md"))
        self.assertIn("README.md", pages)
        for page in pages:
            fenced_free = re.sub(r"```.*?```", "", read(os.path.join(DOCS, page)), flags=re.S)
            for target in MD_LINK.findall(fenced_free):
                if re.match(r"[a-z]+:", target):
                    continue
                file, _, anchor = target.partition("#")
                pointers.add((file or page, anchor or None, f"docs/{page} -> {target}"))
        readme = read(os.path.join(ROOT, "README.md"))
        self.assertIn("](docs/README.md)", readme)
        self.assertEqual(missing_targets(pointers), [])


if __name__ == "__main__":
    unittest.main()
