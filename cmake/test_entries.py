"""Writes the CTest entries of one GoogleTest program.

CTest runs this, from the include file that _runtime_test_entries writes,
whenever the program (or its include file) is newer than the entries.

One process serves many cases: the cases of each test source are one entry,
named <prefix><program>:<source name> and run through a filter of their
names, so that the program starts once per source rather than once per case
(a start costs several milliseconds, a Python reference's server a tenth of
a second). A failing case is named in the entry's output as GoogleTest
prints it. The cases that must have a process of their own stay entries of
their own, named <prefix><suite>.<case> as GoogleTest's discovery names
them: death tests (a suite named *Death or *DeathTest, or a case whose lines
hold EXPECT_DEATH, ASSERT_DEATH, EXPECT_EXIT, ASSERT_EXIT or a
run_death_row(s) call) and the cases the component names (regular
expressions over "<suite>.<case>", one a line in the --alone-file). A case's lines run from its first line,
which the program's listing gives, to the next case of the same file.

Two lists are written: <out>.shared.cmake (the entries above) and
<out>.each.cmake (one entry per case); the include file reads the second
when RUNTIME_TEST_EACH_CASE is set in CTest's environment.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

DEATH_LINES = re.compile(r"EXPECT_DEATH|ASSERT_DEATH|EXPECT_EXIT|ASSERT_EXIT|run_death_rows?\(")
DEATH_SUITE = re.compile(r"Death(Test)?(/|$)")
# a larger entry starts earlier on a fresh clone, below the fuzz runs and the
# slow tests (RUNTIME_FUZZ_TEST_COST, RUNTIME_SLOW_TEST_COST)
MAX_COST = 900


def bracket(text):
    """A CMake bracket argument holding text."""
    level = "="
    while "]" + level + "]" in text:
        level += "="
    return "[" + level + "[" + text + "]" + level + "]"


def listing(exe, workdir, timeout):
    """(suite, case, file, line) of every case, in the program's order."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "list.json")
        run = subprocess.run([exe, "--gtest_list_tests", "--gtest_output=json:" + out], cwd=workdir,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        if run.returncode != 0 or not os.path.exists(out):
            sys.stderr.write("%s cannot list its tests (exit %d):\n%s" %
                             (exe, run.returncode, run.stdout.decode(errors="replace")))
            sys.exit(1)
        with open(out, encoding="utf-8") as f:
            doc = json.load(f)
    cases = []
    for suite in doc.get("testsuites", []):
        for case in suite.get("testsuite", []):
            cases.append((suite["name"], case["name"], case.get("file", ""), int(case.get("line", 0))))
    return cases


def death_cases(cases, source_dir):
    """Full names of the cases whose lines show a death test."""
    by_file = {}
    for suite, case, file, line in cases:
        by_file.setdefault(file, []).append((line, suite + "." + case))
    found = set()
    for file, rows in by_file.items():
        path = file if os.path.isabs(file) else os.path.join(source_dir, file)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")
        except OSError:
            continue
        starts = sorted({line for line, _ in rows})
        for line, name in rows:
            later = [s for s in starts if s > line]
            end = later[0] - 1 if later else len(lines)
            if DEATH_LINES.search("\n".join(lines[max(line - 1, 0):end])):
                found.add(name)
    return found


def case_entry(name, args):
    entry = args.prefix + name
    text = ("add_test(%s %s %s --gtest_also_run_disabled_tests)\n"
            "set_tests_properties(%s PROPERTIES WORKING_DIRECTORY %s TIMEOUT %s "
            "SKIP_REGULAR_EXPRESSION %s)\n") % (
        bracket(entry), bracket(args.exe), bracket("--gtest_filter=" + name), bracket(entry),
        bracket(args.workdir), args.timeout, bracket(r"\[  SKIPPED \]"))
    if re.search(r"(^|[./])DISABLED_", name):
        text += "set_tests_properties(%s PROPERTIES DISABLED TRUE)\n" % bracket(entry)
    return text


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--prefix", default="")
    p.add_argument("--workdir", required=True)
    p.add_argument("--timeout", default="300")
    p.add_argument("--list-timeout", type=float, default=60)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--alone-file", help="regular expressions, one a line")
    p.add_argument("--out", required=True)
    args = p.parse_args(argv[1:])

    cases = listing(args.exe, args.workdir, args.list_timeout)
    alone = death_cases(cases, args.source_dir)
    patterns = []
    if args.alone_file:
        with open(args.alone_file, encoding="utf-8") as f:
            patterns = [re.compile(r) for r in f.read().split("\n") if r]
    for suite, case, _, _ in cases:
        name = suite + "." + case
        if DEATH_SUITE.search(suite) or any(r.search(name) for r in patterns):
            alone.add(name)

    suite_size = {}
    for suite, _, _, _ in cases:
        suite_size[suite] = suite_size.get(suite, 0) + 1
    files = {}
    for suite, case, file, _ in cases:
        if suite + "." + case not in alone:
            files.setdefault(file, []).append((suite, case))

    shared = []
    stems = {}
    for file in files:
        stem = os.path.splitext(os.path.basename(file))[0]
        stems[stem] = stems.get(stem, 0) + 1
    for file, rows in files.items():
        stem = os.path.splitext(os.path.basename(file))[0]
        if stems[stem] > 1:
            stem = os.path.splitext(file)[0]
        entry = "%s%s:%s" % (args.prefix, args.name, stem)
        # a suite whose every case is here is named whole
        here = {}
        for suite, _ in rows:
            here[suite] = here.get(suite, 0) + 1
        parts = []
        for suite, case in rows:
            if here[suite] == suite_size[suite]:
                if suite + ".*" not in parts:
                    parts.append(suite + ".*")
            else:
                parts.append(suite + "." + case)
        shared.append("add_test(%s %s %s)\n"
                      "set_tests_properties(%s PROPERTIES WORKING_DIRECTORY %s TIMEOUT %s COST %d)\n" % (
                          bracket(entry), bracket(args.exe), bracket("--gtest_filter=" + ":".join(parts)),
                          bracket(entry), bracket(args.workdir), args.timeout, min(len(rows), MAX_COST)))

    each = []
    for suite, case, _, _ in cases:
        name = suite + "." + case
        text = case_entry(name, args)
        each.append(text)
        if name in alone:
            shared.append(text)

    for suffix, text in ((".shared.cmake", shared), (".each.cmake", each)):
        tmp = args.out + suffix + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("".join(text))
        os.replace(tmp, args.out + suffix)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
