#!/usr/bin/env python3
"""scripts/build-times over a made-up build directory: every step lands in
its component and kind once (a rebuilt output counts its last run), the
precompiled headers of library code and of tests count where they are
used, the fuzz projects' own logs stand for their steps in the main log, and
the sums and the wall time follow from the logged milliseconds; a mistaken
option or folder is refused in one line."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build-times")


def write_log(path, steps):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("# ninja log v5\n")
        for start, end, out in steps:
            f.write(f"{start}\t{end}\t0\t{out}\tdeadbeef\n")


MAIN = [
    (0, 60000, "dade/CMakeFiles/dade_cpu.dir/src/dade-cpu/ops-norm.cpp.o"),
    # rebuilt in the same directory: the later run counts, once
    (60000, 90000, "dade/CMakeFiles/dade_cpu.dir/src/dade-cpu/ops-norm.cpp.o"),
    (0, 120000, "dade/CMakeFiles/dade_tests.dir/Unity/unity_0_cxx.cxx.o"),
    (0, 30000, "CMakeFiles/runtime_library_pch.dir/cmake_pch.hxx.gch"),
    (30000, 36000, "CMakeFiles/runtime_test_pch.dir/cmake_pch.hxx.gch"),
    (0, 60000, "dade-additions/halden/CMakeFiles/dade_halden.dir/__/__/dade/src/dade.cpp.o"),
    (0, 6000, "dade-additions/halden/CMakeFiles/halden_tests.dir/Unity/unity_0_cxx.cxx.o"),
    (0, 12000, "bench/CMakeFiles/bench_core.dir/bench_core.cpp.o"),
    (0, 6000, "bench/CMakeFiles/bench_pch.dir/cmake_pch.hxx.gch"),
    (0, 3000, "dade/dade_tests"),
    (0, 600, "dade/libdade_cpu.a"),
    # the fuzz project as a step of the main build: its own log counts instead
    (0, 500000, "dade/fuzz_gguf_build-prefix/src/fuzz_gguf_build-stamp/fuzz_gguf_build-build"),
    (100000, 300000, "durora-vodizodaz.ara/CMakeFiles/dv_core.dir/src/core/tensor.cpp.o"),
    # a library's unit is library code, a test program's unit test code
    (0, 30000, "durora-vodizodaz.ara/CMakeFiles/dv_flux.dir/Unity/unity_0_cxx.cxx.o"),
    # halden's request side is a component of its own, not "other"
    (0, 18000, "packages/zizor-runtime/src/cpp/CMakeFiles/dv_stage.dir/Unity/unity_0_cxx.cxx.o"),
    (0, 6000, "packages/zizor-runtime/src/cpp/CMakeFiles/zizor_tests.dir/Unity/unity_0_cxx.cxx.o"),
]
FUZZ_GGUF = [(0, 90000, "dade/CMakeFiles/dade_core.dir/src/dade.cpp.o"), (0, 3000, "fuzz_gguf")]
FUZZ_CHECKPOINT = [(0, 30000, "CMakeFiles/fuzz_checkpoint.dir/fuzz_checkpoint.cpp.o")]
# the small projects' one sub-build
FUZZ_SHARED = [(0, 12000, "fuzz_safetensors/CMakeFiles/fuzz_safetensors.dir/fuzz_safetensors.cpp.o")]


def row(text, name):
    for line in text.splitlines():
        if line.startswith(name):
            return [float(v.rstrip("m")) for v in line[42:].split()]
    raise AssertionError(f"no row {name!r} in:\n{text}")


class BuildTimes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        write_log(os.path.join(d, ".ninja_log"), MAIN)
        write_log(os.path.join(d, "dade/fuzz_gguf-build/.ninja_log"), FUZZ_GGUF)
        write_log(os.path.join(d, "durora-vodizodaz.ara/fuzz_checkpoint-build/.ninja_log"), FUZZ_CHECKPOINT)
        write_log(os.path.join(d, "fuzz-projects-build/.ninja_log"), FUZZ_SHARED)
        run = subprocess.run([sys.executable, SCRIPT, d, "--cores", "2", "--top", "3"],
                             capture_output=True, text=True)
        if run.returncode != 0:
            raise AssertionError(run.stderr)
        cls.out = run.stdout

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    # columns: library code, test code, benchmarks, links, archives, total (minutes)
    def test_components_and_kinds(self):
        cases = [
            ("tensor library (dade)", [0.5, 2.0, 0.0, 0.05, 0.01, 2.56]),
            ("halden variant (dade-additions/halden)", [1.0, 0.1, 0.0, 0.0, 0.0, 1.1]),
            ("image runtime (durora-vodizodaz.ara)", [3.83, 0.0, 0.0, 0.0, 0.0, 3.83]),
            ("benchmarks (bench)", [0.0, 0.0, 0.3, 0.0, 0.0, 0.3]),
            ("shared precompiled headers (CMakeFiles)", [0.5, 0.1, 0.0, 0.0, 0.0, 0.6]),
            ("fuzz projects (clang, sanitizers)", [2.2, 0.0, 0.0, 0.05, 0.0, 2.25]),
            ("halden's requests and stages (packages)", [0.3, 0.1, 0.0, 0.0, 0.0, 0.4]),
        ]
        for name, want in cases:
            with self.subTest(name):
                got = row(self.out, name)
                self.assertEqual(len(got), len(want))
                for g, w in zip(got, want):
                    self.assertAlmostEqual(g, w, delta=0.006)

    def test_totals_and_wall_time(self):
        # 60+... seconds: every counted step once, the fuzz build step left out
        counted = 30 + 120 + 30 + 6 + 60 + 6 + 12 + 6 + 3 + 0.6 + 200 + 30 + 18 + 6 + 90 + 3 + 30 + 12
        self.assertIn(f"{len(MAIN) - 2 + len(FUZZ_GGUF) + len(FUZZ_CHECKPOINT) + len(FUZZ_SHARED)} steps, "
                      f"{counted / 60:.1f} minutes in all, {counted / 120:.1f} minutes on 2 cores", self.out)
        # the main log spans 0 to 500 s (the fuzz step included)
        self.assertIn("the build took 8.3 minutes from its first step to its last", self.out)

    def test_longest_steps(self):
        tail = self.out.split("the 3 longest steps:")[1].split()
        self.assertEqual(tail[:2], ["200.0s", "durora-vodizodaz.ara/CMakeFiles/dv_core.dir/src/core/tensor.cpp.o"])
        self.assertEqual(tail[2:4], ["120.0s", "dade/CMakeFiles/dade_tests.dir/Unity/unity_0_cxx.cxx.o"])


class Refusals(unittest.TestCase):
    """A mistake is one line naming the option or folder and the rule,
    status 2, before any log is read."""

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as d:
            write_log(os.path.join(d, ".ninja_log"), MAIN)
            missing = os.path.join(d, "nowhere")
            cases = [
                ([d, "--cores", "0"], "build-times: --cores: '0' is not a whole number of 1 or more"),
                ([d, "--cores", "two"], "build-times: --cores: 'two' is not a whole number"),
                ([d, "--top", "-1"], "build-times: --top: '-1' is not a whole number of 0 or more"),
                ([d, "--cors", "2"], "build-times: unknown option '--cors' (did you mean '--cores'?)"),
                ([d, d], f"build-times: unexpected argument '{d}'"),
                ([missing], f"build-times: no ninja log at '{missing}/.ninja_log'"),
            ]
            for args, line in cases:
                with self.subTest(args=args[1:]):
                    run = subprocess.run([sys.executable, SCRIPT] + args, capture_output=True, text=True)
                    self.assertEqual((run.returncode, run.stdout), (2, ""))
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertTrue(run.stderr.startswith(line), run.stderr)

    def test_help_names_the_defaults(self):
        run = subprocess.run([sys.executable, SCRIPT, "--help"], capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertTrue(run.stdout.startswith("usage: scripts/build-times [BUILD_DIR] [--cores N] [--top K]\n"))
        for text in ("default: 2", "default: 10", "default: build/", "example:"):
            self.assertIn(text, run.stdout)


if __name__ == "__main__":
    unittest.main()
