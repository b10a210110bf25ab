#!/usr/bin/env python3
"""The README's quick start names only commands that exist and that a demo
test of this build runs, and every relative link of the README and of the
docs/ pages resolves.

Each command block of the quick start (lines beginning "$ ") follows a
paragraph naming the test that runs it ("(test `corrow_demo`"), except the
block of scripts/test, which runs them all. A command's program must exist
(scripts/ in the checkout, build/ in this build) and be executable; the
named test must be registered with CTest in this build, and its command
line or the sources of the Python scripts it runs must name the program or
the host script the program hands over to (scripts/corrow-demo execs
scripts/corrow_demo.py); what a command pipes in (printf '...' | ...) must
appear there too. A link is a file of the checkout, and a "#" part names a
heading of that file, as the Markdown renderer makes heading anchors.

A block marked "sh run" is an example that
scripts/tests/test_docs_examples.py runs and compares itself: its programs
must exist, and it names no test.

The cases at the end feed made-up pages to the same checks, so that each
kind of fault is shown to be caught.

usage: test_readme.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shlex
import sys
import tempfile
import unittest

SOURCE = BUILD = None
RUNNER = "scripts/test"
# the test of a quick-start block that the pages' runner runs ("sh run")
RUN = "docs_examples:README"


def slug(heading):
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(text):
    seen, out = {}, set()
    in_code = False
    for line in text.splitlines():
        if line.startswith("```"):
            in_code = not in_code
            continue
        m = None if in_code else re.match(r"#{1,6} (.*)", line)
        if m:
            base = slug(m.group(1))
            n = seen.get(base, 0)
            seen[base] = n + 1
            out.add(base if n == 0 else f"{base}-{n}")
    return out


def link_faults(root, page):
    """The relative links of one page that name no file or no heading."""
    faults = []
    path = os.path.join(root, page)
    text = read(path)
    prose = re.sub(r"```.*?```", "", text, flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", prose):
        if re.match(r"[a-z]+:", target):
            continue
        file_part, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        if not os.path.isfile(dest):
            faults.append(f"{page}: {target}: no file {os.path.relpath(dest, root)}")
        elif anchor and anchor not in anchors(read(dest)):
            faults.append(f"{page}: {target}: no heading '#{anchor}' in {os.path.relpath(dest, root)}")
    return faults


def quick_start(readme):
    """(test named before the block or None, [command lines]) per block."""
    m = re.search(r"^## Quick start\n(.*?)(?=^## )", readme, re.S | re.M)
    if not m:
        raise ValueError("the README has no '## Quick start' section")
    section, blocks, last = m.group(1), [], 0
    for b in re.finditer(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", section, re.S | re.M):
        before = section[last:b.start()]
        last = b.end()
        if b.group(1).startswith("output"):
            continue
        if b.group(1).startswith("sh run"):
            # an example the pages' runner runs itself: it needs no test named
            commands = [line for line in b.group(2).splitlines() if line.strip() and not line.startswith("#")]
            blocks.append((RUN, commands))
            continue
        commands = [line[2:] for line in b.group(2).splitlines() if line.startswith("$ ")]
        tests = re.findall(r"\btest\s+`([\w:.-]+)`", before)
        blocks.append((tests[-1] if tests else None, commands))
    return blocks


def registered_tests(build):
    """CTest's command line of every test of the build, by name."""
    tests = {}
    for here, _, files in os.walk(build):
        if "CTestTestfile.cmake" in files:
            text = read(os.path.join(here, "CTestTestfile.cmake"))
            for name, args in re.findall(r'^add_test\(\[=\[(.*?)\]=\] (.*)\)$', text, re.M):
                tests[name] = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
    return tests


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def program_path(root, build, program):
    if program.startswith("build/"):
        return os.path.join(build, program[len("build/"):])
    return os.path.join(root, program)


def names_of(path):
    """The program's own name and the host scripts it hands over to."""
    names = {os.path.basename(path)}
    try:
        text = read(path)
    except (UnicodeDecodeError, OSError):
        return names
    names.update(re.findall(r"scripts/([\w-]+\.py)", text))
    return names


def command_faults(root, build, tests, test, command):
    faults = []
    stages = [shlex.split(s) for s in command.split("|")]
    piped = [s[1] for s in stages if len(s) > 1 and s[0] == "printf"]
    programs = [s[0] for s in stages if s and s[0] != "printf"]
    if test == RUN:
        programs = [p for p in programs if p.startswith(("scripts/", "build/"))]
    for program in programs:
        path = program_path(root, build, program)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            faults.append(f"'{command}': {program} is not an executable file")
            continue
        if test == RUN:
            continue
        if program == RUNNER:
            if "ctest" not in read(path):
                faults.append(f"'{command}': {program} does not run the tests")
            continue
        if test is None:
            faults.append(f"'{command}': no test is named before its block")
            continue
        if test not in tests:
            faults.append(f"'{command}': the test {test} is not registered in this build")
            continue
        args = tests[test]
        sources = "\n".join(read(a) for a in args
                            if a.endswith(".py") and os.path.isfile(a))
        # the program itself among the test's arguments, or a host script
        # of it (or its path) in the sources the test runs
        names = names_of(path)
        in_sources = [n for n in names if n.endswith(".py")] + ["scripts/" + os.path.basename(path)]
        runs = any(os.path.basename(a) in names for a in args) or any(n in sources for n in in_sources)
        if not runs:
            faults.append(f"'{command}': the test {test} does not run {program}")
        for text in piped:
            if text not in sources:
                faults.append(f"'{command}': the test {test} does not send {text}")
    return faults


