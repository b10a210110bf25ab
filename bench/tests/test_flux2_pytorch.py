#!/usr/bin/env python3
"""bench/flux2_pytorch.py without torch: its options (--help on standard
output with status 0, an unknown option named with status 2), the one-line
skip where torch is absent, and what it makes of its PyTorch children's
reports: the verbose lines oneDNN and MKL wrote on this project's Zen 5
machine read into a report, and a child asked to keep to AVX2 refused
wherever ATen or oneDNN shows a wider form (a comparison with a PyTorch
that ignored the variables would give a wrong ratio).

Usage: test_flux2_pytorch.py
"""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "flux2_pytorch.py")
sys.path.insert(0, os.path.join(HERE, ".."))

import flux2_pytorch  # noqa: E402

# the script run with torch and diffusers hidden, whatever this python has
# (with the script's folder first on the path, as a run of the script has it)
WITHOUT_TORCH = ("import os, runpy, sys; sys.modules['torch'] = None; sys.modules['diffusers'] = None; "
                 "sys.argv = sys.argv[1:]; sys.path.insert(0, os.path.dirname(sys.argv[0])); "
                 "runpy.run_path(sys.argv[0], run_name='__main__')")


def run(*args, hide_torch=False):
    cmd = [sys.executable, "-c", WITHOUT_TORCH, SCRIPT] if hide_torch else [sys.executable, SCRIPT]
    return subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=60)


ISA_512 = "onednn_verbose,v1,info,cpu,isa:Intel AVX-512 with Intel DL Boost and bfloat16 support"
ISA_2 = "onednn_verbose,v1,info,cpu,isa:Intel AVX2"
CONV_512 = ("onednn_verbose,v1,primitive,exec,cpu,convolution,jit:avx512_core,forward_training,"
            "src:f32:a:blocked:aBcd16b::f0 wei:f32:a:blocked:ABcd16b16a::f0,attr-scratchpad:user,,mb1_ic64oc64,0.5")
CONV_2 = ("onednn_verbose,v1,primitive,exec,cpu,convolution,jit:avx2,forward_training,"
          "src:f32:a:blocked:aBcd8b::f0 wei:f32:a:blocked:ABcd8b8a::f0,attr-scratchpad:user,,mb1_ic64oc64,0.6")
REORDER = ("onednn_verbose,v1,primitive,exec,cpu,reorder,jit:blk,undef,src:f32::blocked:abcd::f0 "
           "dst:f32::blocked:aBcd8b::f0,attr-scratchpad:user,,1x64x32x32,10.8")
MKL_HEAD = ("MKL_VERBOSE oneMKL 2026 Update 2 Product build 20260915 for Intel(R) 64 architecture Intel(R) "
            "Architecture processors, Lnx 2.60GHz lp64 gnu_thread")
MKL_CALL = "MKL_VERBOSE SGEMM(N,N,64,64,64,0x7ffe,0x7f0f,64,0x7f0f,64,0x7ffe,0x5645,64) 17.1us CNR:OFF Dyn:0 NThr:1"


class Options(unittest.TestCase):
    def test_help(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("usage:", r.stdout)
        self.assertIn("--torch-avx2", r.stdout)

    def test_unknown_option(self):
        r = run("--no-such-option-here")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--no-such-option-here", r.stderr)

    def test_bad_values(self):
        for args, named in ((["--weights", "q4_0"], "q4_0"), (["--threads", "two"], "two"),
                            (["--rounds", "0"], "0"), (["--threads", "0"], "threads")):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(named, r.stderr)

    def test_skips_in_one_line_without_torch(self):
        r = run("--torch-avx2", "--bench", "/no/such/bench_dv_flux", hide_torch=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)
        self.assertIn("skipped", r.stdout)
        self.assertIn("torch", r.stdout)


class Reports(unittest.TestCase):
    def test_verbose_lines_read(self):
        cases = [
            ("unrestricted", "AVX512", [ISA_512, REORDER, CONV_512, MKL_HEAD, MKL_CALL],
             {"onednn_isa": "Intel AVX-512 with Intel DL Boost and bfloat16 support", "onednn_conv": "jit:avx512_core"}),
            ("held to AVX2", "AVX2", [ISA_2, REORDER, CONV_2, MKL_HEAD, MKL_CALL],
             {"onednn_isa": "Intel AVX2", "onednn_conv": "jit:avx2"}),
            # the call line before the build line, and no oneDNN output at all
            ("no oneDNN", "AVX2", [MKL_CALL, MKL_HEAD, "MKL_VERBOSE"], {"onednn_isa": "", "onednn_conv": ""}),
        ]
        for name, cap, lines, want in cases:
            with self.subTest(name):
                r = flux2_pytorch.verbose_report(cap, lines)
                self.assertEqual(r["capability"], cap)
                self.assertEqual(r["onednn_isa"], want["onednn_isa"])
                self.assertEqual(r["onednn_conv"], want["onednn_conv"])
                self.assertEqual(r["mkl"], MKL_HEAD[len("MKL_VERBOSE "):])

    def test_avx2_faults(self):
        held = {"capability": "AVX2", "onednn_isa": "Intel AVX2", "onednn_conv": "jit:avx2"}
        cases = [
            ("held", {}, []),
            ("ATen wider", {"capability": "AVX512"}, ["ATen"]),
            ("oneDNN wider", {"onednn_isa": "Intel AVX-512 with Intel DL Boost and bfloat16 support"}, ["oneDNN's ISA"]),
            ("the probe's kernel wider", {"onednn_conv": "brg_conv_fwd:avx512_core"}, ["probe"]),
            ("an AMX kernel", {"onednn_conv": "brg_conv_fwd:avx512_core_amx"}, ["probe"]),
            ("nothing reported", {"capability": "", "onednn_isa": "", "onednn_conv": ""}, ["ATen", "oneDNN's ISA"]),
        ]
        for name, over, named in cases:
            with self.subTest(name):
                faults = flux2_pytorch.avx2_faults(dict(held, **over))
                self.assertEqual(len(faults), len(named), faults)
                for f, n in zip(faults, named):
                    self.assertIn(n, f)


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0)
    if len(sys.argv) > 1:
        print("test_flux2_pytorch.py: unknown option %s; see --help" % sys.argv[1], file=sys.stderr)
        sys.exit(2)
    unittest.main(argv=[sys.argv[0]])
