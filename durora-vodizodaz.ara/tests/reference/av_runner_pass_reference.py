#!/usr/bin/env python3
"""A guided euler pass of a flow model over given model outputs, in numpy.

The audio-video runner tests evaluate the family's staged transformer at
the latents the engine's pass fed the classic runner; this script walks
the pass on its own: the latent in (the audio planes from channel
`video_channels` on multiplied by `factor`), noised to the first sigma as
(1 - s) x0 + s noise, then for every step the guided flow euler step of
sampler_reference over that step's staged outputs with and without the
prompt, and the latent out (the audio planes divided by `factor`). Before
each step it checks that its own latent is the one the staged outputs
were evaluated at (within `drift`), so the outputs belong to this walk.

    av_runner_pass_reference.py DIR STEPS CFG VIDEO_CHANNELS FACTOR DRIFT
        DIR holds float32 files: shape.i64 (the latent's extents, fastest
        first), init, noise, sigmas (STEPS + 1), and per step k x<k>,
        positive<k>, negative<k>. Prints "case pass final" with the tensor
        "out", or "case drift <step> <largest difference>".
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sampler_reference  # noqa: E402
import tensor_emit  # noqa: E402

f32 = np.float32


def main():
    d, steps, cfg, vc, factor, drift = sys.argv[1:7]
    steps, cfg, vc, factor, drift = int(steps), f32(cfg), int(vc), f32(factor), float(drift)
    shape = np.fromfile(os.path.join(d, "shape.i64"), dtype=np.int64)
    # (C, T, H, W) in numpy order: the latent's last extent first
    dims = tuple(int(e) for e in reversed(shape[:4]))

    def read(name):
        return np.fromfile(os.path.join(d, name), dtype=f32).reshape(dims)

    sig = np.fromfile(os.path.join(d, "sigmas"), dtype=f32)
    x0 = read("init").copy()
    if factor != 1:
        x0[vc:] = (x0[vc:] * factor).astype(f32)
    s0 = sig[0]
    x = ((x0 * f32(1 - s0)).astype(f32) + (read("noise") * s0).astype(f32)).astype(f32)
    for k in range(steps):
        seen = read("x%d" % k)
        gap = float(np.max(np.abs(seen - x)))
        if gap > drift:
            print("case drift %d %.9g" % (k, gap))
            return
        x = sampler_reference.guided_flow_euler(x, read("positive%d" % k), read("negative%d" % k), cfg, sig[k],
                                                sig[k + 1])
    if factor != 1:
        x[vc:] = (x[vc:] / factor).astype(f32)
    tensor_emit.emit_case("pass", "final", {}, {"out": x})


if __name__ == "__main__":
    main()