def readme_faults(root, build, tests):
    readme = read(os.path.join(root, "README.md"))
    faults = []
    blocks = quick_start(readme)
    if not any(c == RUNNER for _, cs in blocks for c in cs):
        faults.append(f"the quick start does not show {RUNNER}")
    for test, commands in blocks:
        if not commands:
            faults.append("a quick-start block shows no '$ ' command")
        for command in commands:
            faults += command_faults(root, build, tests, test, command)
    pages = ["README.md"] + sorted("docs/" + p for p in os.listdir(os.path.join(root, "docs")) if p.endswith(".md"))
    if not re.search(r"\]\(docs/[\w-]+\.md", readme):
        faults.append("the README links to no docs/ page")
    for page in pages:
        faults += link_faults(root, page)
    return faults


class Readme(unittest.TestCase):
    def test_the_checkout_is_sound(self):
        self.assertEqual(readme_faults(SOURCE, BUILD, registered_tests(BUILD)), [])


def fixture(tmp, readme, docs=None, scripts=None):
    os.makedirs(os.path.join(tmp, "docs"), exist_ok=True)
    os.makedirs(os.path.join(tmp, "scripts"), exist_ok=True)
    with open(os.path.join(tmp, "README.md"), "w") as f:
        f.write(readme)
    for name, text in (docs or {}).items():
        with open(os.path.join(tmp, "docs", name), "w") as f:
            f.write(text)
    for name, text in (scripts or {}).items():
        p = os.path.join(tmp, "scripts", name)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, 0o755)


GOOD = """# x

## Quick start

```
$ scripts/test
```

The demo (test `demo_test`):

```
$ scripts/demo "a prompt"
an output line
```

A link: [page](docs/page.md#a-section-of-it).

## Next
"""
SCRIPTS = {"test": "ctest\n", "demo": 'exec python3 "$ROOT/scripts/demo_host.py"\n'}
PAGE = {"page.md": "# Page\n\n## A section: of it\n"}


class FaultsAreCaught(unittest.TestCase):
    """Each case changes the sound fixture in one way and names the fault."""

    def faults(self, readme=GOOD, docs=PAGE, scripts=SCRIPTS, test_source="run(DEMO_HOST, 'demo_host.py')"):
        with tempfile.TemporaryDirectory() as tmp:
            fixture(tmp, readme, docs, scripts)
            src = os.path.join(tmp, "demo_test.py")
            with open(src, "w") as f:
                f.write(test_source)
            return readme_faults(tmp, tmp, {"demo_test": ["/usr/bin/python3", src]})

    def test_cases(self):
        cases = [
            ("sound", {}, None),
            ("missing command", {"scripts": {"test": "ctest\n"}}, "scripts/demo is not an executable file"),
            ("unnamed test", {"readme": GOOD.replace("(test `demo_test`)", "")}, "no test is named"),
            ("unregistered test", {"readme": GOOD.replace("demo_test", "other_test")}, "not registered"),
            ("test runs something else", {"test_source": "run('other.py')"}, "does not run scripts/demo"),
            ("broken anchor", {"docs": {"page.md": "# Page\n\n## Another\n"}}, "no heading '#a-section-of-it'"),
            ("missing page", {"docs": {}}, "no file docs/page.md"),
            ("runner not shown", {"readme": GOOD.replace("$ scripts/test\n", "$ scripts/demo\n")},
             "does not show scripts/test"),
            ("run block", {"readme": GOOD.replace("(test `demo_test`)", "").replace(
                '```\n$ scripts/demo "a prompt"\nan output line\n```\n',
                '```sh run\nscripts/demo "a prompt"\n```\n```output\nan output line\n```\n')}, None),
            ("run block's program missing", {"readme": GOOD.replace(
                '```\n$ scripts/demo "a prompt"\nan output line\n```\n',
                '```sh run\nscripts/nothing "a prompt"\n```\n```output\nan output line\n```\n')},
             "scripts/nothing is not an executable file"),
        ]
        for name, change, want in cases:
            with self.subTest(name):
                got = self.faults(**change)
                if want is None:
                    self.assertEqual(got, [])
                else:
                    self.assertTrue(any(want in g for g in got), got)

    def test_a_piped_request_must_be_sent_by_the_test(self):
        readme = GOOD.replace('$ scripts/demo "a prompt"', "$ printf '{\"op\":\"status\"}' | scripts/demo")
        self.assertEqual(self.faults(readme=readme, test_source="demo_host.py b'{\"op\":\"status\"}'"), [])
        got = self.faults(readme=readme, test_source="demo_host.py b'{\"op\":\"apps\"}'")
        self.assertTrue(any('does not send {"op":"status"}' in g for g in got), got)


if __name__ == "__main__":
    SOURCE, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
