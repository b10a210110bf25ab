#!/usr/bin/env python3
"""cmake/test_entries.py over a made-up test program (a script that prints
a GoogleTest listing in JSON) and made-up sources: the cases of a source
become one entry with a filter that names whole suites where it can, death
tests and the named cases stay entries of their own, two sources of one
name keep apart, and the per-case list holds every case as GoogleTest's
discovery would. The written lists are read back by CMake's own script
mode, which must see the same entries."""
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_entries.py")

SOURCES = {
    "a/test_plain.cpp": """\
        TEST(Plain, One) {
            EXPECT_EQ(1, 1);
        }
        TEST(Plain, Two) {
            EXPECT_EQ(2, 2);
        }
        TEST(Split, Here) {
            // a suite with one case elsewhere
        }
        TEST(Plain, Dies) {
            EXPECT_DEATH(abort(), "");
        }
        TEST(Plain, Exits) {
            EXPECT_EXIT(exit(3), testing::ExitedWithCode(3), "");
        }
        TEST(Plain, Rows) {
            run_death_rows(kFile, {});
        }
        TEST(Plain, DISABLED_Later) {
        }
        """,
    "b/test_plain.cpp": """\
        TEST(Split, There) {
        }
        TEST(OtherDeathTest, Named) {
            // no death macro in sight: the suite's name says it
        }
        TEST(Switch, ReadOnce) {
        }
        TEST(Switch, ReadAgain) {
        }
        """,
    "b/test_param.cpp": """\
        TEST_P(Rows, Builds) {
        }
        INSTANTIATE_TEST_SUITE_P(Inst, Rows, testing::Values(1, 2));
        """,
}

# suite, case, file, line (the line of the case's TEST in SOURCES)
CASES = [
    ("Plain", "One", "a/test_plain.cpp", 1),
    ("Plain", "Two", "a/test_plain.cpp", 4),
    ("Split", "Here", "a/test_plain.cpp", 7),
    ("Plain", "Dies", "a/test_plain.cpp", 10),
    ("Plain", "Exits", "a/test_plain.cpp", 13),
    ("Plain", "Rows", "a/test_plain.cpp", 16),
    ("Plain", "DISABLED_Later", "a/test_plain.cpp", 19),
    ("Split", "There", "b/test_plain.cpp", 1),
    ("OtherDeathTest", "Named", "b/test_plain.cpp", 3),
    ("Switch", "ReadOnce", "b/test_plain.cpp", 6),
    ("Switch", "ReadAgain", "b/test_plain.cpp", 8),
    ("Inst/Rows", "Builds/0", "b/test_param.cpp", 1),
    ("Inst/Rows", "Builds/1", "b/test_param.cpp", 1),
]


def listing():
    suites = []
    for suite, case, file, line in CASES:
        if not suites or suites[-1]["name"] != suite:
            suites.append({"name": suite, "tests": 0, "testsuite": []})
        suites[-1]["testsuite"].append({"name": case, "file": file, "line": line})
        suites[-1]["tests"] += 1
    return {"tests": len(CASES), "name": "AllTests", "testsuites": suites}


