#!/usr/bin/env python3
"""Runs the examples of a page (README.md or docs/*.md) and compares what
each prints with what the page shows, so that a page and the programs it
describes cannot drift apart.

An example is a fenced block whose info string is "sh run", followed by the
next fenced block, whose info string is "output" (compared exactly) or
"output pattern". The run block is a shell script a reader can paste into a
terminal at the checkout's root; it runs under bash with -e and -o pipefail
in a fresh temporary folder that holds a link to each of the checkout's
folders (scripts, tests, docs, ...) and build to the build folder, so that relative
paths read as they do at the checkout's root and whatever it writes lands
in the temporary folder. Its standard output is compared (a page that
shows an error writes 2>&1 itself), with trailing spaces and a final blank
line set aside.

In a pattern block "…" stands for any text within a line, and a line that
is "…" alone for any number of lines, none included.

Words after "sh run" in the info string:
- status=N: the exit status the example ends with (0 otherwise);
- hub: it downloads a published model; run only with --hub, and a run that
  the hub refuses (status 77) makes the whole entry skip (status 77);
- manual: never run here (minutes of CPU or gigabytes of download);
- build: it builds what it needs itself; other examples run with
  DEMO_SKIP_BUILD=1 on the programs of the build under test;
- timeout=S: seconds allowed (120 otherwise).

usage: test_docs_examples.py [--hub] [--list] SOURCE_DIR BUILD_DIR PAGE...
       test_docs_examples.py --self-test
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

FENCE = re.compile(r"^(`{3,})([^\n`]*)\n(.*?)^\1[ \t]*$", re.S | re.M)
ELLIPSIS = "\u2026"


class Example:
    def __init__(self, page, line, script, words, expected, pattern):
        self.page, self.line, self.script = page, line, script
        self.words, self.expected, self.pattern = words, expected, pattern
        self.status = 0
        self.timeout = 120
        self.hub = "hub" in words
        self.manual = "manual" in words
        self.build = "build" in words
        for w in words:
            if w.startswith("status="):
                self.status = int(w[len("status="):])
            elif w.startswith("timeout="):
                self.timeout = int(w[len("timeout="):])

    def where(self):
        return f"{self.page}:{self.line}"


class PageError(Exception):
    pass


KNOWN_WORDS = re.compile(r"^(hub|manual|build|status=\d+|timeout=\d+)$")


def examples(page, text):
    """The page's examples, in order; a run block with no output block after
    it, or with words the runner does not know, is a fault of the page."""
    blocks = []
    for m in FENCE.finditer(text):
        info = m.group(2).split()
        line = text.count("\n", 0, m.start()) + 1
        blocks.append((line, info, m.group(3)))
    out = []
    for i, (line, info, body) in enumerate(blocks):
        if info[:2] != ["sh", "run"]:
            continue
        words = info[2:]
        bad = [w for w in words if not KNOWN_WORDS.match(w)]
        if bad:
            raise PageError(f"{page}:{line}: unknown word '{bad[0]}' after 'sh run'")
        nxt = blocks[i + 1] if i + 1 < len(blocks) else None
        if nxt is None or nxt[1][:1] != ["output"] or nxt[1][1:] not in ([], ["pattern"]):
            raise PageError(f"{page}:{line}: a 'sh run' block must be followed by an 'output' "
                            "or 'output pattern' block")
        out.append(Example(page, line, body, words, nxt[2], nxt[1][1:] == ["pattern"]))
    return out


def tidy(text):
    lines = [l.rstrip() for l in text.replace("\r\n", "\n").split("\n")]
    while lines and lines[-1] == "":
        lines.pop()
    return lines


def line_pattern(line):
    return "".join(".*?" if part == ELLIPSIS else re.escape(part)
                   for part in re.split(f"({ELLIPSIS})", line))


def matches(expected, got, pattern):
    """True when the printed lines `got` are what the page shows."""
    exp, out = tidy(expected), tidy(got)
    if not pattern:
        return exp == out
    rx = "".join("(?:.*\n)*?" if l.strip() == ELLIPSIS else line_pattern(l) + "\n" for l in exp)
    return re.fullmatch(rx, "".join(l + "\n" for l in out)) is not None


def checkout_changes(source):
    """The checkout's untracked and changed files, or None outside git."""
    try:
        p = subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=all"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return set(p.stdout.decode("utf-8", "replace").splitlines()) if p.returncode == 0 else None


def run(example, source, build):
    """(fault text or None, skipped by the hub)."""
    before = checkout_changes(source)
    fault, skipped = run_in_folder(example, source, build)
    after = checkout_changes(source)
    # the links reach into the checkout: an example must write only beside them
    if fault is None and before is not None and after is not None and after - before:
        fault = f"{example.where()}: wrote into the checkout: " + ", ".join(sorted(after - before))
    return fault, skipped


