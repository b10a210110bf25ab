#!/usr/bin/env python3
"""One Flux.2-shaped diffusion step: halden against PyTorch f32, in turns.

PyTorch's side is diffusers' Flux2Transformer2DModel with random weights in
float32: hidden 3072 (24 heads of 128), 1 double-stream and 2 single-stream
blocks, context width 3072, no guidance embedding, one forward over a
32 x 32 latent (1,024 image tokens) and 512 text tokens. halden's side is
bench_dv_flux's BM_Flux2Step, the same shape through the Flux runner's
classic compute, with the weight types asked for. Each round times PyTorch
(the best of three forwards after one warm-up) and then every halden case
(the best of three steps, one process each), at every thread count; each
round prints halden's time over PyTorch's, and the end the median of the
rounds. Pin the script (taskset) to the cores both sides should share.

PyTorch runs in a child process of its own, so that the instruction sets
its libraries pick at start-up can be chosen for it alone: with
--torch-avx2 a second child holds ATen's kernels, MKL and oneDNN to AVX2
(as --avx2 holds halden's), and every figure is given against both. Each
child reports what its libraries took (ATen's capability, oneDNN's ISA and
the kernel it picks for a probe, MKL's build line), and a child that was
asked for AVX2 but did not take it ends the script rather than giving a
wrong ratio.

Needs torch and diffusers (for instance /tmp/peer-venv/bin/python); without
them it says so in one line and ends with status 0.
"""

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_report import bench_rows

WEIGHTS = {"f32": 0, "f16": 1, "bf16": 2, "q8_0-plain": 3, "q8_0": 4}
SIDE, TXT, HIDDEN, HEADS = 32, 512, 3072, 24

# Read by ATen, MKL and oneDNN once, when torch loads: they go into a child's
# environment before its start, never into this process's.
AVX2_ENV = {"ATEN_CPU_CAPABILITY": "avx2", "MKL_ENABLE_INSTRUCTIONS": "AVX2", "ONEDNN_MAX_CPU_ISA": "AVX2"}
TORCH_FORMS = {"torch": {}, "torch-avx2": AVX2_ENV}