class Entries(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.src = os.path.join(root, "src")
        for name, text in SOURCES.items():
            path = os.path.join(self.src, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(textwrap.dedent(text))
        self.exe = os.path.join(root, "fake_tests")
        with open(self.exe, "w") as f:
            f.write("#!%s\nimport sys\n" % sys.executable)
            f.write("assert sys.argv[1] == '--gtest_list_tests'\n")
            f.write("out = sys.argv[2].split(':', 1)[1]\n")
            f.write("open(out, 'w').write(%r)\n" % json.dumps(listing(), indent=2))
        os.chmod(self.exe, os.stat(self.exe).st_mode | stat.S_IXUSR)
        self.alone = os.path.join(root, "alone.txt")
        with open(self.alone, "w") as f:
            f.write("^Switch\\.ReadOnce$\n\n")
        self.out = os.path.join(root, "entries")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, *extra):
        subprocess.run([sys.executable, SCRIPT, "--exe", self.exe, "--name", "fake_tests", "--prefix", "v/",
                        "--workdir", self.tmp.name, "--timeout", "300", "--source-dir", self.src,
                        "--alone-file", self.alone, "--out", self.out] + list(extra), check=True)

    def entries(self, suffix):
        """name -> (arguments, properties) as CMake's script mode reads them."""
        probe = os.path.join(self.tmp.name, "probe.cmake")
        with open(probe, "w") as f:
            f.write(textwrap.dedent("""\
                function(add_test name)
                  string(REPLACE ";" "|" args "${ARGN}")
                  message("T\\t${name}\\t${args}")
                endfunction()
                function(set_tests_properties name)
                  list(REMOVE_AT ARGN 0)
                  string(REPLACE ";" "|" props "${ARGN}")
                  message("P\\t${name}\\t${props}")
                endfunction()
                include("%s")
                """ % (self.out + suffix)))
        run = subprocess.run(["cmake", "-P", probe], stderr=subprocess.PIPE, check=True, text=True)
        found = {}
        for line in run.stderr.splitlines():
            kind, name, rest = line.split("\t")
            found.setdefault(name, [None, []])
            if kind == "T":
                found[name][0] = rest.split("|")
            else:
                found[name][1] += rest.split("|")
        return found

    def test_shared_entries(self):
        self.write()
        got = self.entries(".shared.cmake")
        filters = {name: args[1] for name, (args, _) in got.items()}
        self.assertEqual(filters, {
            # Split is spread over two sources: its cases by name
            "v/fake_tests:a/test_plain": "--gtest_filter=Plain.One:Plain.Two:Split.Here:Plain.DISABLED_Later",
            "v/fake_tests:b/test_plain": "--gtest_filter=Split.There:Switch.ReadAgain",
            "v/fake_tests:test_param": "--gtest_filter=Inst/Rows.*",
            "v/Plain.Dies": "--gtest_filter=Plain.Dies",
            "v/Plain.Exits": "--gtest_filter=Plain.Exits",
            "v/Plain.Rows": "--gtest_filter=Plain.Rows",
            "v/OtherDeathTest.Named": "--gtest_filter=OtherDeathTest.Named",
            "v/Switch.ReadOnce": "--gtest_filter=Switch.ReadOnce",
        })
        for name, (args, props) in got.items():
            self.assertEqual(args[0], self.exe, name)
            self.assertIn("TIMEOUT", props, name)
            self.assertEqual(props[props.index("WORKING_DIRECTORY") + 1], self.tmp.name, name)
            if ":" in name:
                # no skip expression: one skipped case does not skip the rest
                self.assertNotIn("SKIP_REGULAR_EXPRESSION", props, name)
                self.assertEqual(len(args), 2, name)
        self.assertEqual(got["v/fake_tests:a/test_plain"][1][-2:], ["COST", "4"])
        self.assertEqual(got["v/fake_tests:test_param"][1][-2:], ["COST", "2"])
        # every case runs exactly once over the shared entries
        ran = []
        for name, (args, _) in got.items():
            for part in args[1][len("--gtest_filter="):].split(":"):
                if part.endswith(".*"):
                    ran += [s + "." + c for s, c, _, _ in CASES if s == part[:-2]]
                else:
                    ran.append(part)
        self.assertEqual(sorted(ran), sorted(s + "." + c for s, c, _, _ in CASES))

    def test_each_case(self):
        self.write()
        got = self.entries(".each.cmake")
        self.assertEqual(sorted(got), sorted("v/" + s + "." + c for s, c, _, _ in CASES))
        args, props = got["v/Plain.One"]
        self.assertEqual(args, [self.exe, "--gtest_filter=Plain.One", "--gtest_also_run_disabled_tests"])
        self.assertEqual(props[props.index("SKIP_REGULAR_EXPRESSION") + 1], r"\[  SKIPPED \]")
        self.assertNotIn("DISABLED", props)
        self.assertEqual(got["v/Plain.DISABLED_Later"][1][-2:], ["DISABLED", "TRUE"])

    def test_a_program_that_cannot_list(self):
        with open(self.exe, "w") as f:
            f.write("#!/bin/sh\necho broken listing\nexit 3\n")
        run = subprocess.run([sys.executable, SCRIPT, "--exe", self.exe, "--name", "fake_tests", "--workdir",
                              self.tmp.name, "--source-dir", self.src, "--out", self.out],
                             stderr=subprocess.PIPE, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("cannot list its tests (exit 3)", run.stderr)
        self.assertIn("broken listing", run.stderr)
        self.assertFalse(os.path.exists(self.out + ".shared.cmake"))

    def test_brackets_in_names_stay_whole(self):
        # a path with the closing bracket of CMake's bracket argument
        weird = os.path.join(self.tmp.name, "w]=]d")
        os.makedirs(weird)
        self.write("--workdir", weird)
        got = self.entries(".shared.cmake")
        props = got["v/Plain.Dies"][1]
        self.assertEqual(props[props.index("WORKING_DIRECTORY") + 1], weird)


if __name__ == "__main__":
    unittest.main()
