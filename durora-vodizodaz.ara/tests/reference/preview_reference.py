#!/usr/bin/env python3
"""numpy previews: the oracle of the engine's preview pictures.

The projection reads its tables from the C++ table source
(src/pipeline/preview_tables.cpp, parsed here as text) and maps a latent
(C, H, W) or a video (T, C, H, W) to bytes as written in the routine's
description: per output pixel the sums over unpatched channels in single
precision, channel by channel, the bias, c * 0.5 + 0.5 clamped to [0, 1],
times 255, truncated (not above 0, NaN included, gives 0); alpha as a +
bias clamped, times 255, truncated. Patch p reads channel d p^2 + (y mod p)
p + (x mod p) of cell (x / p, y / p). The autoencoder preview of a 16-channel
flow latent is kl_vae_reference's flow_latent_picture.

    preview_reference.py cases
        one seeded case per family: "case project <name>", the latent x
        (W, H, C or W, H, T, C innermost first) and the bytes y
    preview_reference.py project <family> <W> <H> <C> <latent.f32> <out>
        the projection of a raw float32 latent [W, H, C] to bytes
    preview_reference.py kl <vae file> <W> <H> <latent.f32> <out>
        the KL decode of a raw 16-channel flow latent as picture bytes

Records: "case <kind> <name>", then "tensor <label> <rank> <extents,
innermost first> <float32 bits>".
"""
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tensor_emit import emit_tensor  # noqa: E402

f32 = np.float32
TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "pipeline", "preview_tables.cpp")

# family -> (table, bias, patch, alpha); alpha ("qwen21") adds the fourth byte
FAMILIES = {
    "sd": ("sd_latent_rgb_proj", "sd_latent_rgb_bias", 1, False),
    "sdxl": ("sdxl_latent_rgb_proj", "sdxl_latent_rgb_bias", 1, False),
    "sd3": ("sd3_latent_rgb_proj", "sd3_latent_rgb_bias", 1, False),
    "flux": ("flux_latent_rgb_proj", "flux_latent_rgb_bias", 1, False),
    "wan_21": ("wan_21_latent_rgb_proj", "wan_21_latent_rgb_bias", 1, False),
    "minimax": ("minimax_latent_rgb_proj", "minimax_latent_rgb_bias", 1, False),
    "wan_22": ("wan_22_latent_rgb_proj", "wan_22_latent_rgb_bias", 1, False),
    "qwen21": ("qwen21_latent_rgb_proj", "qwen21_latent_rgb_bias", 1, True),
    "flux2": ("flux2_latent_rgb_proj", "flux2_latent_rgb_bias", 2, False),
    "ltxav": ("ltxav_latent_rgb_proj", "ltxav_latent_rgb_bias", 1, False),
    "rgb": (None, None, 1, False),
}


def tables():
    with open(TABLES) as f:
        text = f.read()
    out = {}
    for name, body in re.findall(r"const float (\w+)(?:\[\d+\])+ = \{(.*?)\};", text, re.S):
        out[name] = np.array([float(v) for v in re.findall(r"(-?[0-9.]+(?:e-?\d+)?)f", body)], f32)
    for name, value in re.findall(r"const float (\w+) = (-?[0-9.]+(?:e-?\d+)?)f;", text):
        out[name] = f32(float(value))
    return out


def to_byte(v):
    v = np.asarray(v, f32)
    with np.errstate(invalid="ignore"):
        inside = np.floor((v * f32(255.0)).astype(f32))
        return np.where(~(v > 0), 0, np.where(v >= 1, 255, inside)).astype(np.uint8)


def project(family, z):
    """z (T, C, H, W) -> bytes (T, p H, p W, 3 or 4)."""
    t = tables()
    proj_name, bias_name, p, alpha = FAMILIES[family]
    T, D, H, W = z.shape
    z = z.astype(f32)
    zeros = np.zeros((T, p * H, p * W), f32)
    r, g, b, a = zeros.copy(), zeros.copy(), zeros.copy(), zeros.copy()
    if proj_name is None:
        r, g, b = (np.repeat(np.repeat(z[:, c], p, 1), p, 2) for c in range(3))
    else:
        proj = t[proj_name].reshape(-1, 3)
        ap = t["qwen21_latent_alpha_proj"] if alpha else None
        n = D // (p * p)
        ys, xs = np.meshgrid(np.arange(p * H), np.arange(p * W), indexing="ij")
        o = (ys % p) * p + (xs % p) if p >= 2 else np.zeros_like(ys)
        for d in range(n):
            v = z[:, d * p * p + o, ys // p, xs // p]  # (T, pH, pW)
            r = (r + (v * proj[d, 0]).astype(f32)).astype(f32)
            g = (g + (v * proj[d, 1]).astype(f32)).astype(f32)
            b = (b + (v * proj[d, 2]).astype(f32)).astype(f32)
            if alpha:
                a = (a + (v * ap[d]).astype(f32)).astype(f32)
        bias = t[bias_name]
        r, g, b = (r + bias[0]).astype(f32), (g + bias[1]).astype(f32), (b + bias[2]).astype(f32)
    half = f32(0.5)
    planes = [to_byte((c * half).astype(f32) + half) for c in (r, g, b)]
    if alpha:
        planes.append(to_byte((a + t["qwen21_latent_alpha_bias"]).astype(f32)))
    return np.stack(planes, axis=-1)


# name, family, extents (W, H, C) or (W, H, T, C)
CASES = [
    ("sd", "sd", (7, 5, 4)),
    ("sdxl", "sdxl", (6, 4, 4)),
    ("sd3", "sd3", (5, 6, 16)),
    ("flux", "flux", (6, 5, 16)),
    ("wan_21", "wan_21", (4, 5, 3, 16)),
    ("minimax", "minimax", (5, 4, 2, 24)),
    ("wan_22", "wan_22", (4, 3, 3, 48)),
    ("qwen21", "qwen21", (5, 4, 64)),
    ("flux2", "flux2", (5, 3, 128)),
    ("ltxav", "ltxav", (3, 4, 2, 128)),
    ("rgb", "rgb", (4, 3, 3)),
]


def cases():
    rng = np.random.default_rng(77)
    for name, family, ext in CASES:
        x = rng.uniform(-2.5, 2.5, ext[::-1]).astype(f32)  # (C, H, W) or (C, T, H, W)
        if len(ext) == 4:
            z = x.transpose(1, 0, 2, 3)
        else:
            z = x[None]
        y = project(family, z)  # (T, pH, pW, channels)
        print("case project " + name)
        emit_tensor("x", x)
        emit_tensor("y", y.astype(f32))


def main(argv):
    if argv[:1] == ["cases"]:
        cases()
        return
    if len(argv) == 7 and argv[0] == "project":
        family, W, H, C, src, out = argv[1], int(argv[2]), int(argv[3]), int(argv[4]), argv[5], argv[6]
        z = np.fromfile(src, f32).reshape(1, C, H, W)
        with open(out, "wb") as f:
            f.write(project(family, z).tobytes())
        return
    if len(argv) == 6 and argv[0] == "kl":
        import kl_vae_reference
        vae, W, H, src, out = argv[1], int(argv[2]), int(argv[3]), argv[4], argv[5]
        z = np.fromfile(src, f32).reshape(16, H, W)
        with open(out, "wb") as f:
            f.write(kl_vae_reference.flow_latent_picture(vae, z))
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