def parse_args(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    default_bench = os.path.join(here, "..", "build", "bench", "bench_dv_flux")
    p = argparse.ArgumentParser(
        description="Time one Flux.2-shaped step in halden and in PyTorch f32, in turns, and print the ratios.",
        epilog="weight types: f32, f16, bf16, q8_0 (re-laid in the CPU_REPACK buffer), "
        "q8_0-plain (q8_0 in the backend's own buffer)",
    )
    p.add_argument("--bench", default=default_bench, help="the bench_dv_flux binary (default: %(default)s)")
    p.add_argument("--weights", default="f32,q8_0", help="halden's weight types, comma-separated (default: %(default)s)")
    p.add_argument("--threads", default="1,4", help="thread counts, comma-separated (default: %(default)s)")
    p.add_argument("--rounds", type=int, default=3, help="rounds of turns (default: %(default)s)")
    p.add_argument("--avx2", action="store_true", help="hold halden's kernels to their AVX2 forms")
    p.add_argument("--torch-avx2", action="store_true",
                   help="also time PyTorch held to AVX2 (%s) and give every ratio against both" %
                   " ".join("%s=%s" % kv for kv in AVX2_ENV.items()))
    p.add_argument("--torch-child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    try:
        args.weights = [w for w in args.weights.split(",") if w]
        args.threads = [int(t) for t in args.threads.split(",") if t]
    except ValueError:
        p.error("--threads takes whole numbers: %r" % args.threads)
    for w in args.weights:
        if w not in WEIGHTS:
            p.error("unknown weight type %r (known: %s)" % (w, ", ".join(WEIGHTS)))
    if not args.weights or not args.threads or any(t < 1 for t in args.threads):
        p.error("--weights and --threads need at least one entry, threads at least 1")
    if args.rounds < 1:
        p.error("--rounds must be at least 1, not %d" % args.rounds)
    return args


def torch_step(torch, diffusers):
    torch.manual_seed(0)
    model = diffusers.Flux2Transformer2DModel(
        patch_size=1,
        in_channels=128,
        num_layers=1,
        num_single_layers=2,
        attention_head_dim=HIDDEN // HEADS,
        num_attention_heads=HEADS,
        joint_attention_dim=HIDDEN,
        timestep_guidance_channels=256,
        mlp_ratio=3.0,
        axes_dims_rope=(32, 32, 32, 32),
        rope_theta=2000,
        guidance_embeds=False,
    ).eval()
    x = torch.randn(1, SIDE * SIDE, 128)
    ctx = torch.randn(1, TXT, HIDDEN)
    t = torch.tensor([0.5])
    ys, xs = torch.meshgrid(torch.arange(SIDE), torch.arange(SIDE), indexing="ij")
    img_ids = torch.stack([torch.zeros_like(ys), ys, xs, torch.zeros_like(ys)], dim=-1).reshape(1, -1, 4)
    txt_ids = torch.zeros(1, TXT, 4)
    txt_ids[0, :, 3] = torch.arange(TXT)

    def run():
        with torch.inference_mode():
            t0 = time.perf_counter()
            model(hidden_states=x, encoder_hidden_states=ctx, timestep=t, img_ids=img_ids, txt_ids=txt_ids)
            return time.perf_counter() - t0

    return run


def libraries_report(torch):
    """What torch's libraries took in this process: ATen's capability,
    oneDNN's ISA line and the kernel of a small f32 convolution, and MKL's
    build line, the last two as their own verbose output (written by C code
    to file descriptor 1, so caught there)."""
    import ctypes

    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+") as out:
        os.dup2(out.fileno(), 1)
        try:
            with torch.backends.mkldnn.verbose(torch.backends.mkldnn.VERBOSE_ON):
                torch.nn.functional.conv2d(torch.randn(1, 64, 32, 32), torch.randn(64, 64, 3, 3), padding=1)
            with torch.backends.mkl.verbose(torch.backends.mkl.VERBOSE_ON):
                torch.mm(torch.randn(64, 64), torch.randn(64, 64))
            ctypes.CDLL(None).fflush(None)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        lines = out.read().splitlines()
    return verbose_report(torch.backends.cpu.get_cpu_capability(), lines)


def verbose_report(capability, lines):
    """The report of libraries_report from ATen's capability and the lines
    oneDNN's and MKL's verbose modes wrote."""
    report = {"capability": capability, "onednn_isa": "", "onednn_conv": "", "mkl": ""}
    for line in lines:
        f = line.split(",")
        if line.startswith("onednn_verbose") and "info" in f and any(x.startswith("isa:") for x in f):
            report["onednn_isa"] = next(x for x in f if x.startswith("isa:"))[4:]
        elif line.startswith("onednn_verbose") and "convolution" in f:
            report["onednn_conv"] = f[f.index("convolution") + 1]
        elif line.startswith("MKL_VERBOSE ") and not report["mkl"] and "(" not in line.split()[1]:
            report["mkl"] = line[len("MKL_VERBOSE "):]
    return report


def avx2_faults(report):
    """What a child asked to keep to AVX2 shows otherwise: one line each for
    ATen's capability, oneDNN's ISA and its probe's kernel (empty: held).
    MKL names no instruction set on every processor (on AMD it gives only its
    build line), so it is reported for the record and not judged here."""
    faults = []
    if report.get("capability", "").upper() != "AVX2":
        faults.append("ATen's capability is %r, not AVX2" % report.get("capability"))
    isa = report.get("onednn_isa", "")
    if "AVX2" not in isa.upper() or "512" in isa:
        faults.append("oneDNN's ISA is %r, not AVX2" % isa)
    conv = report.get("onednn_conv", "")
    if "avx512" in conv.lower() or "amx" in conv.lower():
        faults.append("oneDNN's probe convolution ran %r" % conv)
    return faults


def torch_child():
    """The PyTorch side in a process of its own: one JSON line with what its
    libraries took, then for each thread count read from standard input one
    line with the best of three forwards (seconds) after a warm-up."""
    try:
        import diffusers
        import torch
    except ImportError as e:
        print(json.dumps({"skip": "torch and diffusers are needed (%s)" % e}), flush=True)
        return 0
    if not hasattr(diffusers, "Flux2Transformer2DModel"):
        print(json.dumps({"skip": "diffusers %s has no Flux2Transformer2DModel" % diffusers.__version__}), flush=True)
        return 0
    report = libraries_report(torch)
    report["versions"] = "torch %s, diffusers %s" % (torch.__version__, diffusers.__version__)
    run = torch_step(torch, diffusers)
    print(json.dumps(report), flush=True)
    for line in sys.stdin:
        torch.set_num_threads(int(line))
        run()  # warm-up
        print("%.9f" % min(run() for _ in range(3)), flush=True)
    return 0


class TorchSide:
    """One child process running PyTorch with its own environment."""

    def __init__(self, name, env_over):
        env = {k: v for k, v in os.environ.items() if k not in AVX2_ENV}
        env.update(env_over)
        self.name = name
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--torch-child"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        try:
            self.report = json.loads(line)
        except ValueError:
            self.close()
            raise SystemExit("flux2_pytorch: %s's child gave no report (status %s): %r" % (
                name, self.proc.returncode, line[-200:]))

    def time(self, threads):
        self.proc.stdin.write("%d\n" % threads)
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        try:
            return float(line)
        except ValueError:
            self.close()
            raise SystemExit("flux2_pytorch: %s's child gave no time at %d thread(s) (status %s)" % (
                self.name, threads, self.proc.returncode))

    def close(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.wait()


def halden_step(args, weights, threads):
    cmd = [args.bench, "--benchmark_filter=^BM_Flux2Step/weights:%d/threads:%d/" % (WEIGHTS[weights], threads)]
    if args.avx2:
        cmd.append("--avx2")
    rows = bench_rows("flux2_pytorch", cmd)
    if len(rows) != 1:
        raise SystemExit("flux2_pytorch: BM_Flux2Step %s/%d gave no figure" % (weights, threads))
    return rows[0]["step_ms"] / 1e3


def main(argv):
    args = parse_args(argv)
    if args.torch_child:
        return torch_child()
    missing = [m for m in ("torch", "diffusers") if importlib.util.find_spec(m) is None]
    if missing:
        print("flux2_pytorch: skipped, torch and diffusers are needed (%s absent)" % ", ".join(missing))
        return 0
    if not os.access(args.bench, os.X_OK):
        print("flux2_pytorch: %s is not an executable (build bench_dv_flux or name it with --bench)" % args.bench,
              file=sys.stderr)
        return 1
    forms = ["torch", "torch-avx2"] if args.torch_avx2 else ["torch"]
    sides = []
    try:
        for form in forms:
            side = TorchSide(form, TORCH_FORMS[form])
            sides.append(side)
            if "skip" in side.report:
                print("flux2_pytorch: skipped, %s" % side.report["skip"])
                return 0
            print("%s: %s; ATen %s, oneDNN %s (probe %s); MKL %s" % (
                form, side.report["versions"], side.report["capability"], side.report["onednn_isa"],
                side.report["onednn_conv"], side.report["mkl"]))
            faults = avx2_faults(side.report) if TORCH_FORMS[form] else []
            if faults:
                raise SystemExit("flux2_pytorch: %s was not held to AVX2: %s" % (form, "; ".join(faults)))
        print("load %.2f; halden's forms: %s" % (os.getloadavg()[0], "AVX2" if args.avx2 else "the processor's"))
        ratios = {}
        for r in range(args.rounds):
            for threads in args.threads:
                # the order of the PyTorch forms turns each round
                torch_s = {s.name: s.time(threads) for s in (sides if r % 2 == 0 else sides[::-1])}
                for w in args.weights:
                    h = halden_step(args, w, threads)
                    for form in forms:
                        ratios.setdefault((form, w, threads), []).append(h / torch_s[form])
                    print("round %d, %d thread(s): %s, halden %s %.0f ms, %s" % (
                        r + 1, threads, ", ".join("%s f32 %.0f ms" % (f, torch_s[f] * 1e3) for f in forms), w,
                        h * 1e3, ", ".join("halden/%s %.3f" % (f, h / torch_s[f]) for f in forms)), flush=True)
        for (form, w, threads), rs in sorted(ratios.items(), key=lambda kv: (kv[0][2], kv[0][1], kv[0][0])):
            print("%s, %d thread(s): halden/%s median %.3f (%.3f-%.3f)" % (
                w, threads, form, statistics.median(rs), min(rs), max(rs)))
    finally:
        for side in sides:
            side.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