def run_in_folder(example, source, build):
    with tempfile.TemporaryDirectory(prefix="docs-example-") as work:
        for name in os.listdir(source):
            if not name.startswith(".") and name != "build" and os.path.isdir(os.path.join(source, name)):
                os.symlink(os.path.join(source, name), os.path.join(work, name))
        os.symlink(build, os.path.join(work, "build"))
        env = dict(os.environ, BUILD_DIR=build)
        if not example.build:
            env["DEMO_SKIP_BUILD"] = "1"
        try:
            p = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", example.script], cwd=work, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=example.timeout)
        except subprocess.TimeoutExpired:
            return f"{example.where()}: still running after {example.timeout} s", False
        out = p.stdout.decode("utf-8", "replace")
        err = p.stderr.decode("utf-8", "replace")
        if example.hub and p.returncode == 77:
            return None, True
        if p.returncode != example.status:
            return (f"{example.where()}: exit status {p.returncode}, the page says {example.status}\n"
                    f"--- standard output:\n{out}--- standard error:\n{err}"), False
        if not matches(example.expected, out, example.pattern):
            return (f"{example.where()}: the output differs from the page\n--- the page:\n"
                    f"{example.expected}--- printed:\n{out}--- standard error:\n{err}"), False
    return None, False


def main(argv):
    hub = "--hub" in argv
    listing = "--list" in argv
    args = [a for a in argv if a not in ("--hub", "--list")]
    if len(args) < 3:
        sys.stderr.write(__doc__.split("usage: ")[1])
        return 2
    source, build, pages = os.path.realpath(args[0]), os.path.realpath(args[1]), args[2:]
    faults, ran, skipped = [], 0, 0
    for page in pages:
        with open(os.path.join(source, page), encoding="utf-8") as f:
            text = f.read()
        try:
            found = examples(page, text)
        except PageError as e:
            faults.append(str(e))
            continue
        for ex in found:
            if ex.manual or ex.hub != hub:
                continue
            if listing:
                print(ex.where(), " ".join(ex.words))
                continue
            fault, hub_refused = run(ex, source, build)
            ran += 1
            if hub_refused:
                skipped += 1
                print(f"{ex.where()}: skipped, the hub refused the model", flush=True)
            elif fault:
                faults.append(fault)
                print(f"{ex.where()}: FAILED", flush=True)
            else:
                print(f"{ex.where()}: ok", flush=True)
    for f in faults:
        sys.stderr.write(f + "\n")
    if faults:
        return 1
    if hub and ran and skipped == ran:
        return 77
    return 0


class Cases(unittest.TestCase):
    """Made-up pages through the same functions, one per kind of fault."""

    def test_pattern_lines(self):
        table = [
            ("exact", "a\nb\n", "a\nb\n", False, True),
            ("exact differs", "a\nb\n", "a\nc\n", False, False),
            ("trailing blanks set aside", "a  \n\n", "a\n", False, True),
            ("ellipsis within a line", "took \u2026 s\n", "took 0.21 s\n", True, True),
            ("ellipsis needs the rest", "took \u2026 s\n", "took 0.21 ms\n", True, False),
            ("ellipsis line: many lines", "a\n\u2026\nz\n", "a\nb\nc\nz\n", True, True),
            ("ellipsis line: none", "a\n\u2026\nz\n", "a\nz\n", True, True),
            ("regex text is literal", "x.y (1)\n", "x.y (1)\n", True, True),
            ("regex text is not a pattern", "x.y\n", "xzy\n", True, False),
            ("missing line", "a\nb\n", "a\n", True, False),
        ]
        for name, exp, got, pattern, want in table:
            with self.subTest(name):
                self.assertEqual(matches(exp, got, pattern), want)

    def test_page_faults(self):
        table = [
            ("no output block", "```sh run\necho hi\n```\n\ntext\n", "must be followed"),
            ("another block after", "```sh run\necho hi\n```\n```sh\nx\n```\n", "must be followed"),
            ("unknown word", "```sh run often\necho hi\n```\n```output\nhi\n```\n", "unknown word 'often'"),
        ]
        for name, text, fault in table:
            with self.subTest(name):
                with self.assertRaises(PageError) as cm:
                    examples("p.md", text)
                self.assertIn(fault, str(cm.exception))

    def test_runs_in_a_fresh_folder(self):
        with tempfile.TemporaryDirectory() as src, tempfile.TemporaryDirectory() as build:
            for d in ("scripts", "tests", "docs"):
                os.makedirs(os.path.join(src, d))
            page = ("```sh run\nls; echo made > out.txt; cat out.txt\n```\n```output\nbuild\ndocs\n"
                    "scripts\ntests\nmade\n```\n"
                    "```sh run status=3\necho no >&2; exit 3\n```\n```output\n```\n"
                    "```sh run\necho one\n```\n```output\ntwo\n```\n"
                    "```sh run status=0\nfalse\necho after\n```\n```output\nafter\n```\n")
            with open(os.path.join(src, "docs", "p.md"), "w") as f:
                f.write(page)
            found = examples("docs/p.md", page)
            results = [run(ex, src, build)[0] for ex in found]
            self.assertIsNone(results[0])
            self.assertIsNone(results[1])
            self.assertIn("the output differs", results[2])
            self.assertIn("exit status 1, the page says 0", results[3])
            self.assertFalse(os.path.exists(os.path.join(src, "out.txt")))

    def test_an_example_that_writes_into_the_checkout_fails(self):
        with tempfile.TemporaryDirectory() as src, tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(src, "docs"))
            if subprocess.run(["git", "init", "-q", src], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode != 0:
                self.skipTest("git is not available")
            page = "```sh run\necho x > docs/stray.txt\n```\n```output\n```\n"
            fault = run(examples("p.md", page)[0], src, build)[0]
            self.assertIn("wrote into the checkout: ?? docs/stray.txt", fault)


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        unittest.main(argv=[sys.argv[0]])
    sys.exit(main(sys.argv[1:]))
