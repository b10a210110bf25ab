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

Needs torch and diffusers (for instance /tmp/peer-venv/bin/python); without
them it says so in one line and ends with status 0.
"""

import argparse
import os
import statistics
import sys
import time

from bench_report import bench_rows

WEIGHTS = {"f32": 0, "f16": 1, "bf16": 2, "q8_0-plain": 3, "q8_0": 4}
SIDE, TXT, HIDDEN, HEADS = 32, 512, 3072, 24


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
    try:
        import diffusers
        import torch
    except ImportError as e:
        print("flux2_pytorch: skipped, torch and diffusers are needed (%s)" % e)
        return 0
    if not hasattr(diffusers, "Flux2Transformer2DModel"):
        print("flux2_pytorch: skipped, diffusers %s has no Flux2Transformer2DModel" % diffusers.__version__)
        return 0
    if not os.access(args.bench, os.X_OK):
        print("flux2_pytorch: %s is not an executable (build bench_dv_flux or name it with --bench)" % args.bench,
              file=sys.stderr)
        return 1
    torch_run = torch_step(torch, diffusers)
    print("load %.2f; torch %s, diffusers %s; halden's forms: %s" % (
        os.getloadavg()[0], torch.__version__, diffusers.__version__, "AVX2" if args.avx2 else "the processor's"))
    ratios = {}
    for r in range(args.rounds):
        for threads in args.threads:
            torch.set_num_threads(threads)
            torch_run()  # warm-up
            torch_s = min(torch_run() for _ in range(3))
            for w in args.weights:
                h = halden_step(args, w, threads)
                ratios.setdefault((w, threads), []).append(h / torch_s)
                print("round %d, %d thread(s): torch f32 %.0f ms, halden %s %.0f ms, halden/torch %.3f" % (
                    r + 1, threads, torch_s * 1e3, w, h * 1e3, h / torch_s), flush=True)
    for (w, threads), rs in sorted(ratios.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        print("%s, %d thread(s): halden/torch median %.3f (%.3f-%.3f)" % (
            w, threads, statistics.median(rs), min(rs), max(rs)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
